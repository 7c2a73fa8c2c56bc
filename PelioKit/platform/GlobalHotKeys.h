#pragma once

#include <QtGlobal>

#include <functional>
#include <memory>

namespace pelio::platform {

// A key with one modifier, registered system-wide: its presses and releases reach this application
// whichever window has the keyboard focus. Releasing the registration unregisters the key.
class HotKeyRegistration {
public:
    virtual ~HotKeyRegistration() = default;
};

class GlobalHotKeys {
public:
    // Receives the time of the key event (milliseconds on the event source's clock, see KeyEvent::time).
    using Handler = std::function<void(quint64 time)>;
    virtual ~GlobalHotKeys() = default;

    // Registers `keyCode` (KeyCode) together with exactly `modifierFlag` (one ModifierFlag). The handlers run
    // on the main thread: key down (once per press, not for auto-repeat) and key up. Nothing when the key
    // cannot be registered (another application holds it, no display).
    virtual std::unique_ptr<HotKeyRegistration> registerHotKey(quint16 keyCode, quint64 modifierFlag,
                                                               Handler onKeyDown, Handler onKeyUp) = 0;
};

} // namespace pelio::platform
