#pragma once

#include <QPoint>

namespace pelio {

// The floating status bubble, as the session controller shows and hides it.
class IBubblePresenter {
public:
    virtual ~IBubblePresenter() = default;
    // Shows the bubble for a session that started with the pointer at `activationPoint` (screen coordinates).
    virtual void show(QPoint activationPoint) = 0;
    virtual void hide() = 0;
};

} // namespace pelio
