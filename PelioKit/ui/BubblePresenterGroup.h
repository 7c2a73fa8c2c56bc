#pragma once

#include "session/IBubblePresenter.h"

#include <QList>

namespace pelio {

// Several presenters shown and hidden as one: the floating bubble on the desktop and, beside it, the
// "[Bubble] …" lines that keep the session's trail in the log.
class BubblePresenterGroup final : public IBubblePresenter {
public:
    // The presenters must outlive the group; they are called in the given order.
    explicit BubblePresenterGroup(QList<IBubblePresenter*> presenters);

    void show(QPoint activationPoint) override;
    void hide() override;

private:
    QList<IBubblePresenter*> m_presenters;
};

} // namespace pelio
