#pragma once

#include "audio/IAudioService.h"
#include "core/Cancellation.h"
#include "core/OneShot.h"

#include <QThread>

#include <exception>

#include <memory>

namespace pelio {

// The life of one running session: cancelled with the session task's token, and also when the session's
// body returns. Callbacks that outlive the body (live transcripts, late audio chunks) check it before they
// touch anything, so nothing of a finished or cancelled session reaches the shared state.
class SessionScope {
public:
    explicit SessionScope(const core::CancellationToken& sessionToken) : m_source(sessionToken) {}
    ~SessionScope() { m_source.cancel(); }
    SessionScope(const SessionScope&) = delete;
    SessionScope& operator=(const SessionScope&) = delete;

    core::CancellationToken token() const { return m_source.token(); }

private:
    core::CancellationSource m_source;
};

// A step before listening failed: whether the failure is to be reported. After the session's cancellation
// the microphone and the shared state belong to whatever comes next, so nothing is touched; otherwise the
// microphone stops, and a step that was itself cancelled ends the session quietly.
inline bool stopsForReport(const core::CancellationToken& sessionToken, IAudioService& audio,
                           const std::exception_ptr& error) {
    if (sessionToken.isCancelled())
        return false;
    audio.stop();
    return !core::isCancellation(error);
}

// The capture handler of a session: each chunk, delivered on the capture thread, moves to the thread that
// made the handler (the main thread) as one queued call, so chunks reach `fanout` in capture order. Chunks
// that arrive once the session is over, or the fan-out is gone, are dropped.
template <typename Fanout>
IAudioService::ChunkHandler chunksTo(const std::shared_ptr<Fanout>& fanout, core::CancellationToken scope) {
    QThread* owner = QThread::currentThread();
    std::weak_ptr<Fanout> weak = fanout;
    return [owner, weak, scope](const QByteArray& chunk) {
        core::detail::postToThread(owner, [weak, scope, chunk] {
            if (scope.isCancelled())
                return;
            if (auto target = weak.lock())
                target->handle(chunk);
        });
    };
}

} // namespace pelio
