#include "X11GlobalHotKeys.h"

#include "X11Connection.h"
#include "X11Keys.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <vector>

namespace pelio::platform {

namespace {

class X11HotKey final : public HotKeyRegistration {
public:
    X11HotKey(X11Connection& connection, unsigned int keycode, unsigned int modifiers,
              std::vector<unsigned int> grabs, GlobalHotKeys::Handler onDown, GlobalHotKeys::Handler onUp)
        : m_connection(connection), m_keycode(keycode), m_modifiers(modifiers), m_grabs(std::move(grabs)),
          m_onDown(std::move(onDown)), m_onUp(std::move(onUp)) {
        m_listener = m_connection.addListener([this](XEvent& event) { handle(event); });
    }
    ~X11HotKey() override {
        m_connection.removeListener(m_listener);
        if (m_down)
            m_connection.releaseRawKeyboardEvents();
        for (unsigned int mask : m_grabs)
            XUngrabKey(m_connection.display(), static_cast<int>(m_keycode), mask, m_connection.rootWindow());
        m_connection.sync();
    }

private:
    void handle(XEvent& event) {
        if (event.type == GenericEvent) {
            handleRaw(event);
            return;
        }
        if ((event.type != KeyPress && event.type != KeyRelease) || event.xkey.keycode != m_keycode)
            return;
        if (event.type == KeyPress) {
            // Only the grabbed combination arrives here while the grab is passive; once it is active the
            // key's own repeats and release follow whatever the modifiers do.
            if ((event.xkey.state & m_modifiers) != m_modifiers)
                return;
            if (m_down)
                return; // auto-repeat
            m_down = true;
            // The grab can be given up while the key is held (a synthetic stroke for the focused window);
            // the release then goes to that window, and only the raw events still tell it.
            m_connection.retainRawKeyboardEvents();
            if (m_onDown)
                m_onDown(event.xkey.time);
        } else {
            up(event.xkey.time);
        }
    }

    void handleRaw(XEvent& event) {
        if (!m_down || event.xcookie.extension != m_connection.xinputOpcode() || !event.xcookie.data ||
            event.xcookie.evtype != XI_RawKeyRelease)
            return;
        const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
        if (static_cast<unsigned int>(raw->detail) == m_keycode && !m_connection.isOwnInput(raw->serial))
            up(raw->time);
    }

    // The raw release and the grabbed one carry the same time; whichever comes first counts.
    void up(quint64 time) {
        if (!m_down)
            return;
        m_down = false;
        m_connection.releaseRawKeyboardEvents();
        if (m_onUp)
            m_onUp(time);
    }

    X11Connection& m_connection;
    unsigned int m_keycode;
    unsigned int m_modifiers;
    std::vector<unsigned int> m_grabs;
    GlobalHotKeys::Handler m_onDown;
    GlobalHotKeys::Handler m_onUp;
    int m_listener = 0;
    bool m_down = false;
};

// Whether another client holds the key with one of `masks` through XInput2. Core and XInput2 passive grabs
// do not see each other (a core grab succeeds where another client grabbed through XInput2, and both then
// claim the key), so the combination is also grabbed through XInput2 for every device, which reports each
// modifier combination another client holds, and given back at once.
bool heldThroughXInput2(X11Connection& connection, unsigned int keycode,
                        const std::vector<unsigned int>& masks) {
    if (connection.xinputOpcode() < 0)
        return false;
    Display* display = connection.display();
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_KeyPress);
    XISetMask(bits, XI_KeyRelease);
    XIEventMask eventMask{XIAllDevices, static_cast<int>(sizeof(bits)), bits};
    std::vector<XIGrabModifiers> all;
    for (unsigned int mask : masks)
        all.push_back(XIGrabModifiers{static_cast<int>(mask), 0});
    // The reply overwrites the list with the combinations that failed.
    std::vector<XIGrabModifiers> failures = all;
    int failed = 0;
    const bool refused = connection.requestFails([&] {
        failed = XIGrabKeycode(display, XIAllDevices, static_cast<int>(keycode), connection.rootWindow(),
                               XIGrabModeAsync, XIGrabModeAsync, False, &eventMask,
                               static_cast<int>(failures.size()), failures.data());
    });
    if (refused)
        return false; // the server takes no such grab: nothing to learn from it
    XIUngrabKeycode(display, XIAllDevices, static_cast<int>(keycode), connection.rootWindow(),
                    static_cast<int>(all.size()), all.data());
    connection.sync();
    return failed > 0;
}

} // namespace

unsigned int X11GlobalHotKeys::modifierMaskHolding(X11Connection& connection, unsigned long keysym) {
    Display* display = connection.display();
    const ::KeyCode wanted = XKeysymToKeycode(display, keysym);
    if (wanted == 0)
        return 0;
    XModifierKeymap* map = XGetModifierMapping(display);
    unsigned int mask = 0;
    for (int modifier = 0; modifier < 8 && !mask; ++modifier) {
        for (int k = 0; k < map->max_keypermod; ++k) {
            if (map->modifiermap[modifier * map->max_keypermod + k] == wanted) {
                mask = 1u << modifier;
                break;
            }
        }
    }
    XFreeModifiermap(map);
    return mask;
}

std::unique_ptr<HotKeyRegistration> X11GlobalHotKeys::registerHotKey(quint16 keyCode, quint64 modifierFlag,
                                                                     Handler onKeyDown, Handler onKeyUp) {
    if (!m_connection)
        return nullptr;
    Display* display = m_connection->display();
    const unsigned long keysym = x11keys::keysymForKeyCode(keyCode);
    const unsigned int keycode = keysym ? XKeysymToKeycode(display, keysym) : 0;
    if (keycode == 0)
        return nullptr;

    unsigned int modifiers = 0;
    if (modifierFlag == ModifierFlag::Control) {
        modifiers = ControlMask;
    } else if (modifierFlag == ModifierFlag::Option) {
        modifiers = modifierMaskHolding(*m_connection, XK_Alt_L);
        if (!modifiers)
            modifiers = Mod1Mask;
    } else if (modifierFlag == ModifierFlag::Command) {
        modifiers = modifierMaskHolding(*m_connection, XK_Super_L);
        if (!modifiers)
            modifiers = Mod4Mask;
    } else if (modifierFlag == ModifierFlag::Shift) {
        modifiers = ShiftMask;
    } else {
        return nullptr;
    }

    std::vector<unsigned int> locks{LockMask};
    for (unsigned long lockKey :
         {static_cast<unsigned long>(XK_Num_Lock), static_cast<unsigned long>(XK_Scroll_Lock)}) {
        const unsigned int mask = modifierMaskHolding(*m_connection, lockKey);
        if (mask && mask != modifiers)
            locks.push_back(mask);
    }
    std::vector<unsigned int> grabs;
    for (unsigned int subset = 0; subset < (1u << locks.size()); ++subset) {
        unsigned int mask = modifiers;
        for (std::size_t i = 0; i < locks.size(); ++i) {
            if (subset & (1u << i))
                mask |= locks[i];
        }
        grabs.push_back(mask);
    }

    std::vector<unsigned int> done;
    const bool failed = heldThroughXInput2(*m_connection, keycode, grabs) || m_connection->requestFails([&] {
        for (unsigned int mask : grabs) {
            XGrabKey(display, static_cast<int>(keycode), mask, m_connection->rootWindow(), False,
                     GrabModeAsync, GrabModeAsync);
            done.push_back(mask);
        }
    });
    if (failed) {
        // Another client holds the combination (by either kind of grab): give back whatever was granted.
        for (unsigned int mask : done)
            XUngrabKey(display, static_cast<int>(keycode), mask, m_connection->rootWindow());
        m_connection->sync();
        return nullptr;
    }
    return std::make_unique<X11HotKey>(*m_connection, keycode, modifiers, std::move(grabs),
                                       std::move(onKeyDown), std::move(onKeyUp));
}

} // namespace pelio::platform
