#pragma once

#include "app/AppState.h"
#include "app/AudioCaptureSource.h"
#include "app/WritingContext.h"
#include "SessionControl.h"
#include "core/Clock.h"
#include "core/OneShot.h"
#include "core/TaskHandle.h"
#include "platform/EventMonitors.h"
#include "system/IHotkeyService.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QMetaObject>
#include <QObject>

#include <exception>
#include <optional>
#include <vector>

namespace pelio {

class IAccessibilityService;
class IAudioInputManager;
class IAudioService;
class IBubblePresenter;
class ISessionPaths;
class ISessionProviders;
namespace platform {
class PointerLocator;
}

// What a press read from the focused application.
struct PressReading {
    std::optional<QString> selection;
    WritingContext context;
};

// The collaborators of the session controller. The composition root owns them; they outlive the controller.
struct OrchestratorServices {
    IHotkeyService& hotkeyService;
    IAudioService& audioService;
    IAudioInputManager& audioInputManager;
    IAccessibilityService& accessibilityService;
    ISessionProviders& providers;
    IBubblePresenter& bubble;
    ISessionPaths& sessionPaths;
    platform::EventMonitors& eventMonitors;
    platform::PointerLocator& pointer;
    core::Clock& clock;
};

// Turns presses of the global hotkey into recording sessions: dictation or command by the selection, hold or
// tap, the five-minute cap, Shift cycling the output language, Escape cancelling, messages shown for a fixed
// time, and the return to idle. Lives on the main thread.
class Orchestrator : public QObject, public SessionControl {
    Q_OBJECT
public:
    static constexpr qsizetype maximumSelectionLength = 2000;
    static constexpr double tapThresholdSeconds = 0.3;
    static constexpr std::chrono::seconds recordingCap{300};
    static constexpr std::chrono::milliseconds infoDisplayTime{5000};
    static constexpr std::chrono::milliseconds errorDisplayTime{2500};
    // The most a press spends reading the selection and context of the focused application.
    static constexpr std::chrono::milliseconds pressReadDeadline{150};

    Orchestrator(AppState& appState, OrchestratorServices services, QObject* parent = nullptr);
    ~Orchestrator() override;

    // Arms the hotkey with the current mode and follows mode and permission changes. Running it again
    // (after a sign-out and sign-in) replaces the earlier subscriptions.
    void start();

    void handleHotkeyDown(const HotkeyEvent& event);
    void handleHotkeyUp(const HotkeyEvent& event);

    // Ends the recording of the running session, whether or not it is already waiting for that.
    void signalRelease();
    // Returns when the recording is to end: release, second tap, cancelSession or the 300-second cap.
    // Throws CancellationError when `sessionToken` is cancelled first; the cap's watchdog ends with it.
    QCoro::Task<void> waitForRelease(core::CancellationToken sessionToken) override;

    // Escape, sign-out and termination: stops everything, inserts nothing, shows nothing.
    void cancelSession();
    void resetToIdle() override;
    void showInfo(const QString& message, const QStringList& suggestions) override;
    void showError(const QString& message) override;
    std::optional<OutputLanguage> takePendingLanguageOverride() override;
    // The user message for a failure of a voice provider.
    static QString voiceErrorMessage(const std::exception_ptr& error);

    // The body of a session task: the Flow Mode path for a dictation while Flow Mode is on (read now),
    // the classic path otherwise. A failure the path did not handle is logged and shown as a generic error,
    // so that the hotkey never stays dead.
    QCoro::Task<void> runSession(InteractionType interaction, WritingContext context, AudioCaptureSource source,
                                 core::CancellationToken token);

    // Language chosen with Shift during a Flow Mode session; the Flow Mode path reads and clears it.
    std::optional<OutputLanguage> pendingLanguageOverride;

    AppState& appState() const { return m_appState; }
    bool hasSession() const { return m_sessionTask.has_value(); }

private:
    void reregisterHotkey(HotkeyMode mode);
    QCoro::Task<PressReading> readAtPress(core::CancellationToken token);
    QCoro::Task<void> beginSession(quint64 generation, core::CancellationToken token);
    void handleMicrophoneLost(const QString& deviceName);
    void installEscapeMonitors();
    void removeEscapeMonitors();
    void installShiftMonitors();
    void removeShiftMonitors();
    void handleShift(const platform::KeyEvent& event);
    void scheduleDismissal(std::chrono::milliseconds after);
    AudioCaptureSource chooseCaptureSource() const;
    void disconnectSubscriptions();

    AppState& m_appState;
    OrchestratorServices m_services;

    std::optional<core::TaskHandle<void>> m_sessionTask;
    std::optional<core::TaskHandle<void>> m_errorDismissTask;
    std::optional<core::OneShot<>> m_releaseContinuation;
    bool m_releaseRequested = false;
    // The key event time of the press being held (HotkeyEvent::time).
    std::optional<quint64> m_hotkeyDownAt;
    bool m_isToggleSession = false;
    // The press being held started the running session (rather than ending a hands-free one).
    bool m_pressStartedSession = false;
    // The generation of the session whose press is still reading the focused application.
    std::optional<quint64> m_startingSession;
    quint64 m_sessionGeneration = 0;
    // Why the running session's recording ended early, to be shown once it is done.
    std::optional<QString> m_microphoneLostMessage;
    std::optional<platform::EventMonitors::Token> m_shiftGlobalMonitor;
    std::optional<platform::EventMonitors::Token> m_shiftLocalMonitor;
    bool m_shiftWasDown = false;
    std::optional<platform::EventMonitors::Token> m_escapeGlobalMonitor;
    std::optional<platform::EventMonitors::Token> m_escapeLocalMonitor;
    std::vector<QMetaObject::Connection> m_cancellables;
};

} // namespace pelio
