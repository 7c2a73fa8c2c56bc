/*
 * Keeps, in one QObject, what the interface shows about the running voice system and the user's
 * persisted settings, and exposes most of it as Qt properties so views can bind to it. Almost
 * every field has an inline getter and an out-of-line setter, and the private assign helper stores
 * a value and then fires that field's changed signal. The static key strings name the QSettings
 * entries under which the persisted subset is stored. Fields of std::optional type are not
 * Q_PROPERTYs, so only direct signal connections observe them. The record and apply methods are
 * separate calls that update several hotkey fields at once or turn stored settings into effects.
 */
#pragma once

#include "AppEnums.h"

#include <QDateTime>
#include <QObject>
#include <QSettings>
#include <QStringList>

#include <optional>

namespace pelio {

namespace platform {
// Only a pointer is held, so a forward declaration is enough and this header does not pull in the
// platform layer.
class ApplicationPresence;
}

// Everything the user interface shows about the running system and every setting that survives a restart.
// One instance lives on the main thread for the life of the process. Every assignment notifies its
// observers (the property's changed signal), also when the value is unchanged; persisted settings are read
// once at creation and afterwards only written.
class AppState : public QObject {
    Q_OBJECT
    Q_PROPERTY(pelio::SidebarTab selectedSidebarTab READ selectedSidebarTab WRITE setSelectedSidebarTab NOTIFY selectedSidebarTabChanged)
    Q_PROPERTY(pelio::VoiceMode currentMode READ currentMode WRITE setCurrentMode NOTIFY currentModeChanged)
    Q_PROPERTY(pelio::InteractionType interactionType READ interactionType WRITE setInteractionType NOTIFY interactionTypeChanged)
    Q_PROPERTY(QString realtimeTranscript READ realtimeTranscript WRITE setRealtimeTranscript NOTIFY realtimeTranscriptChanged)
    Q_PROPERTY(QString selectedText READ selectedText WRITE setSelectedText NOTIFY selectedTextChanged)
    Q_PROPERTY(QStringList infoSuggestions READ infoSuggestions WRITE setInfoSuggestions NOTIFY infoSuggestionsChanged)
    Q_PROPERTY(float audioLevel READ audioLevel WRITE setAudioLevel NOTIFY audioLevelChanged)
    Q_PROPERTY(bool hasMicPermission READ hasMicPermission WRITE setHasMicPermission NOTIFY hasMicPermissionChanged)
    Q_PROPERTY(bool hasAccessibilityPermission READ hasAccessibilityPermission WRITE setHasAccessibilityPermission NOTIFY hasAccessibilityPermissionChanged)
    Q_PROPERTY(pelio::HotkeyMode hotkeyMode READ hotkeyMode WRITE setHotkeyMode NOTIFY hotkeyModeChanged)
    Q_PROPERTY(pelio::HotkeyRegistrationState hotkeyRegistrationState READ hotkeyRegistrationState WRITE setHotkeyRegistrationState NOTIFY hotkeyRegistrationStateChanged)
    Q_PROPERTY(bool showInDock READ showInDock WRITE setShowInDock NOTIFY showInDockChanged)
    Q_PROPERTY(bool flowModeEnabled READ flowModeEnabled WRITE setFlowModeEnabled NOTIFY flowModeEnabledChanged)
    Q_PROPERTY(pelio::OutputLanguage outputLanguage READ outputLanguage WRITE setOutputLanguage NOTIFY outputLanguageChanged)
    Q_PROPERTY(pelio::BubblePositionMode bubblePositionMode READ bubblePositionMode WRITE setBubblePositionMode NOTIFY bubblePositionModeChanged)
    Q_PROPERTY(pelio::OutputLanguage sessionOutputLanguage READ sessionOutputLanguage WRITE setSessionOutputLanguage NOTIFY sessionOutputLanguageChanged)
    Q_PROPERTY(bool onboardingCompleted READ onboardingCompleted WRITE setOnboardingCompleted NOTIFY onboardingCompletedChanged)

public:
    // Settings keys.
    static inline const QString selectedSidebarTabKey = QStringLiteral("selectedSidebarTab");
    // There are nine keys in all, one per persisted setting; transient values such as the
    // transcript, the audio level and the permission flags have none and begin at their defaults
    // each run.
    static inline const QString outputLanguageKey = QStringLiteral("outputLanguage");
    static inline const QString hotkeyModeKey = QStringLiteral("hotkeyMode");
    static inline const QString bubblePositionModeKey = QStringLiteral("bubblePositionMode");
    static inline const QString onboardingCompletedKey = QStringLiteral("onboardingCompleted");
    static inline const QString flowModeEnabledKey = QStringLiteral("flowModeEnabled");
    // No field or property of this class mirrors this key, unlike the other eight.
    static inline const QString flowModeUserConfiguredKey = QStringLiteral("flowModeUserConfigured");
    // The preferred input is keyed by device UID, which AudioInputDevice describes as stable
    // across reconnections, rather than by its display name.
    static inline const QString preferredAudioInputUIDKey = QStringLiteral("preferredAudioInputUID");
    static inline const QString showInDockKey = QStringLiteral("showInDock");

    // Loads the persisted settings from `store` (which must outlive this object) without running any change
    // rule. `presence` receives the dock visibility; it may be null where nothing shows it.
    explicit AppState(QSettings& store, platform::ApplicationPresence* presence = nullptr, QObject* parent = nullptr);

    // Getters are inline and have no side effects; each setter is declared beside its getter and
    // defined out of line.
    SidebarTab selectedSidebarTab() const { return m_selectedSidebarTab; }
    void setSelectedSidebarTab(SidebarTab value);
    VoiceMode currentMode() const { return m_currentMode; }
    void setCurrentMode(VoiceMode value);
    InteractionType interactionType() const { return m_interactionType; }
    void setInteractionType(InteractionType value);
    // Both are plain QStrings rather than optionals, so "no transcript" and "empty transcript" are
    // the same value.
    QString realtimeTranscript() const { return m_realtimeTranscript; }
    void setRealtimeTranscript(const QString& value);
    QString selectedText() const { return m_selectedText; }
    void setSelectedText(const QString& value);
    // Neither this nor any other std::optional member is declared as a Q_PROPERTY, so observers
    // must connect to errorMessageChanged and its siblings directly rather than bind to them.
    const std::optional<QString>& errorMessage() const { return m_errorMessage; }
    void setErrorMessage(std::optional<QString> value);
    const std::optional<QString>& infoMessage() const { return m_infoMessage; }
    void setInfoMessage(std::optional<QString> value);
    QStringList infoSuggestions() const { return m_infoSuggestions; }
    void setInfoSuggestions(const QStringList& value);
    float audioLevel() const { return m_audioLevel; }
    void setAudioLevel(float value);
    // Both permission flags start false and stay so until a setter reports otherwise.
    bool hasMicPermission() const { return m_hasMicPermission; }
    void setHasMicPermission(bool value);
    bool hasAccessibilityPermission() const { return m_hasAccessibilityPermission; }
    void setHasAccessibilityPermission(bool value);
    // A plain flag, not observed: set only while applyFlowModeDefault switches Flow Mode on.
    bool isUpdatingFlowModeProgrammatically() const { return m_isUpdatingFlowModeProgrammatically; }
    // hotkeyMode is the chosen and persisted mode, while registeredHotkeyMode is the mode of the
    // last recorded registration, so the two can differ.
    HotkeyMode hotkeyMode() const { return m_hotkeyMode; }
    void setHotkeyMode(HotkeyMode value);
    HotkeyRegistrationState hotkeyRegistrationState() const { return m_hotkeyRegistrationState; }
    void setHotkeyRegistrationState(HotkeyRegistrationState value);
    // Absent from construction until a registration outcome is recorded.
    const std::optional<HotkeyMode>& registeredHotkeyMode() const { return m_registeredHotkeyMode; }
    void setRegisteredHotkeyMode(std::optional<HotkeyMode> value);
    const std::optional<QString>& hotkeyRegistrationError() const { return m_hotkeyRegistrationError; }
    void setHotkeyRegistrationError(std::optional<QString> value);
    // Set together with lastDetectedHotkeyAt by recordHotkeyDetection; both are absent before the
    // first detection.
    const std::optional<HotkeyMode>& lastDetectedHotkeyMode() const { return m_lastDetectedHotkeyMode; }
    void setLastDetectedHotkeyMode(std::optional<HotkeyMode> value);
    const std::optional<QDateTime>& lastDetectedHotkeyAt() const { return m_lastDetectedHotkeyAt; }
    void setLastDetectedHotkeyAt(std::optional<QDateTime> value);
    bool showInDock() const { return m_showInDock; }
    void setShowInDock(bool value);
    // Starts false; applyFlowModeDefault may switch it on at start-up, raising
    // isUpdatingFlowModeProgrammatically while it does.
    bool flowModeEnabled() const { return m_flowModeEnabled; }
    void setFlowModeEnabled(bool value);
    OutputLanguage outputLanguage() const { return m_outputLanguage; }
    void setOutputLanguage(OutputLanguage value);
    BubblePositionMode bubblePositionMode() const { return m_bubblePositionMode; }
    void setBubblePositionMode(BubblePositionMode value);
    // Unlike outputLanguage it has no settings key, so it holds a per-session choice that starts
    // as automatic on every run.
    OutputLanguage sessionOutputLanguage() const { return m_sessionOutputLanguage; }
    void setSessionOutputLanguage(OutputLanguage value);
    const std::optional<QString>& preferredAudioInputUID() const { return m_preferredAudioInputUID; }
    void setPreferredAudioInputUID(std::optional<QString> value);
    // Has no settings key: it names the input in use, whereas preferredAudioInputUID is the
    // persisted wish.
    const std::optional<QString>& activeAudioInputName() const { return m_activeAudioInputName; }
    void setActiveAudioInputName(std::optional<QString> value);
    bool onboardingCompleted() const { return m_onboardingCompleted; }
    void setOnboardingCompleted(bool value);

    // Records the outcome of a hotkey registration (the registered mode, the state, then the error).
    void recordHotkeyRegistration(HotkeyMode mode, bool succeeded, std::optional<QString> error);
    // Records which hotkey was pressed and when.
    void recordHotkeyDetection(HotkeyMode mode, QDateTime at);
    // Shows the application as a regular one (and brings it forward) or as a status-icon-only accessory.
    void applyDockVisibility();
    // Switches Flow Mode on at start-up unless the user has set it by hand.
    void applyFlowModeDefault();

Q_SIGNALS:
    // There are twenty-five signals, one for each field except the programmatic Flow Mode flag,
    // including the std::optional fields that have no Q_PROPERTY.
    void selectedSidebarTabChanged();
    void currentModeChanged();
    void interactionTypeChanged();
    void realtimeTranscriptChanged();
    void selectedTextChanged();
    void errorMessageChanged();
    void infoMessageChanged();
    void infoSuggestionsChanged();
    void audioLevelChanged();
    void hasMicPermissionChanged();
    void hasAccessibilityPermissionChanged();
    void hotkeyModeChanged();
    void hotkeyRegistrationStateChanged();
    void registeredHotkeyModeChanged();
    void hotkeyRegistrationErrorChanged();
    void lastDetectedHotkeyModeChanged();
    void lastDetectedHotkeyAtChanged();
    void showInDockChanged();
    void flowModeEnabledChanged();
    void outputLanguageChanged();
    void bubblePositionModeChanged();
    void sessionOutputLanguageChanged();
    void preferredAudioInputUIDChanged();
    void activeAudioInputNameChanged();
    void onboardingCompletedChanged();

private:
    // T is deduced from both the field and the value, so the argument must already have the
    // field's exact type; for example, a string literal passed for a QString field fails to
    // deduce.
    template <typename T>
    void assign(T& field, T value, void (AppState::*changed)()) {
        // The field is written before the signal fires, so slots that read the getter see the new
        // value; there is no equality test, so repeating a value still notifies.
        field = std::move(value);
        // The parentheses are required because the ->* operator binds less tightly than a call.
        Q_EMIT(this->*changed)();
    }

    QSettings& m_store;
    // Null when the constructor's default argument is used.
    platform::ApplicationPresence* m_presence;

    SidebarTab m_selectedSidebarTab = SidebarTab::dashboard;
    VoiceMode m_currentMode = VoiceMode::idle;
    InteractionType m_interactionType = InteractionType::dictation;
    QString m_realtimeTranscript;
    QString m_selectedText;
    std::optional<QString> m_errorMessage;
    std::optional<QString> m_infoMessage;
    QStringList m_infoSuggestions;
    float m_audioLevel = 0.0f;
    bool m_hasMicPermission = false;
    bool m_hasAccessibilityPermission = false;
    // Has no signal and no setter; only its getter is public.
    bool m_isUpdatingFlowModeProgrammatically = false;
    HotkeyMode m_hotkeyMode = HotkeyMode::fn;
    // Starts as unknown, independent of any stored setting.
    HotkeyRegistrationState m_hotkeyRegistrationState = HotkeyRegistrationState::unknown;
    std::optional<HotkeyMode> m_registeredHotkeyMode;
    std::optional<QString> m_hotkeyRegistrationError;
    std::optional<HotkeyMode> m_lastDetectedHotkeyMode;
    std::optional<QDateTime> m_lastDetectedHotkeyAt;
    // Defaults to showing the dock icon when nothing has been stored.
    bool m_showInDock = true;
    bool m_flowModeEnabled = false;
    OutputLanguage m_outputLanguage = OutputLanguage::automatic;
    BubblePositionMode m_bubblePositionMode = BubblePositionMode::bottom;
    OutputLanguage m_sessionOutputLanguage = OutputLanguage::automatic;
    std::optional<QString> m_preferredAudioInputUID;
    std::optional<QString> m_activeAudioInputName;
    bool m_onboardingCompleted = false;
};

} // namespace pelio
