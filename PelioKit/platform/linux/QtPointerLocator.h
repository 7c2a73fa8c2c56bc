#pragma once

#include "platform/PointerLocator.h"

namespace pelio::platform {

// The pointer position as the windowing system reports it through Qt (X11: the core pointer).
class QtPointerLocator final : public PointerLocator {
public:
    QPoint currentLocation() const override;
};

} // namespace pelio::platform
