/*
 * Runs one Flow Mode turn. Writing instructions are built from the writing context, and the
 * realtime session is prefetched while capture fills a fan-out. The session is then opened with
 * those instructions and the held audio is bound to it. After the key is released, the turn is
 * finished in the effective output language and the result is typed when it is not blank. Every
 * step writes a trace line keyed by a per-session identifier, and the flowdebug helpers format the
 * pieces of the first line.
 */
#include "FlowModeSession.h"

#include "AudioFanout.h"
#include "ISessionProviders.h"
#include "SessionScope.h"

#include "app/AppState.h"
#include "app/Localization.h"
#include "app/PelioError.h"
#include "audio/IAudioService.h"
#include "core/Log.h"
#include "core/TaskHandle.h"
#include "core/TextMetrics.h"
#include "system/IAccessibilityService.h"

#include <QUuid>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace pelio {

namespace flowdebug {

// Each key is quoted before sorting, so a context with bundleId and appName gives ["appName",
// "bundleId"].
QString sortedKeys(const WritingContext& context) {
    QStringList keys;
    for (auto it = context.cbegin(); it != context.cend(); ++it)
        keys << u"\""_s + it.key() + u"\""_s;
    std::sort(keys.begin(), keys.end());
    return u"["_s + keys.join(u", "_s) + u"]"_s;
}

QString optionalName(const std::optional<QString>& name) {
    return name ? u"Optional(\""_s + *name + u"\")"_s : u"nil"_s;
}

QString preview(const QString& existingText) { return core::linePreview(existingText, 40); }

} // namespace flowdebug

namespace {
QString voiceUnavailable() {
    return localized(u"error.voiceUnavailable"_s, u"Voice service is unavailable. Please try again."_s);
}
} // namespace

// An empty identifier source falls back to randomIdentifier, so m_newIdentifier is always
// callable.
FlowModeSession::FlowModeSession(SessionServices services, QObject* context, IdentifierSource newIdentifier)
    : m_services(std::move(services)), m_context(context),
      m_newIdentifier(newIdentifier ? std::move(newIdentifier) : IdentifierSource(&FlowModeSession::randomIdentifier)) {}

QString FlowModeSession::randomIdentifier() {
    // A brace-less UUID starts with 8 hex digits before its first dash. Upper-cased and cut, one
    // such as 3f2a9c1e-… gives "3F2A9C1E".
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().left(8);
}

QCoro::Task<void> FlowModeSession::run(SessionControl& control, WritingContext writingContext,
                                       AudioCaptureSource source, core::CancellationToken token) {
    token.throwIfCancelled();
    AppState& state = m_services.appState;
    IAudioService& audio = m_services.audioService;
    const SessionScope scope(token);

    const QString id = m_newIdentifier();
    // Captures id by reference; the lambda only lives in this frame, alongside id.
    auto trace = [&id](const QString& text) { core::logLine(u"[FlowDebug] orch="_s + id + text); };

    const QString existingText = writingContext.value(u"existingText"_s);
    trace(u" runFlowModeSession start contextKeys="_s + flowdebug::sortedKeys(writingContext) +
          u" captureSource="_s + flowdebug::optionalName(source.deviceName()) + u" outputLanguage="_s +
          caseName(state.sessionOutputLanguage()) + u" existingText.len="_s +
          QString::number(core::characterCount(existingText)) + u" existingText.preview=\""_s +
          flowdebug::preview(existingText) + u"\""_s);

    OmniProvider& provider = m_services.providers.omniProvider();
    const FlowInstructions instructions = m_services.flowInstructions(writingContext);
    trace(u" instructions.len="_s + QString::number(core::characterCount(instructions.instructions)) + u" templateSource="_s +
          instructions.source);

    auto fanout = std::make_shared<FlowModeAudioFanout>();
    // The realtime session is fetched while the microphone starts; the turn's own fetch then finds it.
    core::TaskHandle<RealtimeSessionResponse> prefetch = core::startTask(
        m_context, [&provider](core::CancellationToken t) { return provider.resolveSessionURL(t); },
        scope.token());

    try {
        audio.start(source, chunksTo(fanout, scope.token()));
    } catch (...) {
        core::logLine(u"[Orchestrator] Audio start failed: "_s + describeError(std::current_exception()));
        // The prefetch is cancelled when capture cannot start, so no fetch outlives the failed
        // session.
        prefetch.cancel();
        control.showError(localized(u"error.generic"_s, u"Something went wrong. Please try again."_s));
        co_return;
    }

    try {
        co_await prefetch.result();
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (!stopsForReport(token, audio, error))
            co_return;
        core::logLine(u"[Orchestrator] Flow Mode URL prefetch failed: "_s + describeError(error));
        control.showError(voiceUnavailable());
        co_return;
    }
    if (token.isCancelled())
        co_return;

    try {
        // The prefetch has finished by this point, so the session is opened after the realtime
        // session was fetched.
        co_await provider.startSession(instructions.instructions, token);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (token.isCancelled())
            co_return;
        const QString description = describeError(error);
        core::logLine(u"[Orchestrator] Flow Mode start failed: "_s + description);
        trace(u" startSession FAILED error="_s + description);
        audio.stop();
        control.showError(voiceUnavailable());
        co_return;
    }

    try {
        co_await fanout->bind(provider, token);
    } catch (...) {
        co_return; // cancelled: the turn is closed by the cancellation's cleanup
    }
    if (token.isCancelled())
        co_return;
    state.setCurrentMode(VoiceMode::listening);
    trace(u" listening (waiting for release)"_s);

    try {
        co_await control.waitForRelease(token);
    } catch (...) {
        co_return;
    }
    if (token.isCancelled())
        co_return;
    audio.stop();
    trace(u" released — audio stopped"_s);

    // Taking the override consumes it; when none is pending, the session's output language is
    // used.
    const OutputLanguage effectiveLang = control.takePendingLanguageOverride().value_or(state.sessionOutputLanguage());
    state.setCurrentMode(VoiceMode::processing);
    trace(u" finishing effectiveLang="_s + caseName(effectiveLang));

    QString result;
    try {
        result = co_await provider.finishAndGetResult(effectiveLang, token);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (token.isCancelled())
            co_return;
        const QString description = describeError(error);
        core::logLine(u"[Orchestrator] Flow Mode failed: "_s + description);
        trace(u" finish FAILED error="_s + description);
        control.showError(voiceUnavailable());
        co_return;
    }
    if (token.isCancelled())
        co_return;

    // Trimming only decides whether anything is inserted; the untrimmed result is what gets typed,
    // so "  Hello\n" is inserted with its spaces and line feed.
    const QString trimmed = result.trimmed();
    trace(u" result rawLen="_s + QString::number(core::characterCount(result)) + u" trimmedLen="_s +
          QString::number(core::characterCount(trimmed)) + u" willInsert="_s +
          (trimmed.isEmpty() ? u"false"_s : u"true"_s));
    if (trimmed.isEmpty()) {
        control.resetToIdle();
        co_return;
    }
    // The result is typed without trimming, exactly as the model returned it.
    co_await m_services.accessibilityService.insertText(result);
    if (token.isCancelled())
        co_return;
    control.resetToIdle();
}

} // namespace pelio
