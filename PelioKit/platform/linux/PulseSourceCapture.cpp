#include "PulseSourceCapture.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <utility>

namespace pelio::platform {

namespace {

constexpr uint32_t bytesPerSecond = 16000 * 2;

} // namespace

PulseSourceCapture::PulseSourceCapture(QByteArray source, Delivery delivery, LossNotice lost)
    : m_source(std::move(source)), m_delivery(std::move(delivery)), m_lost(std::move(lost)) {}

std::unique_ptr<PulseSourceCapture> PulseSourceCapture::start(const QString& source, Delivery delivery,
                                                              LossNotice lost, const QString& server) {
    std::unique_ptr<PulseSourceCapture> capture(
        new PulseSourceCapture(source.toUtf8(), std::move(delivery), std::move(lost)));
    if (!capture->connect(server))
        return nullptr;
    return capture;
}

PulseSourceCapture::~PulseSourceCapture() {
    if (!m_loop)
        return;
    // Stopping joins the loop's thread: no callback, and so no delivery, runs after it.
    pa_threaded_mainloop_stop(m_loop);
    if (m_stream) {
        pa_stream_set_state_callback(m_stream, nullptr, nullptr);
        pa_stream_set_read_callback(m_stream, nullptr, nullptr);
        pa_stream_set_moved_callback(m_stream, nullptr, nullptr);
        pa_stream_disconnect(m_stream);
        pa_stream_unref(m_stream);
    }
    if (m_context) {
        pa_context_set_state_callback(m_context, nullptr, nullptr);
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
    }
    pa_threaded_mainloop_free(m_loop);
}

bool PulseSourceCapture::connect(const QString& server) {
    m_loop = pa_threaded_mainloop_new();
    if (!m_loop)
        return false;
    pa_threaded_mainloop_set_name(m_loop, "Pelio.Capture");
    m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "Pelio Flow");
    if (!m_context)
        return false;
    pa_context_set_state_callback(m_context, onContextState, this);
    const QByteArray address = server.toUtf8();
    pa_threaded_mainloop_lock(m_loop);
    if (pa_context_connect(m_context, server.isEmpty() ? nullptr : address.constData(),
                           PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_threaded_mainloop_start(m_loop) < 0) {
        pa_threaded_mainloop_unlock(m_loop);
        return false;
    }
    // The wait is bounded by a timer of the loop itself: a server that is slow to answer costs the caller at
    // most `startWaitLimit`, and the stream goes on connecting by itself. It bounds how long the caller's
    // thread is held, not what the capture does, so it is real time rather than the program's clock.
    pa_time_event* deadline = pa_context_rttime_new(
        m_context, pa_rtclock_now() + pa_usec_t(startWaitLimit.count()) * PA_USEC_PER_MSEC,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
            auto* self = static_cast<PulseSourceCapture*>(data);
            self->m_waitTimedOut = true;
            pa_threaded_mainloop_signal(self->m_loop, 0);
        },
        this);
    while (m_startup == Startup::connecting && !m_waitTimedOut)
        pa_threaded_mainloop_wait(m_loop);
    if (deadline)
        pa_threaded_mainloop_get_api(m_loop)->time_free(deadline);
    const bool started = m_startup != Startup::failed;
    m_handedOver = started;
    pa_threaded_mainloop_unlock(m_loop);
    return started;
}

void PulseSourceCapture::onContextState(pa_context* context, void* data) {
    auto* self = static_cast<PulseSourceCapture*>(data);
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY)
        self->openStream();
    else if (!PA_CONTEXT_IS_GOOD(state))
        self->fail();
}

void PulseSourceCapture::openStream() {
    const pa_sample_spec format{PA_SAMPLE_S16LE, 16000, 1};
    m_stream = pa_stream_new(m_context, "Dictation", &format, nullptr);
    if (!m_stream) {
        fail();
        return;
    }
    pa_stream_set_state_callback(m_stream, onStreamState, this);
    pa_stream_set_read_callback(m_stream, onRead, this);
    pa_stream_set_moved_callback(m_stream, onMoved, this);
    // Fragments of 100 ms keep the waveform and the recogniser fed; the server keeps at most two seconds
    // for a reader that falls behind.
    pa_buffer_attr buffer{};
    buffer.maxlength = 2 * bytesPerSecond;
    buffer.fragsize = bytesPerSecond / 10;
    buffer.tlength = buffer.prebuf = buffer.minreq = uint32_t(-1);
    const auto flags = pa_stream_flags_t(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(m_stream, m_source.constData(), &buffer, flags) < 0)
        fail();
}

void PulseSourceCapture::onStreamState(pa_stream* stream, void* data) {
    auto* self = static_cast<PulseSourceCapture*>(data);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) {
        const char* device = pa_stream_get_device_name(stream);
        if (!device || self->m_source != device) {
            self->fail();
            return;
        }
        self->m_startup = Startup::recording;
        pa_threaded_mainloop_signal(self->m_loop, 0);
    } else if (!PA_STREAM_IS_GOOD(state)) {
        self->fail();
    }
}

void PulseSourceCapture::onMoved(pa_stream* stream, void* data) {
    // A pinned stream is not moved by the server; one moved all the same (by another program, or a server
    // that does not honour the pin) no longer records the chosen device.
    auto* self = static_cast<PulseSourceCapture*>(data);
    const char* device = pa_stream_get_device_name(stream);
    if (!device || self->m_source != device)
        self->fail();
}

void PulseSourceCapture::onRead(pa_stream*, size_t, void* data) {
    static_cast<PulseSourceCapture*>(data)->readAvailable();
}

void PulseSourceCapture::readAvailable() {
    QByteArray pcm = std::exchange(m_carry, {});
    for (;;) {
        const void* samples = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(m_stream, &samples, &bytes) < 0 || bytes == 0)
            break;
        // Whatever arrives once the device is lost is dropped unread; a hole (no data) is silence.
        if (!m_isLost) {
            if (samples)
                pcm.append(static_cast<const char*>(samples), qsizetype(bytes));
            else
                pcm.append(qsizetype(bytes), '\0');
        }
        pa_stream_drop(m_stream);
    }
    if (m_isLost)
        return;
    // Whole samples only; a byte left over waits for the next read.
    if (pcm.size() % 2)
        m_carry = pcm.right(1);
    pcm.chop(pcm.size() % 2);
    if (!pcm.isEmpty())
        m_delivery(pcm);
}

void PulseSourceCapture::fail() {
    if (!m_handedOver) {
        m_startup = Startup::failed;
        pa_threaded_mainloop_signal(m_loop, 0);
        return;
    }
    if (m_isLost)
        return;
    m_isLost = true;
    m_carry.clear();
    m_lost();
}

} // namespace pelio::platform
