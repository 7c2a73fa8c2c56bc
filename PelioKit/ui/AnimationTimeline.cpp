#include "AnimationTimeline.h"

namespace pelio {

AnimationTimeline::AnimationTimeline(core::Clock& clock, QObject* parent) : QObject(parent), m_clock(clock) {
    m_time = std::chrono::duration<double>(m_clock.monotonic()).count();
}

AnimationTimeline::~AnimationTimeline() {
    m_task.cancel();
}

void AnimationTimeline::start() {
    if (m_running)
        return;
    m_running = true;
    m_task = core::startTask(this, [this](core::CancellationToken token) { return run(std::move(token)); });
}

void AnimationTimeline::stop() {
    if (!m_running)
        return;
    m_running = false;
    m_task.cancel();
}

QCoro::Task<void> AnimationTimeline::run(core::CancellationToken token) {
    // A cancelled sleep throws, also when its time was up before the stop: a stopped timeline announces
    // nothing more.
    for (;;) {
        token.throwIfCancelled();
        announceFrame();
        co_await m_clock.sleep(frameInterval, token);
    }
}

void AnimationTimeline::announceFrame() {
    m_time = std::chrono::duration<double>(m_clock.monotonic()).count();
    ++m_frameCount;
    Q_EMIT frame(m_time);
}

} // namespace pelio
