#pragma once

#include "core/Cancellation.h"

#include <QCoro/QCoroTask>

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace pelio::platform {

// The sample rate and channel count of a stream of 32-bit float samples (interleaved).
struct AudioStreamFormat {
    double sampleRate = 0;
    int channelCount = 0;
    bool isValid() const { return sampleRate > 0 && channelCount > 0; }
};

// A capture that runs until this object is destroyed; once the destructor returns, no more buffers arrive.
class RunningCapture {
public:
    virtual ~RunningCapture() = default;
};

// Converts float buffers of one format to 16-bit mono samples at another rate, keeping its filter state from
// buffer to buffer. Used on the capture thread only.
class SampleRateConverter {
public:
    virtual ~SampleRateConverter() = default;
    // Converts `frames` interleaved frames; writes at most `capacity` samples to `out`. Returns the number of
    // samples written, or -1 on error.
    virtual qsizetype convert(const float* interleaved, qsizetype frames, qint16* out, qsizetype capacity) = 0;
};

// The microphone as the capture service drives it: the system default input (float samples, to be converted
// here) and a chosen device (delivering 16 kHz mono 16-bit little-endian samples directly). Buffers are
// delivered on a capture thread, never the main thread.
class AudioCaptureBackend {
public:
    using FloatTap = std::function<void(const float* interleaved, qsizetype frames)>;
    using PcmDelivery = std::function<void(const QByteArray& pcm)>;
    using DeviceLost = std::function<void()>;
    enum class DeviceFailure { cannotAccess, inputRefused, outputRefused };

    virtual ~AudioCaptureBackend() = default;

    // The format in which the default input delivers float samples (invalid when there is no input).
    virtual AudioStreamFormat defaultInputFormat() = 0;
    // A converter to `targetRate` mono 16-bit; nothing when none can be made for `from`.
    virtual std::unique_ptr<SampleRateConverter> createConverter(AudioStreamFormat from, double targetRate) = 0;
    // Starts the default input in `format`, delivering buffers of about `bufferFrames` frames to `tap`.
    // Throws the platform's error when it cannot start.
    virtual std::unique_ptr<RunningCapture> startDefaultInput(AudioStreamFormat format, qsizetype bufferFrames,
                                                              FloatTap tap) = 0;

    virtual bool hasDevice(const QString& uid) = 0;
    // Starts the device with `uid` in 16 kHz mono 16-bit little-endian. The recording stays on that device:
    // when it goes away (unplugged, removed from the audio server, the server gone) `lost` is called once on
    // the capture thread, and from then on nothing is delivered, never audio of another device.
    virtual std::variant<std::unique_ptr<RunningCapture>, DeviceFailure>
    startDevice(const QString& uid, PcmDelivery delivery, DeviceLost lost) = 0;
};

// One capture device as the audio server describes it.
struct CaptureDeviceInfo {
    QString uid;
    QString name;
    QString model;
    QString manufacturer;
    bool isMicrophoneType = false; // built in (internal, PCI); false for external (USB, Bluetooth, virtual)
    bool operator==(const CaptureDeviceInfo&) const = default;
};

// The capture devices of the audio server and its default input, with a notice on every change.
class AudioDeviceDiscovery {
public:
    virtual ~AudioDeviceDiscovery() = default;
    virtual QList<CaptureDeviceInfo> captureDevices() = 0;
    virtual std::optional<CaptureDeviceInfo> defaultCaptureDevice() = 0;
    // Called on the main thread after a device was added or removed or the default input changed.
    virtual void setChangeHandler(std::function<void()> handler) = 0;
};

// Whether this application may record from the microphone, as the desktop decides it, and where the user
// changes it.
class MicrophoneAuthorization {
public:
    enum class Status { notDetermined, authorized, denied };

    virtual ~MicrophoneAuthorization() = default;
    // What the last request answered; not determined before the first one.
    virtual Status status() = 0;
    // Asks the desktop whether recording is allowed; true when it is. Throws CancellationError when
    // `token` is cancelled first.
    virtual QCoro::Task<bool> request(core::CancellationToken token) = 0;
    // Opens the desktop's settings of sound input; false when none could be opened.
    virtual bool openInputSettings() = 0;
};

} // namespace pelio::platform
