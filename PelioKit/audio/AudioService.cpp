/*
 * Drives capture through the backend. start takes one of two paths: the default input, whose float
 * samples are converted to 16 kHz PCM in the tap callback, or a chosen device whose PCM is passed
 * on as delivered. start and stop each bump m_generation. Both callbacks run off the main thread
 * and send levels and losses back through queued calls that carry the generation they began with.
 * publishLevel and reportDeviceLost drop anything from a capture that has since stopped or been
 * replaced.
 */
#include "AudioService.h"

#include "app/PelioError.h"
#include "core/Log.h"
#include "core/Race.h"

#include <QPointer>

#include <atomic>
#include <cmath>
#include <vector>

using namespace Qt::StringLiterals;

namespace pelio {

using namespace platform;

AudioService::AudioService(AudioCaptureBackend& backend, QObject* parent) : IAudioService(parent), m_backend(backend) {}

AudioService::AudioService(AudioCaptureBackend& backend, MicrophoneAuthorization& authorization, core::Clock& clock,
                           QObject* parent)
    : IAudioService(parent), m_backend(backend), m_authorization(&authorization), m_clock(&clock) {}

QCoro::Task<bool> AudioService::requestPermission() {
    if (!m_authorization)
        co_return true;
    MicrophoneAuthorization* authorization = m_authorization;
    // withTimeout answers nothing when the deadline on the clock passes first; that case and a
    // refusal both end as false.
    const std::optional<bool> answer = co_await core::withTimeout(
        *m_clock, permissionTimeout,
        [authorization](core::CancellationToken token) { return authorization->request(std::move(token)); });
    if (!answer)
        core::logLine(u"[AudioService] The audio server did not answer the microphone access request in time"_s);
    else if (!*answer)
        core::logLine(u"[AudioService] Microphone access refused"_s);
    co_return answer.value_or(false);
}

void AudioService::openMicrophoneSettings() {
    if (m_authorization && !m_authorization->openInputSettings())
        core::logLine(u"[AudioService] No sound settings to open"_s);
}

// Resetting first ends the running capture before any other member is destroyed; by declaration
// order m_onAudioChunk would otherwise be destroyed before m_capture.
AudioService::~AudioService() { m_capture.reset(); }

float AudioService::levelOfFloatSamples(const float* interleaved, qsizetype frames, int channels) {
    if (!interleaved || frames <= 0 || channels <= 0)
        return 0.0f;
    double sum = 0.0;
    for (qsizetype i = 0; i < frames; ++i) {
        // Only the first channel of each frame is read; stereo frames [0.1, 0.9] count as 0.1.
        const double x = interleaved[i * channels];
        sum += x * x;
    }
    // RMS is scaled by 5 and clamped: an RMS of 0.1 gives 0.5, and anything from 0.2 up gives 1.
    return static_cast<float>(std::min(1.0, 5.0 * std::sqrt(sum / static_cast<double>(frames))));
}

float AudioService::levelOfPcm16(const QByteArray& pcm) {
    // An odd trailing byte is ignored; a single byte gives 0.
    const qsizetype n = pcm.size() / 2;
    if (n < 1)
        return 0.0f;
    const auto* bytes = reinterpret_cast<const uchar*>(pcm.constData());
    double sum = 0.0;
    for (qsizetype i = 0; i < n; ++i) {
        // Low byte first: bytes 0x00, 0x80 form 0x8000, which as qint16 is -32768.
        const auto sample = static_cast<qint16>(static_cast<quint16>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
        const double x = sample / 32767.0;
        sum += x * x;
    }
    return static_cast<float>(std::min(1.0, 5.0 * std::sqrt(sum / static_cast<double>(n))));
}

qsizetype AudioService::outputCapacity(qsizetype frames, double inputRate) {
    if (inputRate <= 0)
        return 0;
    // 4096 frames at 48000 Hz give 4096 × 16000 / 48000 ≈ 1365.33, truncated to 1365; a rate of 0
    // or less gives 0.
    return static_cast<qsizetype>(static_cast<double>(frames) * targetSampleRate / inputRate);
}

void AudioService::start(const AudioCaptureSource& source, ChunkHandler handler) {
    // The handler of a second start while capturing is discarded; the running capture keeps its
    // own.
    if (m_isCapturing)
        return;
    m_onAudioChunk = std::make_shared<ChunkHandler>(std::move(handler));
    // Bumped before the capture starts, so queued levels from an earlier capture no longer match.
    ++m_generation;
    try {
        if (const auto* device = source.device())
            startDevice(*device, m_onAudioChunk);
        else
            startDefaultInput(m_onAudioChunk);
    } catch (...) {
        // On a throw the partial capture and the handler are dropped and m_isCapturing stays
        // false, so the next start is not ignored.
        m_capture.reset();
        m_onAudioChunk.reset();
        throw;
    }
    m_isCapturing = true;
}

void AudioService::publishLevel(float level, quint64 generation) {
    if (generation != m_generation || !m_isCapturing)
        return;
    m_audioLevel = level;
    Q_EMIT audioLevelChanged(level);
}

void AudioService::reportDeviceLost(const QString& name, quint64 generation) {
    if (generation != m_generation || !m_isCapturing)
        return;
    // The waveform falls flat: no more sound comes.
    m_audioLevel = 0.0f;
    Q_EMIT audioLevelChanged(0.0f);
    Q_EMIT captureDeviceLost(name);
}

void AudioService::startDefaultInput(const std::shared_ptr<ChunkHandler>& handler) {
    const AudioStreamFormat input = m_backend.defaultInputFormat();
    std::shared_ptr<SampleRateConverter> converter = m_backend.createConverter(input, targetSampleRate);
    QPointer<AudioService> self(this);
    const quint64 generation = m_generation;
    const int channels = input.channelCount;
    const double rate = input.sampleRate;
    // One buffer shared with the callback and reused across calls, resized to each call's
    // capacity.
    auto output = std::make_shared<std::vector<qint16>>();

    m_capture = m_backend.startDefaultInput(
        input, tapBufferFrames,
        [self, generation, channels, rate, converter, handler, output](const float* samples, qsizetype frames) {
            if (!self)
                return;
            const float level = levelOfFloatSamples(samples, frames, channels);
            // The level is computed on the capture thread and handed to the service's thread; the
            // inner guard covers the service being destroyed before the call runs.
            QMetaObject::invokeMethod(
                self.data(),
                [self, level, generation] {
                    if (self)
                        self->publishLevel(level, generation);
                },
                Qt::QueuedConnection);
            // Without a converter only levels are published and no chunks are delivered.
            if (!converter)
                return;
            const qsizetype capacity = outputCapacity(frames, rate);
            if (capacity <= 0)
                return;
            output->resize(static_cast<std::size_t>(capacity));
            const qsizetype produced = converter->convert(samples, frames, output->data(), capacity);
            if (produced <= 0)
                return;
            QByteArray chunk(produced * 2, Qt::Uninitialized);
            auto* bytes = reinterpret_cast<uchar*>(chunk.data());
            // Each converted sample is written as two bytes, low byte first, giving the 16-bit
            // little-endian chunk the handler expects.
            for (qsizetype i = 0; i < produced; ++i) {
                const auto value = static_cast<quint16>((*output)[static_cast<std::size_t>(i)]);
                bytes[2 * i] = static_cast<uchar>(value & 0xff);
                bytes[2 * i + 1] = static_cast<uchar>(value >> 8);
            }
            (*handler)(chunk);
        });
}

void AudioService::startDevice(const AudioCaptureSource::SpecificDevice& device,
                               const std::shared_ptr<ChunkHandler>& handler) {
    // A device the backend no longer knows fails at once, naming it, before any callback is built.
    if (!m_backend.hasDevice(device.uid))
        throw PelioError::audioSetupFailed(u"Selected input device is unavailable: "_s + device.name);
    QPointer<AudioService> self(this);
    const quint64 generation = m_generation;
    // Set on the capture thread when the device is lost: whatever the backend still hands over after that
    // is not passed on.
    auto lost = std::make_shared<std::atomic<bool>>(false);
    auto onLost = [self, generation, lost, name = device.name] {
        // exchange makes only the first loss signal queue a report; later ones and those after
        // destruction return.
        if (lost->exchange(true) || !self)
            return;
        QMetaObject::invokeMethod(
            self.data(),
            [self, generation, name] {
                if (self)
                    self->reportDeviceLost(name, generation);
            },
            Qt::QueuedConnection);
    };
    auto onPcm = [self, generation, handler, lost](const QByteArray& pcm) {
        // Empty buffers and anything the backend still hands over after a loss are neither
        // measured nor delivered.
        if (pcm.size() <= 0 || lost->load())
            return;
        const float level = levelOfPcm16(pcm);
        if (self) {
            QMetaObject::invokeMethod(
                self.data(),
                [self, level, generation] {
                    if (self)
                        self->publishLevel(level, generation);
                },
                Qt::QueuedConnection);
        }
        (*handler)(pcm);
    };
    auto started = m_backend.startDevice(device.uid, std::move(onPcm), std::move(onLost));
    if (auto* failure = std::get_if<AudioCaptureBackend::DeviceFailure>(&started)) {
        // Each failure kind becomes its own audioSetupFailed message; start catches it, drops the
        // capture and handler, and rethrows.
        switch (*failure) {
        case AudioCaptureBackend::DeviceFailure::cannotAccess:
            throw PelioError::audioSetupFailed(u"Cannot access selected input device: "_s + device.name);
        case AudioCaptureBackend::DeviceFailure::inputRefused:
            throw PelioError::audioSetupFailed(u"Cannot add selected input device to capture session"_s);
        case AudioCaptureBackend::DeviceFailure::outputRefused:
            throw PelioError::audioSetupFailed(u"Cannot add audio output to capture session"_s);
        }
    }
    // Without a failure the variant holds the running capture.
    m_capture = std::move(std::get<std::unique_ptr<RunningCapture>>(started));
}

void AudioService::stop() {
    m_capture.reset();
    // Bumping the generation drops levels still queued from this capture, so the 0 emitted below
    // stays the last level shown.
    ++m_generation;
    m_isCapturing = false;
    m_audioLevel = 0.0f;
    Q_EMIT audioLevelChanged(0.0f);
    m_onAudioChunk.reset();
}

} // namespace pelio
