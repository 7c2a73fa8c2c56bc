/*
 * Turns the configured shortcut into activate and deactivate callbacks, either for holding Fn
 * alone or for holding a modifier with Space. Fn is watched through flags-changed and key-down
 * event monitors. Modifier plus Space is a registered global hot key, backed by local monitors
 * that catch the same keys while this application has focus. m_fnIsActive and
 * m_modifierSpaceIsActive turn repeated presses and releases into no-ops, so each activation is
 * followed by at most one deactivation. registerHotkey first tears down the previous registration,
 * and every callback reaches the service through a guarded pointer.
 */
#include "HotkeyService.h"

#include <QPointer>

#include <utility>

Q_LOGGING_CATEGORY(lcHotkeyService, "HotkeyService", QtInfoMsg)

namespace pelio {

using namespace platform;

namespace {
// The modifier bits compared when Space goes down: Shift, Control, Option, Command and Function (not Caps
// Lock).
constexpr quint64 comparedModifiers = 0x9e0000;
// Monitors report a token of 0 when they could not be installed.
std::optional<EventMonitors::Token> tokenOrNothing(EventMonitors::Token token) {
    // A failed install leaves the optional empty, so removeMonitor is never given a token of 0.
    return token != 0 ? std::optional(token) : std::nullopt;
}
} // namespace

HotkeyService::HotkeyService(GlobalHotKeys& hotKeys, EventMonitors& monitors, QObject* parent)
    : QObject(parent), m_hotKeys(hotKeys), m_monitors(monitors) {}

HotkeyService::~HotkeyService() {
    // Tears down the same things as unregisterHotkey, but without logging or resetting the active
    // flags.
    m_hotKey.reset();
    removeMonitor(m_fnGlobalMonitor);
    removeMonitor(m_fnLocalMonitor);
    removeModifierSpaceLocalMonitors();
}

// Fn has no modifier bit to require, so it maps to 0; the final return covers values outside the
// enum.
quint64 HotkeyService::modifierFlag(HotkeyMode mode) {
    switch (mode) {
    case HotkeyMode::fn:
        return 0;
    case HotkeyMode::optionSpace:
        return ModifierFlag::Option;
    case HotkeyMode::controlSpace:
        return ModifierFlag::Control;
    case HotkeyMode::commandSpace:
        return ModifierFlag::Command;
    }
    return 0;
}

// The callbacks and mode are stored before anything is installed, so the first event already
// reaches the new callbacks. For Fn, returns whether at least one monitor was installed; for the
// other modes, whether the global hot key registered, regardless of the local monitors.
bool HotkeyService::registerHotkey(HotkeyMode mode, Callback onActivate, Callback onDeactivate) {
    qCInfo(lcHotkeyService, "register called with mode=%s", qUtf8Printable(rawValue(mode)));
    unregisterHotkey();
    m_onActivate = std::move(onActivate);
    m_onDeactivate = std::move(onDeactivate);
    m_currentMode = mode;

    if (mode == HotkeyMode::fn)
        return setupFnMonitor();

    QPointer<HotkeyService> self(this);
    m_hotKey = m_hotKeys.registerHotKey(
        KeyCode::Space, modifierFlag(mode),
        [self](quint64 time) {
            if (self)
                self->activateModifierSpace(time);
        },
        [self](quint64 time) {
            if (self)
                self->deactivateModifierSpace(time);
        });
    installModifierSpaceLocalMonitors(mode);
    return m_hotKey != nullptr;
}

void HotkeyService::unregisterHotkey() {
    qCInfo(lcHotkeyService, "unregister called (currentMode=%s)", qUtf8Printable(rawValue(m_currentMode)));
    m_hotKey.reset();
    removeMonitor(m_fnGlobalMonitor);
    removeMonitor(m_fnLocalMonitor);
    // The active flags are cleared without calling onDeactivate, so a press still held during
    // re-registration ends silently.
    m_fnIsActive = false;
    m_fnPartOfShortcut = false;
    removeModifierSpaceLocalMonitors();
    m_modifierSpaceIsActive = false;
}

void HotkeyService::removeMonitor(std::optional<EventMonitors::Token>& token) {
    if (token)
        m_monitors.removeMonitor(*token);
    token.reset();
}

bool HotkeyService::setupFnMonitor() {
    // Monitors that are already installed count as success, so a second call installs nothing new.
    if (m_fnGlobalMonitor || m_fnLocalMonitor)
        return true;
    qCInfo(lcHotkeyService, "setupFnMonitor: installing NSEvent flagsChanged monitors for .function");
    // Key-downs too: another key going down while Fn is held makes the press part of a shortcut.
    constexpr quint64 mask = EventMask::FlagsChanged | EventMask::KeyDown;
    QPointer<HotkeyService> self(this);
    m_fnGlobalMonitor = tokenOrNothing(m_monitors.addGlobalMonitor(mask, [self](const KeyEvent& event) {
        if (self)
            self->handleFnEvent(event);
    }));
    m_fnLocalMonitor = tokenOrNothing(
        m_monitors.addLocalMonitor(mask, [self](const KeyEvent& event) -> std::optional<KeyEvent> {
            if (self)
                self->handleFnEvent(event);
            // Every event is passed on unchanged, so watching Fn never swallows keys inside this
            // application.
            return event;
        }));
    return m_fnGlobalMonitor || m_fnLocalMonitor;
}

void HotkeyService::handleFnEvent(const KeyEvent& event) {
    if (event.type == KeyEventType::keyDown) {
        // The Fn substitute is also an ordinary Control key: a key struck while it is held (Control + C)
        // makes the press a shortcut, so it must not start or keep a recording. Reported at once, with that
        // key's time; the release of Fn that follows is then not reported again.
        if (!m_fnIsActive || m_fnPartOfShortcut)
            return;
        qCInfo(lcHotkeyService, "Fn held with another key → part of a shortcut, deactivating");
        m_fnPartOfShortcut = true;
        if (m_onDeactivate)
            m_onDeactivate(HotkeyEvent{event.time, true});
        return;
    }
    if (event.type != KeyEventType::flagsChanged)
        return;
    // The flag appearing while inactive is a press, and the flag vanishing while active is a
    // release; repeats of either are ignored. For example, Fn down, C down, Fn up gives
    // onActivate, then onDeactivate at C's time marked as a shortcut, and nothing on the release.
    if (event.modifierFlags & ModifierFlag::Function) {
        if (m_fnIsActive)
            return;
        qCInfo(lcHotkeyService, "Fn DOWN (flagsChanged) → activating");
        m_fnIsActive = true;
        m_fnPartOfShortcut = false;
        if (m_onActivate)
            m_onActivate(HotkeyEvent{event.time});
    } else {
        if (!m_fnIsActive)
            return;
        m_fnIsActive = false;
        // std::exchange clears the shortcut mark and tests its old value in one step, so the next
        // press starts clean.
        if (std::exchange(m_fnPartOfShortcut, false))
            return; // already reported when the other key went down
        qCInfo(lcHotkeyService, "Fn UP (flagsChanged) → deactivating");
        if (m_onDeactivate)
            m_onDeactivate(HotkeyEvent{event.time});
    }
}

// Installs three local monitors. A Space key-down whose compared modifiers equal exactly the
// mode's flag activates and is swallowed, and the Space key-up during an active press deactivates
// and is swallowed. Releasing the mode's modifier while active deactivates, but that event is
// passed on. For example, in Option-Space mode, Option-Shift-Space does not match, because Shift
// is one of the compared bits.
void HotkeyService::installModifierSpaceLocalMonitors(HotkeyMode mode) {
    removeModifierSpaceLocalMonitors();
    const quint64 flag = modifierFlag(mode);
    QPointer<HotkeyService> self(this);
    m_modifierSpaceLocalKeyDownMonitor = tokenOrNothing(m_monitors.addLocalMonitor(
        EventMask::KeyDown, [self, flag](const KeyEvent& event) -> std::optional<KeyEvent> {
            if (!self)
                return event;
            if (event.keyCode == KeyCode::Space && (event.modifierFlags & comparedModifiers) == flag) {
                self->activateModifierSpace(event.time);
                return std::nullopt;
            }
            return event;
        }));
    m_modifierSpaceLocalKeyUpMonitor = tokenOrNothing(m_monitors.addLocalMonitor(
        EventMask::KeyUp, [self](const KeyEvent& event) -> std::optional<KeyEvent> {
            HotkeyService* service = self.data();
            // The key-up is swallowed only while a press is active, so a stray Space release still
            // reaches the application.
            if (service && service->m_modifierSpaceIsActive && event.keyCode == KeyCode::Space) {
                service->deactivateModifierSpace(event.time);
                return std::nullopt;
            }
            return event;
        }));
    m_modifierSpaceLocalFlagsMonitor = tokenOrNothing(m_monitors.addLocalMonitor(
        EventMask::FlagsChanged, [self, flag](const KeyEvent& event) -> std::optional<KeyEvent> {
            HotkeyService* service = self.data();
            if (service && service->m_modifierSpaceIsActive && !(event.modifierFlags & flag))
                service->deactivateModifierSpace(event.time);
            return event;
        }));
}

void HotkeyService::removeModifierSpaceLocalMonitors() {
    removeMonitor(m_modifierSpaceLocalKeyDownMonitor);
    removeMonitor(m_modifierSpaceLocalKeyUpMonitor);
    removeMonitor(m_modifierSpaceLocalFlagsMonitor);
}

void HotkeyService::activateModifierSpace(quint64 time) {
    // When the global hot key and a local monitor both report the same press, only the first one
    // activates.
    if (m_modifierSpaceIsActive)
        return;
    m_modifierSpaceIsActive = true;
    qCInfo(lcHotkeyService, "Modifier+Space DOWN → activating (mode=%s)",
           qUtf8Printable(rawValue(m_currentMode)));
    if (m_onActivate)
        m_onActivate(HotkeyEvent{time});
}

void HotkeyService::deactivateModifierSpace(quint64 time) {
    // Likewise, a release reported by both the key-up and the flags monitor deactivates only once.
    if (!m_modifierSpaceIsActive)
        return;
    m_modifierSpaceIsActive = false;
    qCInfo(lcHotkeyService, "Modifier+Space UP → deactivating (mode=%s)",
           qUtf8Printable(rawValue(m_currentMode)));
    if (m_onDeactivate)
        m_onDeactivate(HotkeyEvent{time});
}

} // namespace pelio
