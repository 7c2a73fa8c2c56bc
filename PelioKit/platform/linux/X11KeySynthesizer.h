#pragma once

#include "platform/KeySynthesizer.h"

namespace pelio::platform {

class X11Connection;

// Synthetic key strokes through the XTEST extension, as if typed on the keyboard: they reach the window
// with the input focus. Option is sent as Alt, Command as Super.
class X11KeySynthesizer final : public KeySynthesizer {
public:
    explicit X11KeySynthesizer(X11Connection* connection) : m_connection(connection) {}
    bool postKeyStroke(quint16 keyCode, quint64 modifierFlags) override;

    // Presses or releases the key of `keysym` (for tests and for keys outside the vocabulary).
    static bool sendKeysym(X11Connection& connection, unsigned long keysym, bool press);

private:
    X11Connection* m_connection;
};

} // namespace pelio::platform
