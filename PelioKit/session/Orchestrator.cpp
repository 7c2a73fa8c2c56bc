#include "Orchestrator.h"

#include "ISessionPaths.h"
#include "IBubblePresenter.h"
#include "ISessionProviders.h"
#include "app/Localization.h"
#include "app/PelioError.h"
#include "audio/IAudioInputManager.h"
#include "audio/IAudioService.h"
#include "core/Log.h"
#include "core/Race.h"
#include "core/TextMetrics.h"
#include "platform/PointerLocator.h"
#include "system/IAccessibilityService.h"
#include "system/IHotkeyService.h"

#include <QPointer>

using namespace Qt::StringLiterals;

namespace pelio {

namespace EventMask = platform::EventMask;
namespace KeyCode = platform::KeyCode;
namespace ModifierFlag = platform::ModifierFlag;
using platform::KeyEvent;

Orchestrator::Orchestrator(AppState& appState, OrchestratorServices services, QObject* parent)
    : QObject(parent), m_appState(appState), m_services(services) {}

Orchestrator::~Orchestrator() {
    disconnectSubscriptions();
    removeEscapeMonitors();
    removeShiftMonitors();
    if (m_sessionTask)
        m_sessionTask->cancel();
    if (m_errorDismissTask)
        m_errorDismissTask->cancel();
}

void Orchestrator::disconnectSubscriptions() {
    for (const auto& connection : m_cancellables)
        QObject::disconnect(connection);
    m_cancellables.clear();
}

// MARK: start

void Orchestrator::start() {
    disconnectSubscriptions();

    // The hotkey's callbacks only queue the handlers: they run later on the main thread, in the order the
    // key events came, and not at all once the controller is gone.
    QPointer<Orchestrator> self(this);
    auto onActivate = [self](const HotkeyEvent& event) {
        if (self)
            QMetaObject::invokeMethod(self, [self, event] { if (self) self->handleHotkeyDown(event); }, Qt::QueuedConnection);
    };
    auto onDeactivate = [self](const HotkeyEvent& event) {
        if (self)
            QMetaObject::invokeMethod(self, [self, event] { if (self) self->handleHotkeyUp(event); }, Qt::QueuedConnection);
    };
    const HotkeyMode mode = m_appState.hotkeyMode();
    const bool registered = m_services.hotkeyService.registerHotkey(mode, onActivate, onDeactivate);
    m_appState.recordHotkeyRegistration(mode, registered, std::nullopt);

    // Levels are published on the capture thread; each one is assigned on the main thread.
    m_cancellables.push_back(connect(
        &m_services.audioService, &IAudioService::audioLevelChanged, &m_appState,
        [state = &m_appState](float level) { state->setAudioLevel(level); }, Qt::QueuedConnection));

    // A chosen microphone that goes away ends the recording as a release does: what was said is still
    // transcribed and inserted, and the user is told afterwards why the recording stopped.
    m_cancellables.push_back(connect(&m_services.audioService, &IAudioService::captureDeviceLost, this,
                                     [this](const QString& deviceName) { handleMicrophoneLost(deviceName); }));

    // Each new hotkey mode (not the current one) is re-armed with the same callbacks, after the assignment.
    m_cancellables.push_back(connect(&m_appState, &AppState::hotkeyModeChanged, this, [this] {
        const HotkeyMode newMode = m_appState.hotkeyMode();
        QMetaObject::invokeMethod(
            this,
            [this, newMode] {
                reregisterHotkey(newMode);
                core::logLine(u"[Orchestrator] Hotkey mode set to: "_s + displayLabel(newMode));
            },
            Qt::QueuedConnection);
    }));

    // A newly granted accessibility permission re-arms the hotkey (global monitors see nothing before).
    auto lastPermission = std::make_shared<std::optional<bool>>();
    m_cancellables.push_back(connect(&m_appState, &AppState::hasAccessibilityPermissionChanged, this,
                                     [this, lastPermission] {
                                         const bool granted = m_appState.hasAccessibilityPermission();
                                         if (*lastPermission == granted)
                                             return;
                                         *lastPermission = granted;
                                         if (!granted)
                                             return;
                                         QMetaObject::invokeMethod(
                                             this,
                                             [this] {
                                                 core::logLine(u"[Orchestrator] Accessibility permission granted — re-registering hotkey"_s);
                                                 reregisterHotkey(m_appState.hotkeyMode());
                                             },
                                             Qt::QueuedConnection);
                                     }));
}

void Orchestrator::reregisterHotkey(HotkeyMode mode) {
    auto onActivate = m_services.hotkeyService.onActivate();
    auto onDeactivate = m_services.hotkeyService.onDeactivate();
    bool registered = false;
    if (onActivate && onDeactivate)
        registered = m_services.hotkeyService.registerHotkey(mode, std::move(onActivate), std::move(onDeactivate));
    m_appState.recordHotkeyRegistration(mode, registered, std::nullopt);
}

// MARK: hotkey

void Orchestrator::handleHotkeyDown(const HotkeyEvent& event) {
    // A press that arrives while an earlier press is still reading the focused application belongs to no
    // session of its own.
    if (m_startingSession)
        return;
    const QDateTime now = m_services.clock.now();
    m_appState.recordHotkeyDetection(m_appState.hotkeyMode(), now);

    if (m_errorDismissTask) {
        m_errorDismissTask->cancel();
        m_errorDismissTask.reset();
    }

    // A press while a finished session's message is shown dismisses it and starts a new session at once,
    // rather than leaving the message up until Escape.
    const VoiceMode mode = m_appState.currentMode();
    if (mode == VoiceMode::info || mode == VoiceMode::error)
        resetToIdle();

    if (m_sessionTask) {
        m_pressStartedSession = false;
        if (m_isToggleSession)
            signalRelease();
        return;
    }

    m_hotkeyDownAt = event.time;
    m_pressStartedSession = true;
    m_releaseRequested = false;
    m_isToggleSession = false;

    const quint64 generation = ++m_sessionGeneration;
    m_startingSession = generation;
    m_sessionTask = core::startTask(
        this, [this, generation](core::CancellationToken token) { return beginSession(generation, std::move(token)); });
}

QCoro::Task<PressReading> Orchestrator::readAtPress(core::CancellationToken token) {
    // One deadline for everything the press asks the focused application: what is not read by then is left
    // out, so a slow or hung application costs the press at most this long.
    PressReading reading;
    IAccessibilityService* accessibility = &m_services.accessibilityService;
    const auto startedAt = m_services.clock.monotonic();
    auto remaining = [&] {
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(m_services.clock.monotonic() - startedAt);
        return std::max(std::chrono::milliseconds(0), pressReadDeadline - spent);
    };
    try {
        // Each read is a named task before it is awaited: a closure built inside a co_await expression is
        // destroyed twice by the compiler in use (GCC 12).
        auto readSelection = core::withTimeout(
            m_services.clock, remaining(),
            [accessibility](core::CancellationToken t) { return accessibility->readSelectedText(std::move(t)); }, token);
        auto selection = co_await std::move(readSelection);
        if (selection) {
            reading.selection = std::move(*selection);
        } else {
            core::logLine(u"[Orchestrator] The focused application did not tell its selection in time"_s);
            co_return reading;
        }
        auto readContext = core::withTimeout(
            m_services.clock, remaining(),
            [accessibility](core::CancellationToken t) { return accessibility->readContext(std::move(t)); }, token);
        auto context = co_await std::move(readContext);
        if (context)
            reading.context = std::move(*context);
        else
            core::logLine(u"[Orchestrator] The focused application did not describe itself in time"_s);
    } catch (const core::CancellationError&) {
        throw;
    } catch (...) {
        // What could not be read is left out; the press still records.
        core::logLine(u"[Orchestrator] Reading the focused application failed: "_s + describeError(std::current_exception()));
    }
    co_return reading;
}

QCoro::Task<void> Orchestrator::beginSession(quint64 generation, core::CancellationToken token) {
    PressReading reading;
    try {
        reading = co_await readAtPress(token);
    } catch (...) {
        // A cancelled session touches nothing of the controller after a wait: cancelling reset what it
        // started, and the controller may be gone.
        if (!token.isCancelled() && m_startingSession == generation)
            m_startingSession.reset();
        throw;
    }
    token.throwIfCancelled();
    if (m_startingSession == generation)
        m_startingSession.reset();

    InteractionType interaction = InteractionType::dictation;
    if (reading.selection && !reading.selection->trimmed().isEmpty()) {
        m_appState.setSelectedText(*reading.selection);
        interaction = InteractionType::command;
    } else {
        m_appState.setSelectedText(QString());
    }

    m_appState.setInteractionType(interaction);
    m_appState.setRealtimeTranscript(QString());
    m_appState.setErrorMessage(std::nullopt);
    m_appState.setSessionOutputLanguage(m_appState.outputLanguage());

    if (interaction == InteractionType::command &&
        core::characterCount(m_appState.selectedText()) > maximumSelectionLength) {
        m_services.bubble.show(m_services.pointer.currentLocation());
        showInfo(localized(u"command.selectionTooLong"_s, u"Selection is too long — try a shorter passage."_s), {});
        co_return;
    }

    m_services.bubble.show(m_services.pointer.currentLocation());
    m_appState.setCurrentMode(VoiceMode::connecting);

    installEscapeMonitors();
    if (interaction == InteractionType::dictation)
        installShiftMonitors();

    const AudioCaptureSource source = chooseCaptureSource();
    m_appState.setActiveAudioInputName(source.deviceName());

    co_await runSession(interaction, std::move(reading.context), source, token);
    if (token.isCancelled())
        co_return;
    // The session ended on its own after its microphone went away: say so once it is done, unless it has a
    // message of its own on show.
    if (auto message = std::exchange(m_microphoneLostMessage, std::nullopt);
        message && m_appState.currentMode() == VoiceMode::idle) {
        m_services.bubble.show(m_services.pointer.currentLocation());
        showInfo(*message, {});
    }
}

void Orchestrator::handleMicrophoneLost(const QString& deviceName) {
    if (!m_sessionTask || m_microphoneLostMessage)
        return;
    core::logLine(u"[Orchestrator] Microphone \""_s + deviceName + u"\" went away — ending the recording"_s);
    m_microphoneLostMessage = localized(u"error.microphoneLost %@"_s,
                                        u"The microphone \"%@\" was disconnected, so the recording was stopped."_s,
                                        {deviceName});
    m_hotkeyDownAt.reset();
    signalRelease();
}

AudioCaptureSource Orchestrator::chooseCaptureSource() const {
    if (auto preferred = m_services.audioInputManager.device(m_appState.preferredAudioInputUID()))
        return AudioCaptureSource::specificDevice(preferred->uid, preferred->name);
    const auto fallback = m_services.audioInputManager.currentDefaultDevice();
    return AudioCaptureSource::systemDefault(fallback ? std::optional(fallback->name) : std::nullopt);
}

void Orchestrator::handleHotkeyUp(const HotkeyEvent& event) {
    if (!m_hotkeyDownAt)
        return;
    if (event.partOfShortcut) {
        // The press was part of an ordinary shortcut: the session it started ends without a word, and the
        // release is no tap.
        if (m_pressStartedSession && m_sessionTask) {
            core::logLine(u"[Orchestrator] Hotkey was part of a shortcut — session cancelled"_s);
            cancelSession();
        }
        m_hotkeyDownAt.reset();
        return;
    }
    // The key events' own times decide (the X server's clock wraps at 32 bits).
    const quint32 heldMs = quint32(event.time - *m_hotkeyDownAt);
    if (double(heldMs) / 1000.0 < tapThresholdSeconds) {
        // A tap: the recording goes on until the next press.
        m_isToggleSession = true;
        return;
    }
    m_hotkeyDownAt.reset();
    signalRelease();
}

// MARK: end of recording

void Orchestrator::signalRelease() {
    if (!m_releaseContinuation) {
        m_releaseRequested = true;
        return;
    }
    auto continuation = std::move(*m_releaseContinuation);
    m_releaseContinuation.reset();
    continuation.resume();
}

QCoro::Task<void> Orchestrator::waitForRelease(core::CancellationToken sessionToken) {
    sessionToken.throwIfCancelled();
    if (m_releaseRequested)
        co_return;

    // The cap: a recording nobody ends stops by itself after 300 seconds. The watchdog belongs to the
    // session: it ends with it, so it can never end a later session's recording.
    auto watchdog = core::startTask(
        this,
        [this](core::CancellationToken token) -> QCoro::Task<void> {
            co_await m_services.clock.sleep(recordingCap, token);
            signalRelease();
        },
        sessionToken);

    core::OneShot<> release;
    if (m_releaseRequested)
        release.resume();
    else
        m_releaseContinuation = release;

    try {
        co_await release.wait(sessionToken);
    } catch (...) {
        watchdog.cancel();
        throw;
    }
    watchdog.cancel();
}

// MARK: Escape and Shift

void Orchestrator::installEscapeMonitors() {
    if (m_escapeGlobalMonitor)
        return;
    QPointer<Orchestrator> self(this);
    auto cancelLater = [self] {
        if (self)
            QMetaObject::invokeMethod(self, &Orchestrator::cancelSession, Qt::QueuedConnection);
    };
    m_escapeGlobalMonitor =
        m_services.eventMonitors.addGlobalMonitor(EventMask::KeyDown, [cancelLater](const KeyEvent& event) {
            if (event.keyCode == KeyCode::Escape)
                cancelLater();
        });
    m_escapeLocalMonitor = m_services.eventMonitors.addLocalMonitor(
        EventMask::KeyDown, [cancelLater](const KeyEvent& event) -> std::optional<KeyEvent> {
            if (event.keyCode != KeyCode::Escape)
                return event;
            cancelLater();
            return std::nullopt; // Escape belongs to the session, not to our own windows.
        });
}

void Orchestrator::removeEscapeMonitors() {
    if (m_escapeGlobalMonitor)
        m_services.eventMonitors.removeMonitor(*std::exchange(m_escapeGlobalMonitor, std::nullopt));
    if (m_escapeLocalMonitor)
        m_services.eventMonitors.removeMonitor(*std::exchange(m_escapeLocalMonitor, std::nullopt));
}

void Orchestrator::installShiftMonitors() {
    if (m_shiftGlobalMonitor)
        return;
    QPointer<Orchestrator> self(this);
    auto handleLater = [self](const KeyEvent& event) {
        if (self)
            QMetaObject::invokeMethod(self, [self, event] { if (self) self->handleShift(event); }, Qt::QueuedConnection);
    };
    m_shiftGlobalMonitor = m_services.eventMonitors.addGlobalMonitor(EventMask::FlagsChanged, handleLater);
    m_shiftLocalMonitor = m_services.eventMonitors.addLocalMonitor(
        EventMask::FlagsChanged, [handleLater](const KeyEvent& event) -> std::optional<KeyEvent> {
            handleLater(event);
            return event;
        });
}

void Orchestrator::removeShiftMonitors() {
    if (m_shiftGlobalMonitor)
        m_services.eventMonitors.removeMonitor(*std::exchange(m_shiftGlobalMonitor, std::nullopt));
    if (m_shiftLocalMonitor)
        m_services.eventMonitors.removeMonitor(*std::exchange(m_shiftLocalMonitor, std::nullopt));
    m_shiftWasDown = false;
}

void Orchestrator::handleShift(const KeyEvent& event) {
    const bool shiftDown = (event.modifierFlags & ModifierFlag::Shift) != 0;
    const VoiceMode mode = m_appState.currentMode();
    // Once per press, never on release, and only while the recording is starting or running.
    if (shiftDown && !m_shiftWasDown && (mode == VoiceMode::connecting || mode == VoiceMode::listening)) {
        const OutputLanguage next = nextOutputLanguage(m_appState.sessionOutputLanguage());
        m_appState.setSessionOutputLanguage(next);
        m_appState.setOutputLanguage(next); // the choice outlives the session
        if (m_appState.flowModeEnabled())
            pendingLanguageOverride = next;
    }
    m_shiftWasDown = shiftDown;
}

// MARK: session

QCoro::Task<void> Orchestrator::runSession(InteractionType interaction, WritingContext context,
                                           AudioCaptureSource source, core::CancellationToken token) {
    // A session cancelled before it ran opens nothing.
    if (token.isCancelled())
        co_return;
    std::exception_ptr failure;
    try {
        if (interaction == InteractionType::dictation && m_appState.flowModeEnabled())
            co_await m_services.sessionPaths.runFlowModeSession(*this, std::move(context), std::move(source), token);
        else
            co_await m_services.sessionPaths.runClassicSession(*this, interaction, std::move(context),
                                                               std::move(source), token);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (token.isCancelled() || core::isCancellation(failure))
        co_return;
    core::logLine(u"[Orchestrator] Session failed: "_s + describeError(failure));
    m_services.audioService.stop();
    showError(localized(u"error.generic"_s, u"Something went wrong. Please try again."_s));
}

void Orchestrator::cancelSession() {
    m_services.audioService.stop();
    removeEscapeMonitors();
    removeShiftMonitors();
    if (m_releaseContinuation) {
        auto continuation = std::move(*m_releaseContinuation);
        m_releaseContinuation.reset();
        continuation.resume();
    }
    m_releaseRequested = false;
    m_hotkeyDownAt.reset();
    m_isToggleSession = false;
    m_pressStartedSession = false;
    m_startingSession.reset();
    m_microphoneLostMessage.reset();
    pendingLanguageOverride.reset();
    m_appState.setActiveAudioInputName(std::nullopt);
    if (m_sessionTask) {
        m_sessionTask->cancel();
        m_sessionTask.reset();
    }
    ISessionProviders& providers = m_services.providers;
    if (providers.hasResolvedASR()) {
        core::startTask(this, [&providers](core::CancellationToken) { return providers.cleanupResolvedASR(); });
    }
    core::startTask(this, [&providers](core::CancellationToken) { return providers.cleanupOmniProvider(); });
    resetToIdle();
}

std::optional<OutputLanguage> Orchestrator::takePendingLanguageOverride() {
    return std::exchange(pendingLanguageOverride, std::nullopt);
}

void Orchestrator::resetToIdle() {
    removeEscapeMonitors();
    removeShiftMonitors();
    m_hotkeyDownAt.reset();
    m_isToggleSession = false;
    pendingLanguageOverride.reset();
    m_releaseRequested = false;
    m_services.bubble.hide();
    m_appState.setCurrentMode(VoiceMode::idle);
    m_appState.setRealtimeTranscript(QString());
    m_appState.setErrorMessage(std::nullopt);
    m_appState.setInfoMessage(std::nullopt);
    m_appState.setInfoSuggestions({});
    m_appState.setAudioLevel(0.0f);
    m_appState.setActiveAudioInputName(std::nullopt);
    m_sessionTask.reset(); // a finished session's handle; not cancelled
}

// MARK: messages

void Orchestrator::showInfo(const QString& message, const QStringList& suggestions) {
    m_appState.setInfoMessage(message);
    m_appState.setInfoSuggestions(suggestions);
    m_appState.setCurrentMode(VoiceMode::info);
    scheduleDismissal(infoDisplayTime);
}

void Orchestrator::showError(const QString& message) {
    m_appState.setErrorMessage(message);
    m_appState.setCurrentMode(VoiceMode::error);
    scheduleDismissal(errorDisplayTime);
}

void Orchestrator::scheduleDismissal(std::chrono::milliseconds after) {
    if (m_errorDismissTask)
        m_errorDismissTask->cancel();
    m_errorDismissTask = core::startTask(this, [this, after](core::CancellationToken token) -> QCoro::Task<void> {
        co_await m_services.clock.sleep(after, token);
        resetToIdle();
    });
}

QString Orchestrator::voiceErrorMessage(const std::exception_ptr& error) {
    if (describeError(error).contains(u"unsupported_client_protocols"_s))
        return localized(u"error.asrClientOutdated"_s,
                         u"This version of Pelio can't reach the current voice service. Please update the app."_s);
    return localized(u"error.voiceUnavailable"_s, u"Voice service is unavailable. Please try again."_s);
}

} // namespace pelio
