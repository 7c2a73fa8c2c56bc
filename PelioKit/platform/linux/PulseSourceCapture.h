#pragma once

#include "platform/AudioCapture.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

namespace pelio::platform {

// A recording stream of one named source of the PulseAudio (or PipeWire-Pulse) server in 16 kHz mono
// 16-bit little-endian, on a main loop thread of its own (the capture thread: samples are delivered there).
//
// The stream is pinned to its source. When a source goes away the server would otherwise move its streams
// to another one, and the recording would go on from a microphone the user did not choose; pinned, the
// server ends the stream instead. The end of the stream, a move the server made anyway and the loss of the
// server itself all count as the device being lost: `lost` is called once, on the capture thread, and from
// that moment nothing more is delivered.
class PulseSourceCapture final : public RunningCapture {
public:
    using Delivery = std::function<void(const QByteArray& pcm)>;
    using LossNotice = std::function<void()>;

    // How long `start` waits for the server to accept the stream; past it the capture is returned still
    // connecting (a refusal that comes later is reported as a loss), so that the caller never waits long.
    static constexpr std::chrono::milliseconds startWaitLimit{50};

    // Starts recording `source`; `server` is the server's address, the session's default when empty.
    // Nothing when the server cannot be reached or refuses the stream within `startWaitLimit`.
    static std::unique_ptr<PulseSourceCapture> start(const QString& source, Delivery delivery,
                                                     LossNotice lost, const QString& server = {});
    ~PulseSourceCapture() override;

    PulseSourceCapture(const PulseSourceCapture&) = delete;
    PulseSourceCapture& operator=(const PulseSourceCapture&) = delete;

private:
    enum class Startup { connecting, recording, failed };

    PulseSourceCapture(QByteArray source, Delivery delivery, LossNotice lost);
    bool connect(const QString& server);
    void openStream();
    void readAvailable();
    // Before the capture is handed over, the start failed; after, the device is lost.
    void fail();

    static void onContextState(pa_context* context, void* data);
    static void onStreamState(pa_stream* stream, void* data);
    static void onRead(pa_stream* stream, size_t bytes, void* data);
    static void onMoved(pa_stream* stream, void* data);

    const QByteArray m_source;
    const Delivery m_delivery;
    const LossNotice m_lost;
    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    pa_stream* m_stream = nullptr;
    // Touched on the loop's thread, or on the starting thread with the loop's lock held.
    Startup m_startup = Startup::connecting;
    bool m_waitTimedOut = false;
    bool m_handedOver = false;
    bool m_isLost = false;
    QByteArray m_carry; // a byte of a sample split across reads
};

} // namespace pelio::platform
