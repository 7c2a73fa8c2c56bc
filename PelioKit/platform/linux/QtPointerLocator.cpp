#include "QtPointerLocator.h"

#include <QCursor>

namespace pelio::platform {

QPoint QtPointerLocator::currentLocation() const { return QCursor::pos(); }

} // namespace pelio::platform
