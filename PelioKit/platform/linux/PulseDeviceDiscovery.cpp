#include "PulseDeviceDiscovery.h"

#include <QPointer>

#include <pulse/pulseaudio.h>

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
    if (!info)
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

void onState(pa_context*, void* data) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(data), 0); }

} // namespace

PulseDeviceDiscovery::PulseDeviceDiscovery(QObject* parent) : QObject(parent) {
    m_mainloop = pa_threaded_mainloop_new();
    if (!m_mainloop)
        return;
    pa_context* context = pa_context_new(pa_threaded_mainloop_get_api(m_mainloop), "Pelio Flow");
    pa_context_set_state_callback(context, onState, m_mainloop);
    pa_threaded_mainloop_lock(m_mainloop);
    bool ready = false;
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
        pa_threaded_mainloop_start(m_mainloop) >= 0) {
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context);
            if (state == PA_CONTEXT_READY) {
                ready = true;
                break;
            }
            if (!PA_CONTEXT_IS_GOOD(state))
                break;
            pa_threaded_mainloop_wait(m_mainloop);
        }
    }
    if (!ready) {
        pa_context_disconnect(context);
        pa_context_unref(context);
        pa_threaded_mainloop_unlock(m_mainloop);
        return;
    }
    m_context = context;
    // Changes of sources and of the server (its default source) arrive on the audio server's thread and
    // are handed to the main thread.
    pa_context_set_subscribe_callback(
        m_context,
        [](pa_context*, pa_subscription_event_type_t type, uint32_t, void* data) {
            const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
            if (facility != PA_SUBSCRIPTION_EVENT_SOURCE && facility != PA_SUBSCRIPTION_EVENT_SERVER)
                return;
            auto* self = static_cast<PulseDeviceDiscovery*>(data);
            QMetaObject::invokeMethod(self, &PulseDeviceDiscovery::notifyChanged, Qt::QueuedConnection);
        },
        this);
    if (pa_operation* op = pa_context_subscribe(
            m_context, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER),
            nullptr, nullptr))
        pa_operation_unref(op);
    pa_threaded_mainloop_unlock(m_mainloop);
}

PulseDeviceDiscovery::~PulseDeviceDiscovery() {
    if (!m_mainloop)
        return;
    if (m_context) {
        pa_threaded_mainloop_lock(m_mainloop);
        pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
        pa_threaded_mainloop_unlock(m_mainloop);
    }
    pa_threaded_mainloop_stop(m_mainloop);
    pa_threaded_mainloop_free(m_mainloop);
}

void PulseDeviceDiscovery::notifyChanged() {
    if (m_changed)
        m_changed();
}

PulseDeviceDiscovery::Snapshot PulseDeviceDiscovery::query() {
    if (!m_context)
        return {};
    Query query{m_mainloop, {}, {}, {}, 2};
    pa_threaded_mainloop_lock(m_mainloop);
    pa_operation* sources = pa_context_get_source_info_list(m_context, onSource, &query);
    pa_operation* server = pa_context_get_server_info(m_context, onServer, &query);
    while (query.pending > 0 && pa_context_get_state(m_context) == PA_CONTEXT_READY)
        pa_threaded_mainloop_wait(m_mainloop);
    if (sources)
        pa_operation_unref(sources);
    if (server)
        pa_operation_unref(server);
    pa_threaded_mainloop_unlock(m_mainloop);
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
