#include "PulseDeviceDiscovery.h"

#include "core/Log.h"

#include <QPointer>

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace pelio::platform {

namespace {

QString property(const pa_proplist* list, const char* key) {
    const char* value = pa_proplist_gets(list, key);
    return value ? QString::fromUtf8(value) : QString();
}

struct Query {
    pa_threaded_mainloop* loop;
    QList<CaptureDeviceInfo> devices;
    QList<CaptureDeviceInfo> monitors;
    QString defaultSource;
    int pending = 2;
};

void onSource(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* query = static_cast<Query*>(data);
    if (eol) {
        --query->pending;
        pa_threaded_mainloop_signal(query->loop, 0);
        return;
    }
    // An answer of more sources than anybody has is cut short rather than held whole.
    if (!info || query->devices.size() + query->monitors.size() >= PulseDeviceDiscovery::maximumSources)
        return;
    CaptureDeviceInfo device;
    device.uid = QString::fromUtf8(info->name);
    device.name = info->description ? QString::fromUtf8(info->description) : device.uid;
    device.model = property(info->proplist, PA_PROP_DEVICE_PRODUCT_NAME);
    device.manufacturer = property(info->proplist, PA_PROP_DEVICE_VENDOR_NAME);
    const QString formFactor = property(info->proplist, PA_PROP_DEVICE_FORM_FACTOR);
    const QString bus = property(info->proplist, PA_PROP_DEVICE_BUS);
    device.isMicrophoneType = formFactor == u"internal"_s || bus == u"pci"_s;
    // The monitor of an output plays back what the computer plays: not a microphone.
    if (info->monitor_of_sink != PA_INVALID_INDEX)
        query->monitors.append(device);
    else
        query->devices.append(device);
}

void onServer(pa_context*, const pa_server_info* info, void* data) {
    auto* query = static_cast<Query*>(data);
    if (info && info->default_source_name)
        query->defaultSource = QString::fromUtf8(info->default_source_name);
    --query->pending;
    pa_threaded_mainloop_signal(query->loop, 0);
}

} // namespace

PulseDeviceDiscovery::PulseDeviceDiscovery(QObject* parent)
    : PulseDeviceDiscovery(core::Clock::system(), QString(), parent) {}

PulseDeviceDiscovery::PulseDeviceDiscovery(core::Clock& clock, QString server, QObject* parent)
    : QObject(parent), m_clock(clock), m_server(server.toUtf8()) {
    m_mainloop = pa_threaded_mainloop_new();
    if (!m_mainloop || pa_threaded_mainloop_start(m_mainloop) < 0) {
        core::logLine(u"[PulseDeviceDiscovery] The audio server cannot be asked for its devices"_s);
        return;
    }
    if (!openContext()) {
        scheduleReconnect();
        return;
    }
    // The catalogue is there when construction returns, unless the server is slow to answer: the wait is
    // bounded by a timer of the loop itself (it limits how long the constructing thread is held, so it is
    // real time), and a later answer arrives like a reconnection.
    pa_threaded_mainloop_lock(m_mainloop);
    bool timedOut = false;
    struct Deadline {
        pa_threaded_mainloop* loop;
        bool* timedOut;
    } deadline{m_mainloop, &timedOut};
    pa_time_event* timer = pa_context_rttime_new(
        m_context, pa_rtclock_now() + pa_usec_t(connectWaitLimit.count()) * PA_USEC_PER_MSEC,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
            auto* waiting = static_cast<Deadline*>(data);
            *waiting->timedOut = true;
            pa_threaded_mainloop_signal(waiting->loop, 0);
        },
        &deadline);
    pa_context_state_t state = pa_context_get_state(m_context);
    while (state != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state) && !timedOut) {
        pa_threaded_mainloop_wait(m_mainloop);
        state = pa_context_get_state(m_context);
    }
    if (timer)
        pa_threaded_mainloop_get_api(m_mainloop)->time_free(timer);
    pa_threaded_mainloop_unlock(m_mainloop);
    // What the state callback posted meanwhile finds this generation settled and changes nothing.
    if (state == PA_CONTEXT_READY)
        becomeReady();
    else if (!PA_CONTEXT_IS_GOOD(state)) {
        dropContext();
        scheduleReconnect();
    }
}

PulseDeviceDiscovery::~PulseDeviceDiscovery() {
    if (m_reconnect)
        m_reconnect->cancel();
    if (!m_mainloop)
        return;
    dropContext();
    pa_threaded_mainloop_stop(m_mainloop);
    pa_threaded_mainloop_free(m_mainloop);
}

bool PulseDeviceDiscovery::openContext() {
    pa_threaded_mainloop_lock(m_mainloop);
    ++m_generation;
    m_context = pa_context_new(pa_threaded_mainloop_get_api(m_mainloop), "Pelio Flow");
    bool started = m_context != nullptr;
    if (started) {
        pa_context_set_state_callback(m_context, onContextState, this);
        started = pa_context_connect(m_context, m_server.isEmpty() ? nullptr : m_server.constData(),
                                     PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    }
    pa_threaded_mainloop_unlock(m_mainloop);
    if (!started)
        dropContext();
    return started;
}

void PulseDeviceDiscovery::dropContext() {
    pa_threaded_mainloop_lock(m_mainloop);
    if (m_context) {
        pa_context_set_state_callback(m_context, nullptr, nullptr);
        pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
        m_context = nullptr;
    }
    ++m_generation;
    pa_threaded_mainloop_unlock(m_mainloop);
    m_isReady = false;
}

void PulseDeviceDiscovery::onContextState(pa_context* context, void* data) {
    // On the loop's thread, with its lock held: only the current attempt counts, and the main thread
    // decides (a construction waiting for the answer is woken as well).
    auto* self = static_cast<PulseDeviceDiscovery*>(data);
    pa_threaded_mainloop_signal(self->m_mainloop, 0);
    if (context != self->m_context)
        return;
    const pa_context_state_t state = pa_context_get_state(context);
    if (state != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state))
        return;
    const quint64 generation = self->m_generation;
    QMetaObject::invokeMethod(
        self, [self, generation] { self->connectionChanged(generation); }, Qt::QueuedConnection);
}

void PulseDeviceDiscovery::connectionChanged(quint64 generation) {
    if (generation != m_generation || !m_context)
        return;
    pa_threaded_mainloop_lock(m_mainloop);
    const pa_context_state_t state = pa_context_get_state(m_context);
    pa_threaded_mainloop_unlock(m_mainloop);
    if (state == PA_CONTEXT_READY) {
        if (m_isReady)
            return;
        becomeReady();
        notifyChanged();
    } else if (!PA_CONTEXT_IS_GOOD(state)) {
        const bool wasReady = m_isReady;
        core::logLine(u"[PulseDeviceDiscovery] Lost the audio server; asking for it again"_s);
        dropContext();
        // The devices went with the server.
        if (wasReady)
            notifyChanged();
        scheduleReconnect();
    }
}

void PulseDeviceDiscovery::becomeReady() {
    m_isReady = true;
    m_nextReconnectDelay = firstReconnectDelay;
    pa_threaded_mainloop_lock(m_mainloop);
    // Changes of sources and of the server (its default source) arrive on the loop's thread and are handed
    // to the main thread, one notice for as many events as arrive before it is handled.
    pa_context_set_subscribe_callback(
        m_context,
        [](pa_context*, pa_subscription_event_type_t type, uint32_t, void* data) {
            const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
            if (facility != PA_SUBSCRIPTION_EVENT_SOURCE && facility != PA_SUBSCRIPTION_EVENT_SERVER)
                return;
            auto* self = static_cast<PulseDeviceDiscovery*>(data);
            if (!self->m_changePending.exchange(true))
                QMetaObject::invokeMethod(self, &PulseDeviceDiscovery::notifyChanged, Qt::QueuedConnection);
        },
        this);
    if (pa_operation* op = pa_context_subscribe(
            m_context, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER),
            nullptr, nullptr))
        pa_operation_unref(op);
    pa_threaded_mainloop_unlock(m_mainloop);
}

void PulseDeviceDiscovery::scheduleReconnect() {
    const std::chrono::milliseconds delay = m_nextReconnectDelay;
    m_nextReconnectDelay = std::min(2 * delay, longestReconnectDelay);
    const quint64 generation = m_generation;
    if (m_reconnect)
        m_reconnect->cancel();
    QPointer<PulseDeviceDiscovery> self(this);
    core::Clock* clock = &m_clock;
    m_reconnect = core::startTask(
        this, [self, clock, delay, generation](core::CancellationToken token) -> QCoro::Task<void> {
            co_await clock->sleep(delay, token);
            // Only while nothing else has connected or started connecting since.
            PulseDeviceDiscovery* owner = self.data();
            if (!owner || token.isCancelled() || owner->m_generation != generation || owner->m_context)
                co_return;
            if (!owner->openContext())
                owner->scheduleReconnect();
        });
}

void PulseDeviceDiscovery::notifyChanged() {
    m_changePending = false;
    if (m_changed)
        m_changed();
}

PulseDeviceDiscovery::Snapshot PulseDeviceDiscovery::query() {
    if (!m_isReady)
        return {};
    Query query{m_mainloop, {}, {}, {}, 0};
    pa_threaded_mainloop_lock(m_mainloop);
    pa_operation* operations[] = {pa_context_get_source_info_list(m_context, onSource, &query),
                                  pa_context_get_server_info(m_context, onServer, &query)};
    for (pa_operation* operation : operations)
        query.pending += operation ? 1 : 0;
    while (query.pending > 0 && pa_context_get_state(m_context) == PA_CONTEXT_READY)
        pa_threaded_mainloop_wait(m_mainloop);
    for (pa_operation* operation : operations) {
        if (!operation)
            continue;
        // A server lost in the middle of the answer leaves it unfinished: it must not write to this frame
        // later.
        if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING)
            pa_operation_cancel(operation);
        pa_operation_unref(operation);
    }
    pa_threaded_mainloop_unlock(m_mainloop);
    if (query.pending > 0)
        return {};
    return {query.devices, query.monitors, query.defaultSource};
}

QList<CaptureDeviceInfo> PulseDeviceDiscovery::captureDevices() { return query().devices; }

std::optional<CaptureDeviceInfo> PulseDeviceDiscovery::defaultCaptureDevice() {
    const Snapshot snapshot = query();
    for (const auto& list : {snapshot.devices, snapshot.monitors}) {
        for (const CaptureDeviceInfo& device : list) {
            if (device.uid == snapshot.defaultSource)
                return device;
        }
    }
    return std::nullopt;
}

} // namespace pelio::platform
