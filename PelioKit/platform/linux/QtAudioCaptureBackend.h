#pragma once

#include "platform/AudioCapture.h"

#include <vector>

namespace pelio::platform {

// Microphone capture through Qt Multimedia (the audio server's own streams underneath), each capture on a
// thread of its own so that buffers never wait for the main thread. The default input is opened in its
// native rate and channel count as float samples and converted with libsoxr, and follows the system's
// default wherever the server moves it. A chosen device is recorded as a stream of the audio server pinned
// to that source, in 16 kHz mono 16-bit directly (PulseSourceCapture): its loss ends the delivery instead of
// moving the recording to another microphone. Devices are named by the audio server's source name.
class QtAudioCaptureBackend final : public AudioCaptureBackend {
public:
    AudioStreamFormat defaultInputFormat() override;
    std::unique_ptr<SampleRateConverter> createConverter(AudioStreamFormat from, double targetRate) override;
    std::unique_ptr<RunningCapture> startDefaultInput(AudioStreamFormat format, qsizetype bufferFrames,
                                                      FloatTap tap) override;
    bool hasDevice(const QString& uid) override;
    std::variant<std::unique_ptr<RunningCapture>, DeviceFailure>
    startDevice(const QString& uid, PcmDelivery delivery, DeviceLost lost) override;
};

// Float frames (any channel count, mixed down to mono) to 16-bit mono at another rate, with libsoxr.
class SoxrConverter final : public SampleRateConverter {
public:
    SoxrConverter(AudioStreamFormat from, double targetRate);
    ~SoxrConverter() override;
    bool isValid() const { return m_soxr != nullptr; }
    qsizetype convert(const float* interleaved, qsizetype frames, qint16* out, qsizetype capacity) override;

private:
    void* m_soxr = nullptr;
    int m_channels;
    std::vector<float> m_mono;
};

} // namespace pelio::platform
