#pragma once

#include "audio/IAudioInputManager.h"
#include "platform/AudioCapture.h"

#include <QList>
#include <QObject>

namespace pelio {

// The microphones the user can choose from, in display order, and the one the system uses by default.
// Refreshed whenever a device comes or goes or the default input changes.
class AudioInputManager final : public QObject, public IAudioInputManager {
    Q_OBJECT
public:
    explicit AudioInputManager(platform::AudioDeviceDiscovery& discovery, QObject* parent = nullptr);

    const QList<AudioInputDevice>& availableDevices() const { return m_availableDevices; }
    const std::optional<QString>& defaultInputDeviceUID() const { return m_defaultInputDeviceUID; }

    void refresh();
    std::optional<AudioInputDevice> device(const std::optional<QString>& uid) const override;
    std::optional<AudioInputDevice> currentDefaultDevice() const override;
    std::optional<QString> resolvedPreferredUID(const std::optional<QString>& preferred) const;
    QString followSystemDefaultTitle() const;

    // Virtual devices that are not microphones, matched in the lower-cased "name uid model manufacturer".
    static const QStringList excludedDeviceTokens;

Q_SIGNALS:
    void availableDevicesChanged();
    void defaultInputDeviceUIDChanged();

private:
    static AudioInputDevice toDevice(const platform::CaptureDeviceInfo& info);

    platform::AudioDeviceDiscovery& m_discovery;
    QList<AudioInputDevice> m_availableDevices;
    std::optional<QString> m_defaultInputDeviceUID;
};

} // namespace pelio
