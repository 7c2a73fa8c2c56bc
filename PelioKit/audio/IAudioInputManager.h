#pragma once

#include "app/AudioInputDevice.h"

#include <QString>

#include <optional>

namespace pelio {

// The catalogue of microphones, as the session controller consults it at each press.
class IAudioInputManager {
public:
    virtual ~IAudioInputManager() = default;
    // The listed device with `uid`; absent when none has it (or `uid` is absent).
    virtual std::optional<AudioInputDevice> device(const std::optional<QString>& uid) const = 0;
    // The device the system uses as default input, if any.
    virtual std::optional<AudioInputDevice> currentDefaultDevice() const = 0;
};

} // namespace pelio
