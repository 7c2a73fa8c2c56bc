#include "X11Keys.h"

#include <X11/keysym.h>

namespace pelio::platform::x11keys {

namespace {
// The vocabulary's Insert key (Control + Insert copies and Shift + Insert pastes where Control + C means
// something else).
constexpr quint16 insertKey = 114;
} // namespace

quint64 modifierFlagForKeysym(unsigned long keysym) {
    switch (keysym) {
    case XK_Shift_L:
    case XK_Shift_R:
        return ModifierFlag::Shift;
    case XK_Control_L:
        return ModifierFlag::Control;
    case XK_Control_R:
        // Still a Control key for every other purpose; it also stands in for Fn.
        return ModifierFlag::Control | ModifierFlag::Function;
    case XK_Alt_L:
    case XK_Alt_R:
    case XK_Meta_L:
    case XK_Meta_R:
        return ModifierFlag::Option;
    case XK_Super_L:
    case XK_Super_R:
        return ModifierFlag::Command;
    default:
        return 0;
    }
}

quint16 keyCodeForKeysym(unsigned long keysym) {
    switch (keysym) {
    case XK_space:
        return KeyCode::Space;
    case XK_Escape:
        return KeyCode::Escape;
    case XK_c:
    case XK_C:
        return KeyCode::C;
    case XK_v:
    case XK_V:
        return KeyCode::V;
    case XK_Insert:
        return insertKey;
    default:
        return otherKey;
    }
}

unsigned long keysymForKeyCode(quint16 keyCode) {
    switch (keyCode) {
    case KeyCode::Space:
        return XK_space;
    case KeyCode::Escape:
        return XK_Escape;
    case KeyCode::C:
        return XK_c;
    case KeyCode::V:
        return XK_v;
    case insertKey:
        return XK_Insert;
    default:
        return 0;
    }
}

} // namespace pelio::platform::x11keys
