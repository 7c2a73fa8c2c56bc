#pragma once

#include "app/AppEnums.h"

#include <QtGlobal>

#include <functional>

namespace pelio {

// One press or release of the push-to-talk key, as the keyboard reported it.
struct HotkeyEvent {
    // When the key went down or up, in milliseconds on the keyboard's own clock (the X server's time), so a
    // tap is told from a hold by the events themselves, not by when they were handled. Only the difference
    // between two events of one registration means anything.
    quint64 time = 0;
    // On a release: the key was not released; another key went down while it was held, so the press
    // belonged to an ordinary shortcut (Control + C held on the key that stands in for Fn). The session the
    // press started ends silently, and this release is no tap.
    bool partOfShortcut = false;
};

// The global push-to-talk key, as the session controller uses it.
class IHotkeyService {
public:
    using Callback = std::function<void(const HotkeyEvent&)>;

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
