#pragma once

#include "core/Cancellation.h"
#include "core/OneShot.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QThreadPool>

#include <exception>
#include <memory>
#include <type_traits>

namespace pelio {

// The one thread on which other applications' accessibility trees are read. Those reads are synchronous
// questions to other processes, and an application that is slow or hung must never hold the main thread:
// the main thread hands a read over and awaits its answer, with its own token and deadline. Reads run one
// after another, so a read that is still waiting for a hung application delays the next one rather than
// piling up threads; the platform's per-call timeouts bound how long that lasts.
class AccessibilityReadThread final : public QObject {
    Q_OBJECT
public:
    explicit AccessibilityReadThread(QObject* parent = nullptr) : QObject(parent) {
        m_pool.setMaxThreadCount(1);
        m_pool.setExpiryTimeout(-1); // one warm thread: no start-up cost at the press
    }
    ~AccessibilityReadThread() override { m_pool.waitForDone(); }

    // Runs `read()` on the read thread and returns its result on this object's thread. Throws
    // CancellationError when `token` is cancelled first; the read then finishes unseen. `read` must capture
    // only what outlives it (values, shared pointers, objects that outlive this one).
    template <typename Read, typename R = std::invoke_result_t<Read>>
    QCoro::Task<R> run(Read read, core::CancellationToken token) {
        token.throwIfCancelled();
        core::OneShot<R> answer;
        QPointer<AccessibilityReadThread> self(this);
        m_pool.start([read = std::move(read), answer, self]() mutable {
            std::shared_ptr<R> value;
            std::exception_ptr error;
            try {
                value = std::make_shared<R>(read());
            } catch (...) {
                error = std::current_exception();
            }
            // The waiter is resumed on the main thread only; once this object is gone nobody waits.
            QMetaObject::invokeMethod(
                self.data(),
                [answer, value, error]() mutable {
                    if (error)
                        answer.fail(error);
                    else
                        answer.resume(std::move(*value));
                },
                Qt::QueuedConnection);
        });
        co_return co_await answer.wait(token);
    }

private:
    QThreadPool m_pool;
};

} // namespace pelio
