#pragma once

#include "Cancellation.h"

#include <QCoro/QCoroTask>
#include <QDateTime>

#include <chrono>

namespace pelio::core {

// Time as the behaviour sees it: wall time, monotonic time and timed waits. Production code takes a Clock
// instead of calling timers directly, so that tests drive every timeout with a manual clock.
class Clock {
public:
    virtual ~Clock() = default;

    // Wall-clock time (UTC).
    virtual QDateTime now() const = 0;
    // Monotonic time since an arbitrary origin; only differences are meaningful.
    virtual std::chrono::nanoseconds monotonic() const = 0;
    // Suspends for `duration`. Throws CancellationError as soon as `token` is cancelled, also when the
    // time was up but the sleeping task had not run again yet.
    virtual QCoro::Task<void> sleep(std::chrono::milliseconds duration, CancellationToken token = {}) = 0;

    // Seconds since 1970-01-01 UTC, as the wall clock says.
    double secondsSinceEpoch() const { return static_cast<double>(now().toMSecsSinceEpoch()) / 1000.0; }

    // The process-wide clock backed by the system time and Qt timers.
    static Clock& system();
};

// The real clock: QDateTime for wall time, std::chrono::steady_clock for monotonic time, a QTimer per sleep.
class SystemClock final : public Clock {
public:
    QDateTime now() const override;
    std::chrono::nanoseconds monotonic() const override;
    QCoro::Task<void> sleep(std::chrono::milliseconds duration, CancellationToken token = {}) override;
};

} // namespace pelio::core
