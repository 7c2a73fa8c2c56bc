#pragma once

#include <QtGlobal>

namespace pelio::platform {

// Synthetic keyboard input for the application that has the focus.
class KeySynthesizer {
public:
    virtual ~KeySynthesizer() = default;
    // Presses and releases `keyCode` (KeyCode) with the modifiers of `modifierFlags` (ModifierFlag) held
    // around it. False when the event could not be made (it is then skipped).
    virtual bool postKeyStroke(quint16 keyCode, quint64 modifierFlags) = 0;
};

} // namespace pelio::platform
