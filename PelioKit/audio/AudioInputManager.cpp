/*
 * Keeps the list of selectable microphones and the UID of the system default, rebuilt by refresh
 * from the discovery object's current devices. refresh runs once in the constructor and then,
 * queued, each time discovery reports a change. It drops devices matching excludedDeviceTokens,
 * sorts the rest and emits a signal only for a value that actually changed; device,
 * currentDefaultDevice and the title read that cached state.
 */
#include "AudioInputManager.h"

#include "app/Localization.h"

#include <QCollator>
#include <QPointer>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace pelio {

using namespace platform;

const QStringList AudioInputManager::excludedDeviceTokens{u"cadefaultdevice"_s, u"aggregate"_s, u"loopback"_s,
                                                          u"msloopbackdriverdevice"_s, u"microsoft teams audio"_s};

AudioInputManager::AudioInputManager(AudioDeviceDiscovery& discovery, QObject* parent)
    : QObject(parent), m_discovery(discovery) {
    refresh();
    // The handler may fire after the manager is gone: the guarded pointer drops such calls, and
    // the queued invocation runs refresh later in the manager's event loop, not inside the
    // handler.
    QPointer<AudioInputManager> self(this);
    m_discovery.setChangeHandler([self] {
        if (self)
            QMetaObject::invokeMethod(self.data(), &AudioInputManager::refresh, Qt::QueuedConnection);
    });
}

AudioInputDevice AudioInputManager::toDevice(const CaptureDeviceInfo& info) {
    return {info.uid, info.uid, info.name, info.isMicrophoneType};
}

void AudioInputManager::refresh() {
    QList<AudioInputDevice> devices;
    for (const CaptureDeviceInfo& info : m_discovery.captureDevices()) {
        const QString description =
            QStringList{info.name, info.uid, info.model, info.manufacturer}.join(u' ').toLower();
        const bool excluded = std::any_of(excludedDeviceTokens.cbegin(), excludedDeviceTokens.cend(),
                                          [&](const QString& token) { return description.contains(token); });
        if (!excluded)
            devices.append(toDevice(info));
    }
    const auto defaultDevice = m_discovery.defaultCaptureDevice();
    const std::optional<QString> defaultUID = defaultDevice ? std::optional(defaultDevice->uid) : std::nullopt;

    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // Order is the system default first, then microphone-type devices, then names compared
    // case-insensitively; e.g. default "USB Desk", built-in "Internal" and external "Aux In" sort
    // as USB Desk, Internal, Aux In.
    std::sort(devices.begin(), devices.end(), [&](const AudioInputDevice& a, const AudioInputDevice& b) {
        if (defaultUID) {
            const bool aDefault = a.uid == *defaultUID, bDefault = b.uid == *defaultUID;
            if (aDefault != bDefault)
                return aDefault;
        }
        if (a.isBuiltIn != b.isBuiltIn)
            return a.isBuiltIn;
        return collator.compare(a.name, b.name) < 0;
    });

    // Comparing before assigning keeps refreshes that change nothing from emitting.
    if (devices != m_availableDevices) {
        m_availableDevices = devices;
        Q_EMIT availableDevicesChanged();
    }
    if (defaultUID != m_defaultInputDeviceUID) {
        m_defaultInputDeviceUID = defaultUID;
        Q_EMIT defaultInputDeviceUIDChanged();
    }
}

std::optional<AudioInputDevice> AudioInputManager::device(const std::optional<QString>& uid) const {
    if (!uid)
        return std::nullopt;
    for (const AudioInputDevice& d : m_availableDevices) {
        if (d.uid == *uid)
            return d;
    }
    return std::nullopt;
}

std::optional<AudioInputDevice> AudioInputManager::currentDefaultDevice() const {
    // When the default is excluded from the list, discovery is asked directly so the title can
    // still name it.
    if (auto listed = device(m_defaultInputDeviceUID))
        return listed;
    if (const auto info = m_discovery.defaultCaptureDevice())
        return toDevice(*info);
    return std::nullopt;
}

std::optional<QString> AudioInputManager::resolvedPreferredUID(const std::optional<QString>& preferred) const {
    return device(preferred) ? preferred : std::nullopt;
}

QString AudioInputManager::followSystemDefaultTitle() const {
    QString title = localized(u"menu.input.followSystemDefault"_s, u"Follow System Default"_s);
    if (const auto current = currentDefaultDevice(); current && !current->name.isEmpty())
        title += u" ("_s + current->name + u")"_s;
    return title;
}

} // namespace pelio
