#pragma once

#include "platform/AudioCapture.h"

#include <QObject>

struct pa_threaded_mainloop;
struct pa_context;

namespace pelio::platform {

// The capture devices of the PulseAudio (or PipeWire-Pulse) server, asked of the server itself through
// libpulse: its sources, without the monitors of outputs, and its default source, refreshed from the
// server's subscription events on every source added, removed or changed and every default change.
// A source is built in when its form factor is "internal" or its bus is "pci"; USB, Bluetooth and
// virtual sources are external.
class PulseDeviceDiscovery final : public QObject, public AudioDeviceDiscovery {
    Q_OBJECT
public:
    explicit PulseDeviceDiscovery(QObject* parent = nullptr);
    ~PulseDeviceDiscovery() override;

    bool isConnected() const { return m_context != nullptr; }

    QList<CaptureDeviceInfo> captureDevices() override;
    std::optional<CaptureDeviceInfo> defaultCaptureDevice() override;
    void setChangeHandler(std::function<void()> handler) override { m_changed = std::move(handler); }

private:
    struct Snapshot {
        QList<CaptureDeviceInfo> devices;
        QList<CaptureDeviceInfo> monitors;
        QString defaultSource;
    };
    Snapshot query();
    void notifyChanged();

    pa_threaded_mainloop* m_mainloop = nullptr;
    pa_context* m_context = nullptr;
    std::function<void()> m_changed;
};

} // namespace pelio::platform
