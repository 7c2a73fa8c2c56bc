#pragma once

#include "core/Clock.h"
#include "core/TaskHandle.h"
#include "platform/AudioCapture.h"

#include <QByteArray>
#include <QObject>

#include <atomic>
#include <chrono>
#include <optional>

struct pa_threaded_mainloop;
struct pa_context;

namespace pelio::platform {

// The capture devices of the PulseAudio (or PipeWire-Pulse) server, asked of the server itself through
// libpulse: its sources, without the monitors of outputs, and its default source, refreshed from the
// server's subscription events on every source added, removed or changed and every default change.
// A source is built in when its form factor is "internal" or its bus is "pci"; USB, Bluetooth and
// virtual sources are external.
//
// The audio server can go away and come back (a restart, a crash, PipeWire replacing PulseAudio) while the
// program runs. Losing it empties the catalogue with a change notice; the server is then asked for again
// after a pause that doubles from one attempt to the next up to a few seconds, and once it answers the
// catalogue is read anew with another change notice.
class PulseDeviceDiscovery final : public QObject, public AudioDeviceDiscovery {
    Q_OBJECT
public:
    // The session's audio server, on the real clock.
    explicit PulseDeviceDiscovery(QObject* parent = nullptr);
    // `server`: the audio server's address, the session's default when empty. The pauses between attempts
    // to reach it again run on `clock`.
    PulseDeviceDiscovery(core::Clock& clock, QString server, QObject* parent = nullptr);
    ~PulseDeviceDiscovery() override;

    bool isConnected() const { return m_isReady; }

    QList<CaptureDeviceInfo> captureDevices() override;
    std::optional<CaptureDeviceInfo> defaultCaptureDevice() override;
    void setChangeHandler(std::function<void()> handler) override { m_changed = std::move(handler); }

    // The first pause before asking for a lost server again, and the longest: a restarting server is back
    // within a second or two, and one that stays away costs an attempt every few seconds.
    static constexpr std::chrono::milliseconds firstReconnectDelay{250};
    static constexpr std::chrono::milliseconds longestReconnectDelay{4000};
    // How long construction waits for the server to answer before going on with the catalogue still empty
    // (filled in, with a change notice, when the answer comes).
    static constexpr std::chrono::milliseconds connectWaitLimit{500};
    // Sources beyond this many in one listing are ignored.
    static constexpr qsizetype maximumSources = 256;

private:
    struct Snapshot {
        QList<CaptureDeviceInfo> devices;
        QList<CaptureDeviceInfo> monitors;
        QString defaultSource;
    };
    Snapshot query();
    void notifyChanged();

    // Each attempt has a context of its own, told apart by its generation.
    bool openContext();
    void dropContext();
    void connectionChanged(quint64 generation);
    void becomeReady();
    void scheduleReconnect();

    static void onContextState(pa_context* context, void* data);

    core::Clock& m_clock;
    const QByteArray m_server;
    pa_threaded_mainloop* m_mainloop = nullptr;
    // Changed on the main thread with the loop's lock held; read by the loop's callbacks.
    pa_context* m_context = nullptr;
    quint64 m_generation = 0;
    bool m_isReady = false;
    std::chrono::milliseconds m_nextReconnectDelay = firstReconnectDelay;
    std::optional<core::TaskHandle<>> m_reconnect;
    // A change notice is already on its way to the main thread: a burst of server events costs one.
    std::atomic<bool> m_changePending = false;
    std::function<void()> m_changed;
};

} // namespace pelio::platform
