#include "X11KeySynthesizer.h"

#include "X11Connection.h"
#include "X11Keys.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <vector>

namespace pelio::platform {

bool X11KeySynthesizer::sendKeysym(X11Connection& connection, unsigned long keysym, bool press) {
    const ::KeyCode keycode = XKeysymToKeycode(connection.display(), keysym);
    if (keycode == 0)
        return false;
    XTestFakeKeyEvent(connection.display(), keycode, press ? True : False, CurrentTime);
    XFlush(connection.display());
    return true;
}

bool X11KeySynthesizer::postKeyStroke(quint16 keyCode, quint64 modifierFlags) {
    if (!m_connection)
        return false;
    const unsigned long keysym = x11keys::keysymForKeyCode(keyCode);
    if (!keysym || XKeysymToKeycode(m_connection->display(), keysym) == 0)
        return false;
    std::vector<unsigned long> modifiers;
    if (modifierFlags & ModifierFlag::Control)
        modifiers.push_back(XK_Control_L);
    if (modifierFlags & ModifierFlag::Shift)
        modifiers.push_back(XK_Shift_L);
    if (modifierFlags & ModifierFlag::Option)
        modifiers.push_back(XK_Alt_L);
    if (modifierFlags & ModifierFlag::Command)
        modifiers.push_back(XK_Super_L);
    for (unsigned long modifier : modifiers)
        sendKeysym(*m_connection, modifier, true);
    sendKeysym(*m_connection, keysym, true);
    sendKeysym(*m_connection, keysym, false);
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it)
        sendKeysym(*m_connection, *it, false);
    XSync(m_connection->display(), False);
    return true;
}

} // namespace pelio::platform
