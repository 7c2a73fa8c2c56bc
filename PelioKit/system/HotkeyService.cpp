#include "HotkeyService.h"

#include <QPointer>

Q_LOGGING_CATEGORY(lcHotkeyService, "HotkeyService", QtInfoMsg)

namespace pelio {

using namespace platform;

namespace {
// The modifier bits compared when Space goes down: Shift, Control, Option, Command and Function (not Caps Lock).
constexpr quint64 comparedModifiers = 0x9e0000;
// Monitors report a token of 0 when they could not be installed.
std::optional<EventMonitors::Token> tokenOrNothing(EventMonitors::Token token) {
    return token != 0 ? std::optional(token) : std::nullopt;
}
} // namespace

HotkeyService::HotkeyService(GlobalHotKeys& hotKeys, EventMonitors& monitors, QObject* parent)
    : QObject(parent), m_hotKeys(hotKeys), m_monitors(monitors) {}

HotkeyService::~HotkeyService() {
    m_hotKey.reset();
    removeMonitor(m_fnGlobalMonitor);
    removeMonitor(m_fnLocalMonitor);
    removeModifierSpaceLocalMonitors();
}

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
        [self] {
            if (self)
                self->activateModifierSpace();
        },
        [self] {
            if (self)
                self->deactivateModifierSpace();
        });
    installModifierSpaceLocalMonitors(mode);
    return m_hotKey != nullptr;
}

void HotkeyService::unregisterHotkey() {
    qCInfo(lcHotkeyService, "unregister called (currentMode=%s)", qUtf8Printable(rawValue(m_currentMode)));
    m_hotKey.reset();
    removeMonitor(m_fnGlobalMonitor);
    removeMonitor(m_fnLocalMonitor);
    m_fnIsActive = false;
    removeModifierSpaceLocalMonitors();
    m_modifierSpaceIsActive = false;
}

void HotkeyService::removeMonitor(std::optional<EventMonitors::Token>& token) {
    if (token)
        m_monitors.removeMonitor(*token);
    token.reset();
}

bool HotkeyService::setupFnMonitor() {
    if (m_fnGlobalMonitor || m_fnLocalMonitor)
        return true;
    qCInfo(lcHotkeyService, "setupFnMonitor: installing NSEvent flagsChanged monitors for .function");
    QPointer<HotkeyService> self(this);
    m_fnGlobalMonitor = tokenOrNothing(m_monitors.addGlobalMonitor(EventMask::FlagsChanged, [self](const KeyEvent& event) {
        if (self)
            self->handleFnEvent(event);
    }));
    m_fnLocalMonitor = tokenOrNothing(
        m_monitors.addLocalMonitor(EventMask::FlagsChanged, [self](const KeyEvent& event) -> std::optional<KeyEvent> {
            if (self)
                self->handleFnEvent(event);
            return event;
        }));
    return m_fnGlobalMonitor || m_fnLocalMonitor;
}

void HotkeyService::handleFnEvent(const KeyEvent& event) {
    if (event.modifierFlags & ModifierFlag::Function) {
        if (m_fnIsActive)
            return;
        qCInfo(lcHotkeyService, "Fn DOWN (flagsChanged) → activating");
        m_fnIsActive = true;
        if (m_onActivate)
            m_onActivate();
    } else {
        if (!m_fnIsActive)
            return;
        qCInfo(lcHotkeyService, "Fn UP (flagsChanged) → deactivating");
        m_fnIsActive = false;
        if (m_onDeactivate)
            m_onDeactivate();
    }
}

void HotkeyService::installModifierSpaceLocalMonitors(HotkeyMode mode) {
    removeModifierSpaceLocalMonitors();
    const quint64 flag = modifierFlag(mode);
    QPointer<HotkeyService> self(this);
    m_modifierSpaceLocalKeyDownMonitor = tokenOrNothing(
        m_monitors.addLocalMonitor(EventMask::KeyDown, [self, flag](const KeyEvent& event) -> std::optional<KeyEvent> {
            if (!self)
                return event;
            if (event.keyCode == KeyCode::Space && (event.modifierFlags & comparedModifiers) == flag) {
                self->activateModifierSpace();
                return std::nullopt;
            }
            return event;
        }));
    m_modifierSpaceLocalKeyUpMonitor = tokenOrNothing(
        m_monitors.addLocalMonitor(EventMask::KeyUp, [self](const KeyEvent& event) -> std::optional<KeyEvent> {
            HotkeyService* service = self.data();
            if (service && service->m_modifierSpaceIsActive && event.keyCode == KeyCode::Space) {
                service->deactivateModifierSpace();
                return std::nullopt;
            }
            return event;
        }));
    m_modifierSpaceLocalFlagsMonitor = tokenOrNothing(
        m_monitors.addLocalMonitor(EventMask::FlagsChanged, [self, flag](const KeyEvent& event) -> std::optional<KeyEvent> {
            HotkeyService* service = self.data();
            if (service && service->m_modifierSpaceIsActive && !(event.modifierFlags & flag))
                service->deactivateModifierSpace();
            return event;
        }));
}

void HotkeyService::removeModifierSpaceLocalMonitors() {
    removeMonitor(m_modifierSpaceLocalKeyDownMonitor);
    removeMonitor(m_modifierSpaceLocalKeyUpMonitor);
    removeMonitor(m_modifierSpaceLocalFlagsMonitor);
}

void HotkeyService::activateModifierSpace() {
    if (m_modifierSpaceIsActive)
        return;
    m_modifierSpaceIsActive = true;
    qCInfo(lcHotkeyService, "Modifier+Space DOWN → activating (mode=%s)", qUtf8Printable(rawValue(m_currentMode)));
    if (m_onActivate)
        m_onActivate();
}

void HotkeyService::deactivateModifierSpace() {
    if (!m_modifierSpaceIsActive)
        return;
    m_modifierSpaceIsActive = false;
    qCInfo(lcHotkeyService, "Modifier+Space UP → deactivating (mode=%s)", qUtf8Printable(rawValue(m_currentMode)));
    if (m_onDeactivate)
        m_onDeactivate();
}

} // namespace pelio
