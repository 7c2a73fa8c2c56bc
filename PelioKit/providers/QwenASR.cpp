/*
 * Drives the Qwen recogniser on the relay socket for RealtimeRecogniser. The handshake sends the
 * recogniser session update, each audio chunk goes out as an append event, and end of audio sends
 * a commit and then a finish. Each incoming message is applied to qwen::RecogniserTranscript,
 * whose outcome decides whether the running text is delivered or the streams end. m_deliveredText
 * remembers what was last handed out, so unchanged text is not delivered twice. resetTranscript
 * clears the transcript and m_deliveredText together.
 */
#include "QwenASR.h"

#include "QwenRealtime.h"

#include "app/PelioError.h"
#include "core/Clock.h"
#include "core/Log.h"

#include <QStringList>

#include <utility>

using namespace Qt::StringLiterals;

namespace pelio {

QwenASR::QwenASR(APIClient& api, core::Clock& clock, RealtimeSocketOptions socketOptions, QObject* parent)
    : RealtimeRecogniser(api, clock, std::move(socketOptions), RealtimeSessionConfig::qwenASR(), parent) {}

void QwenASR::resetTranscript() {
    m_transcript.reset();
    // Cleared together with the transcript, so the first non-blank text of a new session is
    // delivered even when it equals the last text of the previous one.
    m_deliveredText.reset();
}

QCoro::Task<void> QwenASR::performHandshake(SocketPtr socket, core::CancellationToken token) {
    co_await qwen::handshake(m_clock, socket, u"Qwen ASR"_s, qwen::recogniserSessionUpdate(), {}, token);
}

QCoro::Task<void> QwenASR::sendChunk(SocketPtr socket, QByteArray chunk, core::CancellationToken token) {
    co_await socket->sendText(qwen::audioAppendEvent(qwen::eventID(m_clock), chunk), token);
}

void QwenASR::handleMessage(const RealtimeSocket::Message& message) {
    QJsonObject event;
    try {
        event = qwen::parseServerMessage(message);
    } catch (const PelioError&) {
        return; // unreadable messages are skipped
    }
    const qwen::RecogniserTranscript::Outcome outcome = m_transcript.apply(event);
    switch (outcome.effect) {
    case qwen::RecogniserTranscript::Effect::none:
        // Events that leave the text unchanged also report none; deliverRunningText filters them
        // out.
        deliverRunningText();
        break;
    case qwen::RecogniserTranscript::Effect::finished:
        finishStreams();
        break;
    case qwen::RecogniserTranscript::Effect::failed:
        // Only a failure writes a log line; a normal finish ends the streams silently.
        core::logLine(outcome.logLine);
        finishStreams();
        break;
    }
}

void QwenASR::deliverRunningText() {
    const QString live = m_transcript.text().trimmed();
    // Before anything has been delivered this compares with "", so a blank running text is never
    // delivered.
    if (live == m_deliveredText.value_or(QString()))
        return;
    m_deliveredText = live;
    deliver(live);
}

QCoro::Task<void> QwenASR::sendEndOfAudio(SocketPtr socket) {
    // Commit, then finish; each failure is passed over. Both are built before the first send: the recogniser
    // may be gone by the time a send that waited resumes.
    const QStringList endOfAudio{qwen::plainEvent(qwen::eventID(m_clock), u"input_audio_buffer.commit"_s),
                                 qwen::plainEvent(qwen::eventID(m_clock), u"session.finish"_s)};
    for (const QString& event : endOfAudio) {
        try {
            co_await socket->sendText(event);
        } catch (...) {
        }
    }
}

} // namespace pelio
