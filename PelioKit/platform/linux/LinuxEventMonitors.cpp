#include "LinuxEventMonitors.h"

#include "X11Connection.h"
#include "X11Keys.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QWindow>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
// Xlib names its core event types like Qt's.
#undef KeyPress
#undef KeyRelease

namespace pelio::platform {

LinuxEventMonitors::LinuxEventMonitors(X11Connection* connection, QObject* parent)
    : QObject(parent), m_connection(connection) {
    if (m_connection) {
        m_listener = m_connection->addListener([this](XEvent& event) {
            if (event.type != GenericEvent || event.xcookie.extension != m_connection->xinputOpcode() ||
                !event.xcookie.data)
                return;
            if (event.xcookie.evtype != XI_RawKeyPress && event.xcookie.evtype != XI_RawKeyRelease)
                return;
            const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
            if (m_connection->isOwnInput(raw->serial))
                return; // a stroke this process synthesised is not the user's typing
            handleRawKey(static_cast<unsigned int>(raw->detail), event.xcookie.evtype == XI_RawKeyPress, raw->time);
        });
    }
    if (auto* app = QCoreApplication::instance())
        app->installEventFilter(this);
}

LinuxEventMonitors::~LinuxEventMonitors() {
    if (m_connection)
        m_connection->removeListener(m_listener);
    m_globals.clear();
    updateRawSelection();
}

EventMonitors::Token LinuxEventMonitors::addGlobalMonitor(quint64 mask, GlobalHandler handler) {
    const Token token = m_next++;
    m_globals[token] = {mask, std::move(handler)};
    updateRawSelection();
    return token;
}

EventMonitors::Token LinuxEventMonitors::addLocalMonitor(quint64 mask, LocalHandler handler) {
    const Token token = m_next++;
    m_locals[token] = {mask, std::move(handler)};
    return token;
}

void LinuxEventMonitors::removeMonitor(Token token) {
    m_globals.erase(token);
    m_locals.erase(token);
    updateRawSelection();
}

// Raw events are asked for only while a global monitor exists.
void LinuxEventMonitors::updateRawSelection() {
    if (!m_connection)
        return;
    const bool wanted = !m_globals.empty();
    if (wanted == m_rawSelected)
        return;
    m_rawSelected = wanted;
    if (wanted) {
        m_connection->retainRawKeyboardEvents();
    } else {
        m_connection->releaseRawKeyboardEvents();
        m_pressed.clear();
    }
}

quint64 LinuxEventMonitors::heldFlags() const {
    quint64 flags = 0;
    for (unsigned int keycode : m_pressed)
        flags |= x11keys::modifierFlagForKeysym(
            XkbKeycodeToKeysym(m_connection->display(), static_cast<::KeyCode>(keycode), 0, 0));
    return flags;
}

void LinuxEventMonitors::handleRawKey(unsigned int keycode, bool press, quint64 time) {
    const bool wasDown = m_pressed.count(keycode) > 0;
    if (!press && !wasDown)
        return; // the second copy of a release
    if (press)
        m_pressed.insert(keycode);
    else
        m_pressed.erase(keycode);

    const unsigned long keysym = XkbKeycodeToKeysym(m_connection->display(), static_cast<::KeyCode>(keycode), 0, 0);
    KeyEvent event;
    event.time = time;
    event.modifierFlags = heldFlags();
    if (x11keys::modifierFlagForKeysym(keysym)) {
        if (press && wasDown)
            return; // a held modifier changes no flags
        event.type = KeyEventType::flagsChanged;
    } else {
        event.type = press ? KeyEventType::keyDown : KeyEventType::keyUp;
        event.keyCode = x11keys::keyCodeForKeysym(keysym);
        event.isRepeat = press && wasDown;
    }

    // Keys typed into this application's own windows belong to the local monitors.
    if (QGuiApplication::focusWindow())
        return;
    auto globals = m_globals;
    for (auto& [token, monitor] : globals) {
        if (m_globals.count(token) && (monitor.first & eventMaskFor(event.type)))
            monitor.second(event);
    }
}

std::optional<KeyEvent> LinuxEventMonitors::translate(const QKeyEvent& event, bool functionSubstituteDown) {
    quint64 flags = 0;
    const Qt::KeyboardModifiers modifiers = event.modifiers();
    if (modifiers & Qt::ShiftModifier)
        flags |= ModifierFlag::Shift;
    if (modifiers & Qt::ControlModifier)
        flags |= ModifierFlag::Control;
    if (modifiers & Qt::AltModifier)
        flags |= ModifierFlag::Option;
    if (modifiers & Qt::MetaModifier)
        flags |= ModifierFlag::Command;

    const bool press = event.type() == QEvent::KeyPress;
    quint64 keyFlag = 0;
    switch (event.key()) {
    case Qt::Key_Shift:
        keyFlag = ModifierFlag::Shift;
        break;
    case Qt::Key_Control:
        keyFlag = event.nativeVirtualKey() == x11keys::functionSubstituteKeysym
                      ? ModifierFlag::Control | ModifierFlag::Function
                      : ModifierFlag::Control;
        break;
    case Qt::Key_Alt:
    case Qt::Key_Meta:
        keyFlag = ModifierFlag::Option;
        break;
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
        keyFlag = ModifierFlag::Command;
        break;
    default:
        break;
    }
    if (functionSubstituteDown)
        flags |= ModifierFlag::Function;

    KeyEvent out;
    out.time = event.timestamp(); // the X server's time of the event, as the xcb platform passes it on
    if (keyFlag) {
        // Qt reports the state around the key inconsistently across platforms; the key itself decides.
        out.type = KeyEventType::flagsChanged;
        if (press) {
            flags |= keyFlag;
        } else {
            flags &= ~keyFlag;
            // Releasing the Fn substitute leaves Control only when the other Control key is held.
            if (keyFlag & ModifierFlag::Function)
                flags &= ~ModifierFlag::Function;
        }
        out.modifierFlags = flags;
        return out;
    }
    if (event.key() == 0 || event.key() == Qt::Key_unknown)
        return std::nullopt;
    out.type = press ? KeyEventType::keyDown : KeyEventType::keyUp;
    out.modifierFlags = flags;
    out.isRepeat = event.isAutoRepeat();
    switch (event.key()) {
    case Qt::Key_Space:
        out.keyCode = KeyCode::Space;
        break;
    case Qt::Key_Escape:
        out.keyCode = KeyCode::Escape;
        break;
    case Qt::Key_C:
        out.keyCode = KeyCode::C;
        break;
    case Qt::Key_V:
        out.keyCode = KeyCode::V;
        break;
    default:
        out.keyCode = x11keys::otherKey;
        break;
    }
    return out;
}

bool LinuxEventMonitors::eventFilter(QObject* watched, QEvent* event) {
    if ((event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) || m_locals.empty() ||
        !qobject_cast<QWindow*>(watched))
        return QObject::eventFilter(watched, event);
    const auto* keyEvent = static_cast<QKeyEvent*>(event);
    std::optional<KeyEvent> current = translate(*keyEvent, m_localFunctionDown);
    if (keyEvent->key() == Qt::Key_Control && keyEvent->nativeVirtualKey() == x11keys::functionSubstituteKeysym)
        m_localFunctionDown = event->type() == QEvent::KeyPress;
    if (!current)
        return QObject::eventFilter(watched, event);
    auto locals = m_locals;
    for (auto& [token, monitor] : locals) {
        if (current && m_locals.count(token) && (monitor.first & eventMaskFor(current->type)))
            current = monitor.second(*current);
    }
    // A monitor may change an event only by swallowing it: Qt key events are delivered as they came.
    return !current || QObject::eventFilter(watched, event);
}

} // namespace pelio::platform
