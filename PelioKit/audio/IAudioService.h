#pragma once

#include "app/AudioCaptureSource.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QCoro/QCoroTask>

#include <functional>

namespace pelio {

// Microphone capture as a session uses it. Chunks are 16 kHz mono signed 16-bit little-endian PCM.
class IAudioService : public QObject {
    Q_OBJECT
public:
    // Called on the capture thread, never the main thread.
    using ChunkHandler = std::function<void(const QByteArray&)>;

    using QObject::QObject;

    // Starts capturing from `source`; throws PelioError when the microphone cannot be started. Starting
    // while capturing changes nothing.
    virtual void start(const AudioCaptureSource& source, ChunkHandler handler) = 0;
    // Stops capturing; safe when idle. Always ends with the level at 0.
    virtual void stop() = 0;
    virtual float audioLevel() const = 0;
    virtual bool isCapturing() const = 0;
    // Asks for access to the microphone; true when recording is allowed.
    virtual QCoro::Task<bool> requestPermission() = 0;
    // Opens the desktop's settings where microphone access and input are changed.
    virtual void openMicrophoneSettings() = 0;

Q_SIGNALS:
    // Each published level (0…1), also repeats; emitted from any thread.
    void audioLevelChanged(float level);
    // The chosen microphone of the running capture went away (unplugged, removed from the audio server, the
    // server gone): nothing more is recorded until stop(), and nothing from another microphone is delivered
    // in its place. Emitted on the main thread, once per loss, with the device's name as start() was given
    // it. A capture that follows the system default goes on with the new default and never reports this.
    void captureDeviceLost(const QString& deviceName);
};

} // namespace pelio
