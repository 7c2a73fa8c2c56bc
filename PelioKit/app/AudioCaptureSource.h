#pragma once

#include <QString>

#include <optional>
#include <variant>

namespace pelio {

// The microphone choice of one session: the system's default input, or one device.
class AudioCaptureSource {
public:
    struct SystemDefault {
        std::optional<QString> deviceName; // for display only
        bool operator==(const SystemDefault&) const = default;
    };
    struct SpecificDevice {
        QString uid;
        QString name;
        bool operator==(const SpecificDevice&) const = default;
    };

    static AudioCaptureSource systemDefault(std::optional<QString> deviceName = std::nullopt) {
        return AudioCaptureSource(SystemDefault{std::move(deviceName)});
    }
    static AudioCaptureSource specificDevice(QString uid, QString name) {
        return AudioCaptureSource(SpecificDevice{std::move(uid), std::move(name)});
    }

    bool isSystemDefault() const { return std::holds_alternative<SystemDefault>(m_value); }
    const SpecificDevice* device() const { return std::get_if<SpecificDevice>(&m_value); }
    // The name carried by either case (absent for a default input whose name is unknown).
    std::optional<QString> deviceName() const {
        if (const auto* specific = device())
            return specific->name;
        return std::get<SystemDefault>(m_value).deviceName;
    }

    bool operator==(const AudioCaptureSource&) const = default;

private:
    explicit AudioCaptureSource(std::variant<SystemDefault, SpecificDevice> value) : m_value(std::move(value)) {}
    std::variant<SystemDefault, SpecificDevice> m_value;
};

} // namespace pelio
