#include "X11KeySynthesizer.h"

#include "X11Connection.h"
#include "X11Keys.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <array>
#include <vector>

namespace pelio::platform {

namespace {

using KeyState = std::array<char, 32>;

KeyState keysDown(Display* display) {
    KeyState state{};
    XQueryKeymap(display, state.data());
    return state;
}

bool isDown(const KeyState& state, unsigned int keycode) {
    return state[keycode / 8] & (1 << (keycode % 8));
}

void fakeKey(Display* display, unsigned int keycode, bool press) {
    XTestFakeKeyEvent(display, keycode, press ? True : False, CurrentTime);
}

bool isLockKey(unsigned long keysym) {
    return keysym == XK_Caps_Lock || keysym == XK_Shift_Lock || keysym == XK_Num_Lock ||
           keysym == XK_Scroll_Lock;
}

// The keys of the modifier map that are down and add a modifier the stroke does not want. Lock keys are
// left alone: their state is the lock, not the key.
std::vector<unsigned int> unwantedModifierKeysDown(Display* display, const KeyState& state,
                                                   quint64 wantedFlags) {
    std::vector<unsigned int> found;
    XModifierKeymap* map = XGetModifierMapping(display);
    for (int i = 0; i < 8 * map->max_keypermod; ++i) {
        const unsigned int keycode = map->modifiermap[i];
        if (keycode == 0 || !isDown(state, keycode))
            continue;
        const unsigned long keysym = XkbKeycodeToKeysym(display, static_cast<::KeyCode>(keycode), 0, 0);
        if (isLockKey(keysym) || (x11keys::modifierFlagForKeysym(keysym) & wantedFlags))
            continue;
        bool seen = false;
        for (unsigned int other : found)
            seen = seen || other == keycode;
        if (!seen)
            found.push_back(keycode);
    }
    XFreeModifiermap(map);
    return found;
}

// Whether a key that is down already gives `flag`.
bool flagHeld(Display* display, const KeyState& state, quint64 flag) {
    for (unsigned int keycode = 8; keycode < 256; ++keycode) {
        if (isDown(state, keycode) && (x11keys::modifierFlagForKeysym(XkbKeycodeToKeysym(
                                           display, static_cast<::KeyCode>(keycode), 0, 0)) &
                                       flag))
            return true;
    }
    return false;
}

} // namespace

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
    Display* display = m_connection->display();
    const unsigned long keysym = x11keys::keysymForKeyCode(keyCode);
    const unsigned int keycode = keysym ? XKeysymToKeycode(display, keysym) : 0;
    if (keycode == 0)
        return false;

    const unsigned long first = m_connection->nextRequestSerial();
    // While a modifier + Space hotkey is held, the grab its press activated sends every key to this
    // process. Only this connection's grabs are given up, and the hotkey's release is then seen through the
    // raw events; a repeat of the held combination activates the passive grab again.
    XUngrabKeyboard(display, CurrentTime);

    const KeyState before = keysDown(display);
    const std::vector<unsigned int> unwanted = unwantedModifierKeysDown(display, before, modifierFlags);
    for (unsigned int key : unwanted)
        fakeKey(display, key, false);

    std::vector<unsigned int> pressed;
    const std::pair<quint64, unsigned long> modifiers[] = {{ModifierFlag::Control, XK_Control_L},
                                                           {ModifierFlag::Shift, XK_Shift_L},
                                                           {ModifierFlag::Option, XK_Alt_L},
                                                           {ModifierFlag::Command, XK_Super_L}};
    for (const auto& [flag, modifierKeysym] : modifiers) {
        if (!(modifierFlags & flag) || flagHeld(display, before, flag))
            continue;
        const unsigned int modifierKey = XKeysymToKeycode(display, modifierKeysym);
        if (modifierKey == 0)
            continue;
        fakeKey(display, modifierKey, true);
        pressed.push_back(modifierKey);
    }
    fakeKey(display, keycode, true);
    fakeKey(display, keycode, false);
    for (auto it = pressed.rbegin(); it != pressed.rend(); ++it)
        fakeKey(display, *it, false);

    // Press again only what the stroke really let go: a key that stayed down (the server would not release
    // it for another device) must not be pressed a second time, or it would stay down after the user lets go.
    if (!unwanted.empty()) {
        const KeyState during = keysDown(display);
        for (unsigned int key : unwanted) {
            if (!isDown(during, key))
                fakeKey(display, key, true);
        }
    }
    m_connection->markOwnInput(first, m_connection->nextRequestSerial() - 1);
    XSync(display, False);
    return true;
}

} // namespace pelio::platform
