#pragma once

#include <QtGlobal>

namespace pelio::platform {

// The neutral keyboard vocabulary the core speaks. Every platform adapter translates its own key codes,
// modifier masks and event kinds into these values.
namespace KeyCode {
inline constexpr quint16 C = 8;
inline constexpr quint16 V = 9;
inline constexpr quint16 Space = 49;
inline constexpr quint16 Escape = 53;
// Insert (Help on Apple keyboards): Shift + Insert pastes in terminals of the xterm family.
inline constexpr quint16 Insert = 114;
} // namespace KeyCode

namespace ModifierFlag {
inline constexpr quint64 Shift = 0x20000;
inline constexpr quint64 Control = 0x40000;
inline constexpr quint64 Option = 0x80000;    // Alt on Linux
inline constexpr quint64 Command = 0x100000;  // Super on Linux
inline constexpr quint64 Function = 0x800000; // the Fn substitute of the platform adapter
} // namespace ModifierFlag

namespace EventMask {
inline constexpr quint64 KeyDown = 1024;
inline constexpr quint64 KeyUp = 2048;
inline constexpr quint64 FlagsChanged = 4096;
} // namespace EventMask

enum class KeyEventType { keyDown, keyUp, flagsChanged };

// One keyboard event in the neutral vocabulary.
struct KeyEvent {
    KeyEventType type = KeyEventType::keyDown;
    quint16 keyCode = 0;
    quint64 modifierFlags = 0;
    bool isRepeat = false;
    // When the key went down or up, in milliseconds on the event source's own clock (the X server's time):
    // only differences between events of one source mean anything. 0 when the source gives none.
    quint64 time = 0;

    bool operator==(const KeyEvent&) const = default;
};

// The mask bit an event of `type` matches.
constexpr quint64 eventMaskFor(KeyEventType type) {
    switch (type) {
    case KeyEventType::keyDown:
        return EventMask::KeyDown;
    case KeyEventType::keyUp:
        return EventMask::KeyUp;
    case KeyEventType::flagsChanged:
        return EventMask::FlagsChanged;
    }
    return 0;
}

} // namespace pelio::platform
