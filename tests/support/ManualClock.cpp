/*
 * A manual clock for tests, where time moves only when a test calls advance() or
 * fireWithoutRunning(). sleep() registers a Sleeper with an absolute deadline and an insertion
 * order, then waits on its one-shot. Each advance wakes the due sleepers one at a time in
 * deadline-then-order sequence and drains posted events between them. Sleepers whose wait was
 * settled by cancellation are pruned lazily.
 */
#include "ManualClock.h"

#include <QCoreApplication>

#include <algorithm>

namespace pelio::test {

ManualClock::ManualClock(QDateTime start) : m_start(std::move(start)) {}

QDateTime ManualClock::now() const {
    return m_start.addMSecs(std::chrono::duration_cast<std::chrono::milliseconds>(m_elapsed).count());
}

// A token that is already cancelled throws before anything is registered. Equal deadlines are
// broken by m_nextOrder, so the first caller wakes first.
QCoro::Task<void> ManualClock::sleep(std::chrono::milliseconds duration, core::CancellationToken token) {
    token.throwIfCancelled();
    core::OneShot<> wake;
    m_sleepers.push_back({m_elapsed + duration, m_nextOrder++, wake});
    // A cancelled sleep settles its waiter, which is how advance() and pendingSleeps() skip it.
    co_await wake.wait(token);
}

void ManualClock::advance(std::chrono::milliseconds step) {
    const auto target = m_elapsed + step;
    drainEvents();
    for (;;) {
        // The list is searched again on every round, because draining can add new sleepers.
        std::erase_if(m_sleepers, [](const Sleeper& s) { return s.wake.isResumed(); });
        auto due = std::min_element(m_sleepers.begin(), m_sleepers.end(), [](const Sleeper& a, const Sleeper& b) {
            return a.deadline != b.deadline ? a.deadline < b.deadline : a.order < b.order;
        });
        if (due == m_sleepers.end() || due->deadline > target)
            break;
        // Example: sleeps due at 50 and 100, then advance(200). The clock reads 50 when the first
        // wakes; if that task sleeps 30 more, its wake at 80 comes before the one at 100, and the
        // clock ends at 200.
        m_elapsed = std::max(m_elapsed, due->deadline);
        core::OneShot<> wake = due->wake;
        // The entry is copied and erased before resuming, since the woken task may push onto
        // m_sleepers and invalidate the iterator.
        m_sleepers.erase(due);
        wake.resume();
        drainEvents();
    }
    m_elapsed = target;
}

void ManualClock::fireWithoutRunning(std::chrono::milliseconds step) {
    m_elapsed += step;
    // Unlike advance(), the clock jumps to the target at once, and no events are drained, so woken
    // tasks wait for the next drain.
    std::erase_if(m_sleepers, [](const Sleeper& s) { return s.wake.isResumed(); });
    std::stable_sort(m_sleepers.begin(), m_sleepers.end(), [](const Sleeper& a, const Sleeper& b) {
        return a.deadline != b.deadline ? a.deadline < b.deadline : a.order < b.order;
    });
    std::vector<Sleeper> still;
    for (Sleeper& sleeper : m_sleepers) {
        if (sleeper.deadline <= m_elapsed)
            sleeper.wake.resume();
        else
            still.push_back(std::move(sleeper));
    }
    m_sleepers = std::move(still);
}

int ManualClock::pendingSleeps() const {
    return static_cast<int>(
        std::count_if(m_sleepers.begin(), m_sleepers.end(), [](const Sleeper& s) { return !s.wake.isResumed(); }));
}

void drainEvents() {
    // Posted events can post more; a few rounds settle every chain of queued resumptions a test makes.
    for (int round = 0; round < 16; ++round)
        QCoreApplication::sendPostedEvents();
}

} // namespace pelio::test
