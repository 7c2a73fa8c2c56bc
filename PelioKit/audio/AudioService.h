#pragma once

#include "audio/IAudioService.h"
#include "core/Clock.h"
#include "platform/AudioCapture.h"

#include <QMutex>

#include <chrono>
#include <memory>

namespace pelio {

// Records the microphone and hands the audio on as 16 kHz mono 16-bit little-endian chunks, with an
// unsmoothed loudness for the waveform. The system default input is captured as float samples and
// converted here; a chosen device delivers the target format itself and is never replaced by another:
// when it goes away its capture falls silent and the loss is reported. Chunks reach the handler on the
// capture thread; the level and a loss are published on the main thread.
class AudioService final : public IAudioService {
    Q_OBJECT
public:
    // Without a microphone authorization nothing can refuse access: requestPermission answers true.
    explicit AudioService(platform::AudioCaptureBackend& backend, QObject* parent = nullptr);
    AudioService(platform::AudioCaptureBackend& backend, platform::MicrophoneAuthorization& authorization,
                 core::Clock& clock, QObject* parent = nullptr);
    ~AudioService() override;

    void start(const AudioCaptureSource& source, ChunkHandler handler) override;
    void stop() override;
    float audioLevel() const override { return m_audioLevel; }
    bool isCapturing() const override { return m_isCapturing; }
    // Asks the desktop; access counts as refused when no answer comes within `permissionTimeout`.
    QCoro::Task<bool> requestPermission() override;
    void openMicrophoneSettings() override;

    static constexpr std::chrono::milliseconds permissionTimeout{5000};

    static constexpr double targetSampleRate = 16000.0;
    static constexpr qsizetype tapBufferFrames = 4096;

    // min(1, 5 × RMS) of the first channel of `frames` interleaved frames; 0 for no samples.
    static float levelOfFloatSamples(const float* interleaved, qsizetype frames, int channels);
    // The same of 16-bit samples scaled by 1/32767; 0 for fewer than 2 bytes.
    static float levelOfPcm16(const QByteArray& pcm);
    // The number of output frames a buffer of `frames` input frames at `inputRate` can fill at 16 kHz.
    static qsizetype outputCapacity(qsizetype frames, double inputRate);

private:
    void startDefaultInput(const std::shared_ptr<ChunkHandler>& handler);
    void startDevice(const AudioCaptureSource::SpecificDevice& device, const std::shared_ptr<ChunkHandler>& handler);
    void publishLevel(float level, quint64 generation);
    void reportDeviceLost(const QString& name, quint64 generation);

    platform::AudioCaptureBackend& m_backend;
    platform::MicrophoneAuthorization* m_authorization = nullptr;
    core::Clock* m_clock = &core::Clock::system();
    float m_audioLevel = 0.0f;
    bool m_isCapturing = false;
    std::unique_ptr<platform::RunningCapture> m_capture;
    std::shared_ptr<ChunkHandler> m_onAudioChunk;
    // Levels computed for an earlier capture that arrive after it stopped are not published.
    quint64 m_generation = 0;
};

} // namespace pelio
