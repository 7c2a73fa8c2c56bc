#include "X11GlobalHotKeys.h"

#include "X11Connection.h"
#include "X11Keys.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <vector>

namespace pelio::platform {

namespace {

class X11HotKey final : public HotKeyRegistration {
public:
    X11HotKey(X11Connection& connection, unsigned int keycode, unsigned int modifiers, std::vector<unsigned int> grabs,
              GlobalHotKeys::Handler onDown, GlobalHotKeys::Handler onUp)
        : m_connection(connection), m_keycode(keycode), m_modifiers(modifiers), m_grabs(std::move(grabs)),
          m_onDown(std::move(onDown)), m_onUp(std::move(onUp)) {
        m_listener = m_connection.addListener([this](XEvent& event) { handle(event); });
    }
    ~X11HotKey() override {
        m_connection.removeListener(m_listener);
        for (unsigned int mask : m_grabs)
            XUngrabKey(m_connection.display(), static_cast<int>(m_keycode), mask, m_connection.rootWindow());
        m_connection.sync();
    }

private:
    void handle(XEvent& event) {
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
            if (m_onDown)
                m_onDown();
        } else {
            if (!m_down)
                return;
            m_down = false;
            if (m_onUp)
                m_onUp();
        }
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
    for (unsigned long lockKey : {static_cast<unsigned long>(XK_Num_Lock), static_cast<unsigned long>(XK_Scroll_Lock)}) {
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
    const bool failed = m_connection->requestFails([&] {
        for (unsigned int mask : grabs) {
            XGrabKey(display, static_cast<int>(keycode), mask, m_connection->rootWindow(), False, GrabModeAsync,
                     GrabModeAsync);
            done.push_back(mask);
        }
    });
    if (failed) {
        // Another client holds the combination: give back whatever was granted.
        for (unsigned int mask : done)
            XUngrabKey(display, static_cast<int>(keycode), mask, m_connection->rootWindow());
        m_connection->sync();
        return nullptr;
    }
    return std::make_unique<X11HotKey>(*m_connection, keycode, modifiers, std::move(grabs), std::move(onKeyDown),
                                       std::move(onKeyUp));
}

} // namespace pelio::platform
