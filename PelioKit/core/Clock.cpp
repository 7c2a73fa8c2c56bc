/*
 * Provides the process-wide system clock: UTC wall time, steady_clock readings, and sleeps made of
 * a single-shot QTimer that resumes a OneShot waiter.
 */
#include "Clock.h"

#include "OneShot.h"

#include <QTimer>

namespace pelio::core {

Clock& Clock::system() {
    // This function-local static is built once, on first use, and lives until exit.
    static SystemClock clock;
    return clock;
}

QDateTime SystemClock::now() const { return QDateTime::currentDateTimeUtc(); }

std::chrono::nanoseconds SystemClock::monotonic() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

QCoro::Task<void> SystemClock::sleep(std::chrono::milliseconds duration, CancellationToken token) {
    // Checking first means an already cancelled token never starts a timer.
    token.throwIfCancelled();
    OneShot<> elapsed;
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    // The copy in the lambda shares the waiter, so its resume wakes the awaiting task.
    QObject::connect(&timer, &QTimer::timeout, [elapsed]() mutable { elapsed.resume(); });
    timer.start(duration);
    // A cancelled wait leaves the frame at once; the timer dies with it.
    co_await elapsed.wait(token);
}

} // namespace pelio::core
