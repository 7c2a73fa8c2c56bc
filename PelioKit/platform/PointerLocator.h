#pragma once

#include <QPoint>

namespace pelio::platform {

// Where the mouse pointer is, in global screen coordinates (the status bubble opens there).
class PointerLocator {
public:
    virtual ~PointerLocator() = default;
    virtual QPoint currentLocation() const = 0;
};

} // namespace pelio::platform
