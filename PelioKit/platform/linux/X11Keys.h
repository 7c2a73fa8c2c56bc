#pragma once

#include "platform/KeyVocabulary.h"

#include <QtGlobal>

// Translation between X11 keysyms and the neutral key vocabulary.
namespace pelio::platform::x11keys {

// The keysym Linux users hold for dictation in place of Fn, which X11 never sees: the right Control key.
inline constexpr unsigned long functionSubstituteKeysym = 0xffe4; // XK_Control_R

// A neutral key code for keys outside the vocabulary.
inline constexpr quint16 otherKey = 0xffff;

// The neutral flag a modifier keysym holds down (0 when the keysym is not a modifier we report).
quint64 modifierFlagForKeysym(unsigned long keysym);
// The neutral key code of a keysym (otherKey when it has none).
quint16 keyCodeForKeysym(unsigned long keysym);
// The keysym of a neutral key code (0 when unknown).
unsigned long keysymForKeyCode(quint16 keyCode);

} // namespace pelio::platform::x11keys
