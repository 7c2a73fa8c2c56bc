#pragma once

#include "platform/EventMonitors.h"
#include "platform/GlobalHotKeys.h"
#include "system/IHotkeyService.h"

#include <QLoggingCategory>
#include <QObject>

#include <memory>
#include <optional>

Q_DECLARE_LOGGING_CATEGORY(lcHotkeyService)

namespace pelio {

// Turns the chosen hotkey into activate (down) and deactivate (up) callbacks wherever the focus is.
// Fn is watched through modifier-change monitors; modifier + Space is a system-wide hot key, with local
// monitors for the key events that reach this application's own windows. The two "is active" flags make
// both callbacks run once per press and once per release, however many of those sources report it. Another
// key going down while Fn is held ends the press at once as part of a shortcut (Fn's stand-in is an
// ordinary modifier too). The callbacks receive the key events' own times.
class HotkeyService final : public QObject, public IHotkeyService {
    Q_OBJECT
public:
    HotkeyService(platform::GlobalHotKeys& hotKeys, platform::EventMonitors& monitors,
                  QObject* parent = nullptr);
    ~HotkeyService() override;

    bool registerHotkey(HotkeyMode mode, Callback onActivate, Callback onDeactivate) override;
    void unregisterHotkey() override;
    Callback onActivate() const override { return m_onActivate; }
    Callback onDeactivate() const override { return m_onDeactivate; }

    HotkeyMode currentMode() const { return m_currentMode; }
    bool fnIsActive() const { return m_fnIsActive; }
    bool modifierSpaceIsActive() const { return m_modifierSpaceIsActive; }

    // The modifier flag of a Space mode (0 for fn).
    static quint64 modifierFlag(HotkeyMode mode);

private:
    bool setupFnMonitor();
    void handleFnEvent(const platform::KeyEvent& event);
    void installModifierSpaceLocalMonitors(HotkeyMode mode);
    void removeModifierSpaceLocalMonitors();
    void activateModifierSpace(quint64 time);
    void deactivateModifierSpace(quint64 time);
    void removeMonitor(std::optional<platform::EventMonitors::Token>& token);

    platform::GlobalHotKeys& m_hotKeys;
    platform::EventMonitors& m_monitors;

    std::unique_ptr<platform::HotKeyRegistration> m_hotKey;
    Callback m_onActivate;
    Callback m_onDeactivate;
    std::optional<platform::EventMonitors::Token> m_fnGlobalMonitor;
    std::optional<platform::EventMonitors::Token> m_fnLocalMonitor;
    bool m_fnIsActive = false;
    bool m_fnPartOfShortcut = false; // another key went down while Fn was held; its release is not reported
    std::optional<platform::EventMonitors::Token> m_modifierSpaceLocalKeyDownMonitor;
    std::optional<platform::EventMonitors::Token> m_modifierSpaceLocalKeyUpMonitor;
    std::optional<platform::EventMonitors::Token> m_modifierSpaceLocalFlagsMonitor;
    bool m_modifierSpaceIsActive = false;
    HotkeyMode m_currentMode = HotkeyMode::fn;
};

} // namespace pelio
