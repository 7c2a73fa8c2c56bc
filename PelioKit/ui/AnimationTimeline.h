#pragma once

#include "core/Clock.h"
#include "core/TaskHandle.h"

#include <QObject>

#include <chrono>

namespace pelio {

// The clock of the bubble's animated parts: while running it announces a frame at most 30 times a second,
// carrying the time in seconds on the clock's monotonic scale; stopped, it wakes nothing at all.
class AnimationTimeline final : public QObject {
    Q_OBJECT
public:
    // 34 ms between frames keeps the rate at or below 30 a second.
    static constexpr std::chrono::milliseconds frameInterval{34};

    // `clock` must outlive the timeline.
    explicit AnimationTimeline(core::Clock& clock, QObject* parent = nullptr);
    ~AnimationTimeline() override;

    // Starts announcing frames (the first one as soon as the event loop runs); nothing when running.
    void start();
    void stop();
    bool isRunning() const { return m_running; }

    // The time of the latest frame, in seconds.
    double time() const { return m_time; }
    // Frames announced since creation.
    quint64 frameCount() const { return m_frameCount; }

Q_SIGNALS:
    void frame(double time);

private:
    QCoro::Task<void> run(core::CancellationToken token);
    void announceFrame();

    core::Clock& m_clock;
    core::TaskHandle<void> m_task;
    bool m_running = false;
    double m_time = 0.0;
    quint64 m_frameCount = 0;
};

} // namespace pelio
