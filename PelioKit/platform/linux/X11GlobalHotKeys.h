#pragma once

#include "platform/GlobalHotKeys.h"

namespace pelio::platform {

class X11Connection;

// System-wide hot keys on X11: a passive grab of the key with its modifier on the root window, once for
// every combination of the lock modifiers (Caps Lock, Num Lock, Scroll Lock) so that those do not hide the
// key. Option is the modifier that holds Alt, Command the one that holds Super. Held keys repeat as
// presses only (detectable auto-repeat), so one press reports one key-down. A combination that another
// client grabs, through the core protocol or through XInput2, is not registered. While the key is down its
// release is also watched in the raw keyboard events, which arrive even after the grab was given up.
// The handlers receive the X server's time of the key events.
class X11GlobalHotKeys final : public GlobalHotKeys {
public:
    // `connection` may be null (no X display): nothing can be registered then.
    explicit X11GlobalHotKeys(X11Connection* connection) : m_connection(connection) {}

    std::unique_ptr<HotKeyRegistration> registerHotKey(quint16 keyCode, quint64 modifierFlag,
                                                       Handler onKeyDown, Handler onKeyUp) override;

    // The X modifier mask that holds `keysym` (0 when no modifier does).
    static unsigned int modifierMaskHolding(X11Connection& connection, unsigned long keysym);

private:
    X11Connection* m_connection;
};

} // namespace pelio::platform
