/*
 * Holds the application's observable state: persisted preferences loaded from QSettings at
 * construction and written back by their setters, plus session-only values such as the current
 * voice mode, transcript and audio level, which are never stored. Every setter goes through assign
 * with its change signal. Hotkey changes reset the registration state until the controller reports
 * back through recordHotkeyRegistration. Dock visibility goes through the optional presence
 * object, and the flow-mode default is applied only until the user has set flow mode themselves.
 */
#include "AppState.h"

#include "platform/ApplicationPresence.h"

using namespace Qt::StringLiterals;

namespace pelio {

AppState::AppState(QSettings& store, platform::ApplicationPresence* presence, QObject* parent)
    : QObject(parent), m_store(store), m_presence(presence) {
    // The stored tab is compared as text; anything other than "help" or "settings", including a
    // missing key, opens the dashboard.
    m_selectedSidebarTab = m_store.value(selectedSidebarTabKey).toString() == u"help"_s ? SidebarTab::help
                           : m_store.value(selectedSidebarTabKey).toString() == u"settings"_s
                               ? SidebarTab::settings
                               : SidebarTab::dashboard;
    // An unknown stored language falls back to automatic, just as a missing one does.
    m_outputLanguage =
        outputLanguageFromRaw(m_store.value(outputLanguageKey, u"auto"_s).toString()).value_or(OutputLanguage::automatic);
    // The session language starts from the saved preference; Shift changes only the session copy,
    // which is never stored.
    m_sessionOutputLanguage = m_outputLanguage;
    m_hotkeyMode = hotkeyModeFromRaw(m_store.value(hotkeyModeKey, u"fn"_s).toString()).value_or(HotkeyMode::fn);
    m_bubblePositionMode = m_store.value(bubblePositionModeKey).toString() == u"pointer"_s ? BubblePositionMode::pointer
                                                                                         : BubblePositionMode::bottom;
    m_onboardingCompleted = m_store.value(onboardingCompletedKey, false).toBool();
    // Presence of the key, not its value, decides whether the default applies.
    m_flowModeEnabled = m_store.contains(flowModeEnabledKey) ? m_store.value(flowModeEnabledKey).toBool() : false;
    // A missing key leaves the device unset, so the system default input is used rather than an
    // empty identifier.
    if (m_store.contains(preferredAudioInputUIDKey))
        m_preferredAudioInputUID = m_store.value(preferredAudioInputUIDKey).toString();
    m_showInDock = m_store.contains(showInDockKey) ? m_store.value(showInDockKey).toBool() : true;
}

void AppState::setSelectedSidebarTab(SidebarTab value) {
    assign(m_selectedSidebarTab, value, &AppState::selectedSidebarTabChanged);
    // The raw value is stored even when the tab did not change.
    m_store.setValue(selectedSidebarTabKey, rawValue(value));
}

void AppState::setCurrentMode(VoiceMode value) { assign(m_currentMode, value, &AppState::currentModeChanged); }

void AppState::setInteractionType(InteractionType value) {
    assign(m_interactionType, value, &AppState::interactionTypeChanged);
}

void AppState::setRealtimeTranscript(const QString& value) {
    assign(m_realtimeTranscript, value, &AppState::realtimeTranscriptChanged);
}

void AppState::setSelectedText(const QString& value) { assign(m_selectedText, value, &AppState::selectedTextChanged); }

void AppState::setErrorMessage(std::optional<QString> value) {
    assign(m_errorMessage, std::move(value), &AppState::errorMessageChanged);
}

void AppState::setInfoMessage(std::optional<QString> value) {
    assign(m_infoMessage, std::move(value), &AppState::infoMessageChanged);
}

void AppState::setInfoSuggestions(const QStringList& value) {
    assign(m_infoSuggestions, value, &AppState::infoSuggestionsChanged);
}

void AppState::setAudioLevel(float value) { assign(m_audioLevel, value, &AppState::audioLevelChanged); }

void AppState::setHasMicPermission(bool value) {
    assign(m_hasMicPermission, value, &AppState::hasMicPermissionChanged);
}

void AppState::setHasAccessibilityPermission(bool value) {
    assign(m_hasAccessibilityPermission, value, &AppState::hasAccessibilityPermissionChanged);
}

void AppState::setHotkeyMode(HotkeyMode value) {
    // The old mode is taken before assign so a real change can be told apart from choosing the
    // same mode again.
    const HotkeyMode previous = m_hotkeyMode;
    assign(m_hotkeyMode, value, &AppState::hotkeyModeChanged);
    m_store.setValue(hotkeyModeKey, rawValue(value));
    // Re-selecting the current mode keeps the existing registration result instead of showing it
    // as registering again.
    if (value != previous) {
        // The controller re-registers the hotkey and reports the outcome.
        setHotkeyRegistrationState(HotkeyRegistrationState::registering);
        setRegisteredHotkeyMode(std::nullopt);
        setHotkeyRegistrationError(std::nullopt);
    }
}

void AppState::setHotkeyRegistrationState(HotkeyRegistrationState value) {
    assign(m_hotkeyRegistrationState, value, &AppState::hotkeyRegistrationStateChanged);
}

void AppState::setRegisteredHotkeyMode(std::optional<HotkeyMode> value) {
    assign(m_registeredHotkeyMode, value, &AppState::registeredHotkeyModeChanged);
}

void AppState::setHotkeyRegistrationError(std::optional<QString> value) {
    assign(m_hotkeyRegistrationError, std::move(value), &AppState::hotkeyRegistrationErrorChanged);
}

void AppState::setLastDetectedHotkeyMode(std::optional<HotkeyMode> value) {
    assign(m_lastDetectedHotkeyMode, value, &AppState::lastDetectedHotkeyModeChanged);
}

void AppState::setLastDetectedHotkeyAt(std::optional<QDateTime> value) {
    assign(m_lastDetectedHotkeyAt, std::move(value), &AppState::lastDetectedHotkeyAtChanged);
}

void AppState::setShowInDock(bool value) {
    assign(m_showInDock, value, &AppState::showInDockChanged);
    m_store.setValue(showInDockKey, value);
    // The new dock choice takes effect at once, not only at the next start.
    applyDockVisibility();
}

void AppState::setFlowModeEnabled(bool value) {
    assign(m_flowModeEnabled, value, &AppState::flowModeEnabledChanged);
    m_store.setValue(flowModeEnabledKey, value);
    // Only a change the user makes marks flow mode as configured; applyFlowModeDefault sets the
    // guard flag so its own change does not count.
    if (!m_isUpdatingFlowModeProgrammatically)
        m_store.setValue(flowModeUserConfiguredKey, true);
}

void AppState::setOutputLanguage(OutputLanguage value) {
    assign(m_outputLanguage, value, &AppState::outputLanguageChanged);
    m_store.setValue(outputLanguageKey, rawValue(value));
}

void AppState::setBubblePositionMode(BubblePositionMode value) {
    assign(m_bubblePositionMode, value, &AppState::bubblePositionModeChanged);
    m_store.setValue(bubblePositionModeKey, rawValue(value));
}

// Not written to the store: the next start begins again from the saved output language.
void AppState::setSessionOutputLanguage(OutputLanguage value) {
    assign(m_sessionOutputLanguage, value, &AppState::sessionOutputLanguageChanged);
}

void AppState::setPreferredAudioInputUID(std::optional<QString> value) {
    assign(m_preferredAudioInputUID, std::move(value), &AppState::preferredAudioInputUIDChanged);
    // Choosing no device removes the key, so the next start sees no preference rather than an
    // empty string.
    if (m_preferredAudioInputUID)
        m_store.setValue(preferredAudioInputUIDKey, *m_preferredAudioInputUID);
    else
        m_store.remove(preferredAudioInputUIDKey);
}

void AppState::setActiveAudioInputName(std::optional<QString> value) {
    assign(m_activeAudioInputName, std::move(value), &AppState::activeAudioInputNameChanged);
}

void AppState::setOnboardingCompleted(bool value) {
    assign(m_onboardingCompleted, value, &AppState::onboardingCompletedChanged);
    m_store.setValue(onboardingCompletedKey, value);
}

void AppState::recordHotkeyRegistration(HotkeyMode mode, bool succeeded, std::optional<QString> error) {
    // A failed registration clears the registered mode, so the interface never shows a hotkey that
    // is not active.
    setRegisteredHotkeyMode(succeeded ? std::optional(mode) : std::nullopt);
    setHotkeyRegistrationState(succeeded ? HotkeyRegistrationState::registered : HotkeyRegistrationState::failed);
    setHotkeyRegistrationError(std::move(error));
}

void AppState::recordHotkeyDetection(HotkeyMode mode, QDateTime at) {
    setLastDetectedHotkeyMode(mode);
    setLastDetectedHotkeyAt(std::move(at));
}

// Without a presence object, as when none was given, the dock choice is only stored.
void AppState::applyDockVisibility() {
    if (!m_presence)
        return;
    if (m_showInDock) {
        m_presence->setActivationPolicy(platform::ActivationPolicy::regular);
        // Bringing the app forward after becoming a regular app keeps its window in front as the
        // dock icon appears.
        m_presence->activate();
    } else {
        m_presence->setActivationPolicy(platform::ActivationPolicy::accessory);
    }
}

void AppState::applyFlowModeDefault() {
    // Once the user has chosen either way, their choice is kept.
    if (m_store.value(flowModeUserConfiguredKey, false).toBool())
        return;
    if (m_flowModeEnabled)
        return;
    m_isUpdatingFlowModeProgrammatically = true;
    setFlowModeEnabled(true);
    m_isUpdatingFlowModeProgrammatically = false;
    // The explicit false records that flow mode was switched on by default, not by the user, so a
    // later user change still counts.
    m_store.setValue(flowModeUserConfiguredKey, false);
}

} // namespace pelio
