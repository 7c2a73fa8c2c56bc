#pragma once

#include "platform/KeySynthesizer.h"

namespace pelio::platform {

class X11Connection;

// Synthetic key strokes through the XTEST extension, as if typed on the keyboard: they reach the window
// with the input focus. Option is sent as Alt, Command as Super.
//
// A stroke is made while the user may still hold the hotkey: the keyboard grab that a modifier + Space
// hotkey activates is given up first (the application would receive nothing while it lasts), and the
// modifiers the user holds that the stroke does not name are let go around it and pressed again after it,
// so that Alt + Space held becomes exactly Control + C for the application, not Alt + Control + C. The
// hotkey's own release is still seen through the raw keyboard events. The strokes are marked as this
// process's own input, which the key monitors do not report as the user's.
class X11KeySynthesizer final : public KeySynthesizer {
public:
    explicit X11KeySynthesizer(X11Connection* connection) : m_connection(connection) {}
    bool postKeyStroke(quint16 keyCode, quint64 modifierFlags) override;

    // Presses or releases the key of `keysym` as the user would (for tests and for keys outside the
    // vocabulary): not marked as this process's own input.
    static bool sendKeysym(X11Connection& connection, unsigned long keysym, bool press);

private:
    X11Connection* m_connection;
};

} // namespace pelio::platform
