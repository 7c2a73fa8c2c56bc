/*
 * Posts work to a thread's event dispatcher, or to the application object.
 */
#include "OneShot.h"

#include <QCoreApplication>

namespace pelio::core::detail {

void postToThread(QThread* thread, std::function<void()> fn) {
    QObject* receiver = thread ? QAbstractEventDispatcher::instance(thread) : nullptr;
    if (!receiver)
        receiver = QCoreApplication::instance();
    // The queued call runs later, never inside this call.
    QMetaObject::invokeMethod(receiver, std::move(fn), Qt::QueuedConnection);
}

} // namespace pelio::core::detail
