/*
 * Runs one classic push-to-talk session. While the microphone starts into a fan-out, the
 * recogniser is resolved; then its stream is opened and the held audio is bound to it. The stream
 * is drained while the user holds the key, capture is stopped and the final transcript is taken.
 * process sends that transcript to the LLM as a command or a polish and types the outcome. After
 * each await, a cancelled token ends the session quietly with no message; failures become
 * localized messages through SessionControl.
 */
#include "ClassicSession.h"

#include "AudioFanout.h"
#include "ISessionProviders.h"
#include "Orchestrator.h"
#include "SessionScope.h"

#include "app/AppState.h"
#include "app/Localization.h"
#include "app/PelioError.h"
#include "audio/IAudioService.h"
#include "core/Log.h"
#include "core/TaskHandle.h"
#include "system/IAccessibilityService.h"

#include <optional>

using namespace Qt::StringLiterals;

namespace pelio {

namespace {
QString genericError() { return localized(u"error.generic"_s, u"Something went wrong. Please try again."_s); }
QString voiceUnavailable() {
    return localized(u"error.voiceUnavailable"_s, u"Voice service is unavailable. Please try again."_s);
}

// The message of an input-too-long refusal, which is shown as information rather than as an error.
std::optional<QString> inputTooLongMessage(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const PelioError& e) {
        if (e.kind() == PelioError::Case::inputTooLong)
            return e.description();
    } catch (...) {
    }
    return std::nullopt;
}
} // namespace

QCoro::Task<void> ClassicSession::run(SessionControl& control, InteractionType interaction,
                                      WritingContext writingContext, AudioCaptureSource source,
                                      core::CancellationToken token) {
    token.throwIfCancelled();
    AppState& state = m_services.appState;
    IAudioService& audio = m_services.audioService;
    const SessionScope scope(token);

    // The recogniser is resolved while the microphone starts: the first session's backend request overlaps
    // with the start of capture.
    core::CancellationSource resolution(scope.token());
    QCoro::Task<ASRProvider*> resolving = m_services.providers.activeASR(resolution.token());

    auto fanout = std::make_shared<ClassicASRFanout>();
    try {
        audio.start(source, chunksTo(fanout, scope.token()));
    } catch (...) {
        core::logLine(u"[Orchestrator] Audio start failed: "_s + describeError(std::current_exception()));
        resolution.cancel();
        control.showError(genericError());
        co_return;
    }

    ASRProvider* recogniser = nullptr;
    try {
        recogniser = co_await std::move(resolving);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // When stopsForReport answers false, the session ends without logging or showing anything.
        if (!stopsForReport(token, audio, error))
            co_return;
        core::logLine(u"[Orchestrator] Classic ASR resolution failed: "_s + describeError(error));
        control.showError(Orchestrator::voiceErrorMessage(error));
        co_return;
    }

    // The live transcript is shown while it grows; a partial that arrives after the session is gone is dropped.
    const core::CancellationToken live = scope.token();
    auto partialCallback = [&state, live, context = m_context](const QString& text) {
        QMetaObject::invokeMethod(
            context, [&state, live, text] { if (!live.isCancelled()) state.setRealtimeTranscript(text); },
            Qt::QueuedConnection);
    };

    std::optional<TranscriptStream> stream;
    try {
        // Partials reach the UI only through partialCallback; the returned stream is kept just to
        // be drained and closed.
        stream = co_await recogniser->startStreaming(partialCallback, token);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (token.isCancelled())
            co_return;
        core::logLine(u"[Orchestrator] ASR start failed: "_s + describeError(error));
        audio.stop();
        control.showError(voiceUnavailable());
        co_return;
    }

    try {
        // Chunks captured since audio.start are handed over in order before live chunks go
        // straight to the recogniser.
        co_await fanout->bind(*recogniser, token);
    } catch (...) {
        // Only a cancellation ends the binding: the stream that was opened is closed by no longer reading it.
        stream->stopListening();
        co_return;
    }
    // Every early exit after the stream opened stops listening, so the recogniser is told the
    // consumer is gone.
    if (token.isCancelled()) {
        stream->stopListening();
        co_return;
    }
    state.setCurrentMode(VoiceMode::listening);

    // The displayed transcript comes from the partial callback; the stream is only read so that it never
    // backs up.
    core::TaskHandle<void> drain = core::startTask(
        m_context,
        [stream = *stream](core::CancellationToken drainToken) -> QCoro::Task<void> {
            // Ends when the stream ends (next gives nothing), or when drainToken is cancelled,
            // which throws and stops listening.
            while (co_await stream.next(drainToken)) {
            }
        },
        scope.token());

    try {
        co_await control.waitForRelease(token);
    } catch (...) {
        // Cancelling the drain cancels its pending next(), which ends the consumer side of the
        // stream.
        drain.cancel();
        co_return;
    }
    if (token.isCancelled()) {
        drain.cancel();
        co_return;
    }
    // Capture stops before stopStreaming, so no chunk is sent after the recogniser is asked for
    // its final text.
    audio.stop();
    state.setCurrentMode(VoiceMode::processing);

    QString transcript;
    try {
        transcript = co_await recogniser->stopStreaming();
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        drain.cancel();
        if (token.isCancelled())
            co_return;
        core::logLine(u"[Orchestrator] ASR stop failed: "_s + describeError(error));
        control.showError(voiceUnavailable());
        co_return;
    }
    // The drain is cancelled on success too, once the final transcript is in hand.
    drain.cancel();
    if (token.isCancelled())
        co_return;

    // A whitespace-only transcript, such as " \n", returns to idle without calling the LLM or
    // typing anything.
    if (transcript.trimmed().isEmpty()) {
        control.resetToIdle();
        co_return;
    }
    // The final transcript replaces the last partial shown.
    state.setRealtimeTranscript(transcript);
    co_await process(control, interaction, std::move(writingContext), std::move(transcript), token);
}

QCoro::Task<void> ClassicSession::process(SessionControl& control, InteractionType interaction,
                                          WritingContext writingContext, QString transcript,
                                          core::CancellationToken token) {
    AppState& state = m_services.appState;
    IAccessibilityService& accessibility = m_services.accessibilityService;
    LLMProvider& llm = m_services.providers.llmService();

    // The exception is stored and handled after the try because C++ forbids co_await inside a
    // catch handler, and the dictation fallback below awaits insertText.
    std::exception_ptr failure;
    if (interaction == InteractionType::command) {
        std::optional<CommandResult> result;
        try {
            result = co_await llm.runCommand(state.selectedText(), transcript, writingContext, token);
        } catch (...) {
            failure = std::current_exception();
        }
        if (result) {
            if (token.isCancelled())
                co_return;
            // With no_action, nothing is typed, so the selection stays as it was. The model's
            // message is shown, or the localized default when it gave none.
            if (result->action == CommandResult::Action::noAction) {
                core::logLine(u"[Orchestrator] Command returned no_action — preserving selected text"_s);
                control.showInfo(result->message.value_or(localized(u"command.noAction"_s)), result->suggestions);
                co_return;
            }
            co_await accessibility.insertText(result->text);
            if (token.isCancelled())
                co_return;
            control.resetToIdle();
            co_return;
        }
    } else {
        std::optional<QString> text;
        try {
            text = co_await llm.polish(transcript, state.sessionOutputLanguage(), writingContext, token);
        } catch (...) {
            failure = std::current_exception();
        }
        if (text) {
            if (token.isCancelled())
                co_return;
            co_await accessibility.insertText(*text);
            if (token.isCancelled())
                co_return;
            control.resetToIdle();
            co_return;
        }
    }

    // A cancelled token or a cancellation failure ends quietly; every other failure is logged
    // before being reported.
    if (token.isCancelled() || core::isCancellation(failure))
        co_return;
    core::logLine(u"[Orchestrator] LLM failed: "_s + describeError(failure));
    if (const std::optional<QString> tooLong = inputTooLongMessage(failure)) {
        control.showInfo(*tooLong, {});
        co_return;
    }
    // A failed command has no fallback: nothing is typed, only the generic error is shown.
    if (interaction == InteractionType::command) {
        control.showError(genericError());
        co_return;
    }
    // The user's words are not lost: the raw transcript goes in, and the message says it was not polished.
    co_await accessibility.insertText(transcript);
    if (token.isCancelled())
        co_return;
    // This error is shown only after the raw transcript was inserted.
    control.showError(localized(u"error.aiUnavailable"_s));
}

} // namespace pelio
