/*
 * Scripted fakes of the speech recogniser, the omni provider and the text model, plus a provider
 * set that hands them out, for driving the session paths in tests. Each asynchronous call first
 * counts or records its arguments, then waits at its Gate, then throws the scripted PelioError if
 * one is set, and otherwise returns the scripted value. Tests set the public fields before a call,
 * close a gate to hold a call partway, and open it to let the call go on. ScriptedProviders owns
 * one instance of each fake, so a check can read every counter through it.
 */
#pragma once

#include "app/PelioError.h"
#include "backend/LLMProvider.h"
#include "core/OneShot.h"
#include "providers/ASRProvider.h"
#include "providers/OmniProvider.h"
#include "session/ISessionProviders.h"

#include <QByteArrayList>
#include <QList>
#include <QStringList>

#include <optional>
#include <utility>

// Scripted voice and text providers for the session paths' tests. A gate, when set, holds the call until
// the test opens it (or the call's token is cancelled); a failure, when set, is what the call throws.
namespace pelio::test {

// Closing affects only later pass() calls. open() resumes every waiter queued while the gate was
// closed, in the order they arrived.
struct Gate {
    bool closed = false;
    QList<core::OneShot<>> waiting;

    void close() { closed = true; }
    void open() {
        closed = false;
        // The list is swapped out before any waiter resumes, so a waiter that calls pass() again
        // during the loop can't change the list being iterated.
        for (core::OneShot<>& waiter : std::exchange(waiting, {}))
            waiter.resume();
    }
    QCoro::Task<void> pass(core::CancellationToken token) {
        // An open gate returns without suspending, so a call the test doesn't hold runs straight
        // through.
        if (!closed)
            co_return;
        core::OneShot<> waiter;
        waiting.append(waiter);
        co_await waiter.wait(std::move(token));
    }
};

class ScriptedASR final : public ASRProvider {
public:
    QString name() const override { return QStringLiteral("doubao"); }
    QCoro::Task<TranscriptStream> startStreaming(PartialCallback callback, core::CancellationToken token) override {
        // The call is counted and the callback kept before the gate, so a test can see a start
        // that is still held, and speak() can report partials before the stream exists.
        ++starts;
        partial = std::move(callback);
        co_await startGate.pass(token);
        // The failure is thrown only after the gate, so a test can hold a start and then make it
        // fail.
        if (startFailure)
            throw *startFailure;
        auto [stream, producer] = TranscriptStreamProducer::make();
        // Kept so that speak() can feed the stream and stopStreaming() or cleanup() can finish it;
        // each new start replaces the previous producer.
        m_producer = producer;
        co_return stream;
    }
    QCoro::Task<void> sendAudio(QByteArray chunk, core::CancellationToken) override {
        sent << chunk;
        // The gate gets an empty token, so a closed sendGate holds audio until the test opens it,
        // whatever happens to the call's own token.
        co_await sendGate.pass({});
    }
    QCoro::Task<QString> stopStreaming() override {
        ++stops;
        co_await stopGate.pass({});
        // The stream is finished before the final transcript is returned.
        if (m_producer)
            m_producer->finish();
        co_return QString(finalTranscript); // a copy: QCoro moves from an lvalue given to co_return
    }
    QCoro::Task<void> cleanup() override {
        ++cleanups;
        if (m_producer)
            m_producer->finish();
        co_return;
    }
    // Yields a live transcript, as the recogniser does while the user speaks.
    void speak(const QString& soFar) {
        if (partial)
            partial(soFar);
        if (m_producer)
            m_producer->yield(soFar);
    }
    // False before any start, and false once the started stream has terminated.
    bool streamListened() const { return m_producer && !m_producer->isTerminated(); }

    Gate startGate, sendGate, stopGate;
    std::optional<PelioError> startFailure;
    QString finalTranscript;
    PartialCallback partial;
    QByteArrayList sent;
    int starts = 0, stops = 0, cleanups = 0;

private:
    std::optional<TranscriptStreamProducer> m_producer;
};

class ScriptedOmni final : public OmniProvider {
public:
    QString name() const override { return QStringLiteral("qwen-omni"); }
    QCoro::Task<RealtimeSessionResponse> resolveSessionURL(core::CancellationToken token) override {
        ++resolves;
        co_await resolveGate.pass(token);
        if (resolveFailure)
            throw *resolveFailure;
        // Only the hold and the failure are scripted here; a successful call returns a default
        // response.
        co_return RealtimeSessionResponse{};
    }
    QCoro::Task<void> startSession(QString instructions, core::CancellationToken token) override {
        startedWith << instructions;
        co_await startGate.pass(token);
        if (startFailure)
            throw *startFailure;
    }
    QCoro::Task<void> feedAudio(QByteArray chunk, core::CancellationToken) override {
        fed << chunk;
        co_return;
    }
    QCoro::Task<QString> finishAndGetResult(std::optional<OutputLanguage> language,
                                            core::CancellationToken token) override {
        // The requested language is recorded before the gate, including nullopt.
        finishedWith << language;
        co_await finishGate.pass(token);
        if (finishFailure)
            throw *finishFailure;
        co_return QString(result);
    }
    QCoro::Task<void> cleanup() override {
        ++cleanups;
        co_return;
    }

    Gate resolveGate, startGate, finishGate;
    std::optional<PelioError> resolveFailure, startFailure, finishFailure;
    QString result;
    QStringList startedWith;
    QByteArrayList fed;
    QList<std::optional<OutputLanguage>> finishedWith;
    int resolves = 0, cleanups = 0;
};

class ScriptedLLM final : public LLMProvider {
public:
    QString name() const override { return QStringLiteral("llm"); }
    QCoro::Task<QString> polish(QString text, OutputLanguage language, WritingContext context,
                                core::CancellationToken token) override {
        polished << text;
        languages << language;
        contexts << context;
        co_await gate.pass(token);
        if (failure)
            throw *failure;
        // A null polishResult means unset, and the input is echoed with a suffix, so "hi" becomes
        // "hi (polished)". An empty but non-null string is returned as it is.
        co_return polishResult.isNull() ? text + QStringLiteral(" (polished)") : QString(polishResult);
    }
    QCoro::Task<CommandResult> runCommand(QString selectedText, QString command, WritingContext context,
                                          core::CancellationToken token) override {
        // Both arguments are joined into one entry, as "selection | command", so a check compares
        // a single string.
        commands << (selectedText + QStringLiteral(" | ") + command);
        contexts << context;
        co_await gate.pass(token);
        if (failure)
            throw *failure;
        co_return CommandResult(commandResult);
    }

    // The same gate and the same failure serve both polish() and runCommand().
    Gate gate;
    std::optional<PelioError> failure;
    QString polishResult;
    CommandResult commandResult;
    QStringList polished, commands;
    QList<OutputLanguage> languages;
    QList<WritingContext> contexts;
};

// The providers of a session, resolved from scripts.
class ScriptedProviders final : public ISessionProviders {
public:
    // The call is counted before the gate, so a held resolution is visible. m_resolved is set only
    // after the gate and the failure check, so a held or failed resolution leaves hasResolvedASR()
    // false.
    QCoro::Task<ASRProvider*> activeASR(core::CancellationToken token) override {
        ++resolutions;
        co_await resolveGate.pass(token);
        if (resolveFailure)
            throw *resolveFailure;
        m_resolved = true;
        co_return &asr;
    }
    LLMProvider& llmService() override { return llm; }
    OmniProvider& omniProvider() override { return omni; }
    bool hasResolvedASR() const override { return m_resolved; }
    QCoro::Task<void> cleanupResolvedASR() override {
        // The recogniser is cleaned up only after a resolution has succeeded, matching what
        // hasResolvedASR() reports.
        if (m_resolved)
            co_await asr.cleanup();
    }
    QCoro::Task<void> cleanupOmniProvider() override { co_await omni.cleanup(); }

    ScriptedASR asr;
    ScriptedOmni omni;
    ScriptedLLM llm;
    Gate resolveGate;
    std::optional<PelioError> resolveFailure;
    int resolutions = 0;

private:
    bool m_resolved = false;
};

} // namespace pelio::test
