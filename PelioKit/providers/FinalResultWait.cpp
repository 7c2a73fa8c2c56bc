/*
 * Parks one caller on a OneShot until release() or a timer fires. The state sits in a shared
 * Parked, so the timer coroutine can hold it weakly and does nothing once the wait is gone.
 * releaseParked empties the slot before resuming, so whichever of release, timer or destructor
 * comes second finds nothing to resume.
 */
#include "FinalResultWait.h"

#include "core/Clock.h"

#include <utility>

namespace pelio {

namespace {
void releaseParked(std::optional<core::OneShot<>>& slot) {
    if (auto waiter = std::exchange(slot, std::nullopt))
        waiter->resume();
}

// Holds the waiting state weakly: a timer outliving its recogniser does nothing.
template <typename Parked>
QCoro::Task<void> runTimer(core::Clock& clock, std::chrono::milliseconds timeout, core::CancellationToken token,
                           std::weak_ptr<Parked> weak) {
    try {
        co_await clock.sleep(timeout, token);
    } catch (...) {
        co_return;
    }
    if (auto parked = weak.lock())
        releaseParked(parked->waiter);
}
} // namespace

FinalResultWait::FinalResultWait() : m_parked(std::make_shared<Parked>()) {}

FinalResultWait::~FinalResultWait() { release(); }

QCoro::Task<void> FinalResultWait::wait(core::Clock& clock, std::chrono::milliseconds timeout) {
    if (m_parked->released)
        co_return;
    core::CancellationSource timer;
    // Started without awaiting. It is cancelled after the wait, so the remaining sleep ends in the
    // catch of runTimer.
    runTimer(clock, timeout, timer.token(), std::weak_ptr<Parked>(m_parked));
    core::OneShot<> waiter;
    m_parked->waiter = waiter;
    co_await waiter.wait();
    timer.cancel();
}

void FinalResultWait::release() {
    m_parked->released = true;
    releaseParked(m_parked->waiter);
}

void FinalResultWait::rearm() { m_parked->released = false; }

bool FinalResultWait::isParked() const { return m_parked->waiter.has_value(); }

} // namespace pelio
