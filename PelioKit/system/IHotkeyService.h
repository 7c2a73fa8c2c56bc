#pragma once

#include "app/AppEnums.h"

#include <functional>

namespace pelio {

// The global push-to-talk key, as the session controller uses it.
class IHotkeyService {
public:
    using Callback = std::function<void()>;
    virtual ~IHotkeyService() = default;

    // Arms `mode` system-wide, replacing any previous registration. The callbacks run on the main thread
    // when the key goes down and comes back up. Returns whether the hotkey is armed.
    virtual bool registerHotkey(HotkeyMode mode, Callback onActivate, Callback onDeactivate) = 0;
    // Removes the registration and every monitor; does not call onDeactivate.
    virtual void unregisterHotkey() = 0;
    // The callbacks of the last registration (empty when none), so a new mode can be armed with the same ones.
    virtual Callback onActivate() const = 0;
    virtual Callback onDeactivate() const = 0;
};

} // namespace pelio
