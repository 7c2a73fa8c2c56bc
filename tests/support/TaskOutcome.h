#pragma once

#include "app/PelioError.h"
#include "core/Cancellation.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDeadlineTimer>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>

#include <memory>
#include <optional>
#include <type_traits>

namespace pelio::test {

// How a task ended, as a test reads it: a value, a PelioError, a cancellation or another exception.
template <typename T> struct TaskOutcome {
    bool done = false;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::optional<PelioError> error;
    bool cancelled = false;
    QString otherError;

    bool succeeded() const { return done && value.has_value(); }
};

// Runs `task` to its end into `out` (start it and keep going; the test decides when to look).
template <typename T>
QCoro::Task<void> captureOutcome(QCoro::Task<T> task, std::shared_ptr<TaskOutcome<T>> out) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            out->value = true;
        } else {
            out->value = co_await std::move(task);
        }
    } catch (const PelioError& error) {
        out->error = error;
    } catch (const core::CancellationError&) {
        out->cancelled = true;
    } catch (const std::exception& error) {
        out->otherError = QString::fromUtf8(error.what());
    }
    out->done = true;
}

// Starts `task`; the outcome fills in as it ends.
template <typename T> std::shared_ptr<TaskOutcome<T>> startTask(QCoro::Task<T> task) {
    auto outcome = std::make_shared<TaskOutcome<T>>();
    captureOutcome(std::move(task), outcome);
    return outcome;
}

// Spins the event loop until `done()` holds, for at most `timeoutMs` of real time (loopback I/O only; never
// used to wait for a timeout of the behaviour).
template <typename Predicate> bool spinUntil(Predicate done, int timeoutMs = 5000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done() && !deadline.hasExpired()) {
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return done();
}

// Lets whatever is already under way run out: posted events (queued resumptions, deferred deletes) and a
// little loopback I/O, for about `ms` of real time. Test fixtures call it after destroying a client and
// before destroying what its tasks use (clock, API client, peers), so that a test which failed half-way
// leaves nothing behind to resume into the next one.
inline void settleEvents(int ms = 20) {
    QDeadlineTimer deadline(ms);
    do {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QEventLoop loop;
        QTimer::singleShot(2, &loop, &QEventLoop::quit);
        loop.exec();
    } while (!deadline.hasExpired());
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Runs `task` to its end and returns how it ended.
template <typename T> TaskOutcome<T> runToEnd(QCoro::Task<T> task, int timeoutMs = 5000) {
    auto outcome = startTask(std::move(task));
    spinUntil([&] { return outcome->done; }, timeoutMs);
    return *outcome;
}

} // namespace pelio::test
