#pragma once

#include "core/Clock.h"
#include "core/OneShot.h"

#include <QDateTime>
#include <QTimeZone>

#include <vector>

namespace pelio::test {

// A clock that stands still until the test advances it. Sleeps end when the clock passes their deadline,
// in deadline order; each woken task runs (with the events it posts) before the clock moves on, so a task
// that starts a new sleep while woken is woken again within the same advance when it falls due.
class ManualClock final : public core::Clock {
public:
    explicit ManualClock(QDateTime start = QDateTime(QDate(2026, 1, 1), QTime(9, 0), QTimeZone::utc()));

    QDateTime now() const override;
    std::chrono::nanoseconds monotonic() const override { return m_elapsed; }
    QCoro::Task<void> sleep(std::chrono::milliseconds duration, core::CancellationToken token = {}) override;

    // Moves time forward by `step`, waking every sleep that falls due.
    void advance(std::chrono::milliseconds step);
    // Moves time forward by `step` and fires every sleep that falls due, without running anything: the woken
    // tasks resume at the next drain, so a test can put an event (a press, a cancel) between a timer firing
    // and the task it wakes.
    void fireWithoutRunning(std::chrono::milliseconds step);
    // Number of sleeps still waiting.
    int pendingSleeps() const;

private:
    struct Sleeper {
        std::chrono::nanoseconds deadline;
        quint64 order;
        core::OneShot<> wake;
    };

    QDateTime m_start;
    std::chrono::nanoseconds m_elapsed{0};
    quint64 m_nextOrder = 0;
    std::vector<Sleeper> m_sleepers;
};

// Runs the posted events of this thread until none are left (queued task starts and resumptions).
void drainEvents();

} // namespace pelio::test
