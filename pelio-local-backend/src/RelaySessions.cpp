/*
 * Runs one relay session per accepted WebSocket. RelaySession owns the socket and the recogniser,
 * enforces the idle, total-time, audio and unsent-bytes limits, and passes each message to the
 * onText or onBinary of a protocol subclass. DoubaoRelaySession walks three phases: one JSON
 * request, then audio frames, then finished, answering with response frames that carry the running
 * text. RealtimeRelaySession reads realtime JSON events, merges session settings, streams partial
 * transcripts for the asr dialect, reports committed utterances as items and, for omni, builds a
 * text response from the last transcript. Ending a session sets the closing state, after which
 * messages are ignored and checkDeadlines aborts a peer that outlasts the grace period.
 */
#include "RelaySessions.h"

#include "DoubaoFrame.h"
#include "Recognizer.h"
#include "Secrets.h"
#include "TextRules.h"

#include <QJsonArray>
#include <QJsonDocument>

using namespace Qt::StringLiterals;

namespace lb {

// The idle clock starts at the opening time, so a peer that sends nothing is ended `idleSeconds`
// after connecting.
RelaySession::RelaySession(QWebSocket* socket, RelayProtocol protocol, std::unique_ptr<Recognizer> recognizer,
                           const RelaySettings& settings, const Clock& clock, RelayServer::LogLine log)
    : m_socket(socket), m_protocol(protocol), m_recognizer(std::move(recognizer)), m_settings(settings),
      m_clock(clock), m_log(std::move(log)), m_openedAtMs(clock.nowMs()), m_lastHeardMs(m_openedAtMs) {
    // The session takes ownership of the socket, so deleting the session deletes the connection
    // too.
    m_socket->setParent(this);
    // Both the message and the frame limit use maxMessageBytes (2 MiB by default), so one
    // oversized frame is refused before it is assembled.
    m_socket->setMaxAllowedIncomingMessageSize(static_cast<quint64>(m_settings.maxMessageBytes));
    m_socket->setMaxAllowedIncomingFrameSize(static_cast<quint64>(m_settings.maxMessageBytes));
    // Text is turned back into UTF-8 bytes so both kinds of message reach one parser.
    connect(m_socket, &QWebSocket::textMessageReceived, this,
            [this](const QString& text) { onMessage(text.toUtf8(), false); });
    connect(m_socket, &QWebSocket::binaryMessageReceived, this,
            [this](const QByteArray& bytes) { onMessage(bytes, true); });
    // Disconnection schedules the session's deletion, which fires the server's destroyed handler
    // that releases the token and the counts.
    connect(m_socket, &QWebSocket::disconnected, this, &QObject::deleteLater);
}

RelaySession::~RelaySession() = default;

void RelaySession::onMessage(const QByteArray& message, bool binary) {
    // Deadlines are also checked on every message, not only on timer ticks. A message that arrives
    // after a limit ends the session and is then dropped by the next check.
    checkDeadlines();
    if (m_closing)
        return;
    // A peer that keeps sending but no longer reads would have its answers pile up here.
    if (unsentBytes() > m_settings.maxUnsentBytes) {
        m_log(u"[Relay] peer stopped reading; connection cut"_s);
        markClosing();
        // Abort rather than close, because a close frame would queue behind the data the peer is
        // not reading.
        m_socket->abort();
        return;
    }
    // The idle clock is reset only for messages that are actually handled.
    m_lastHeardMs = m_clock.nowMs();
    if (binary)
        onBinary(message);
    else
        onText(message);
}

qint64 RelaySession::unsentBytes() const {
    // Frames not yet encrypted wait in the WebSocket's socket, TLS records not yet sent below it.
    return m_socket->bytesToWrite() + (m_tls ? m_tls->encryptedBytesToWrite() : 0);
}

// In the closing state only the grace period matters. With closeGraceSeconds 5, the socket is
// aborted 5000 ms after markClosing.
void RelaySession::checkDeadlines() {
    const qint64 now = m_clock.nowMs();
    if (m_closing) {
        // The close waits behind what the peer has not read, or for the peer's answer.
        if (now - m_closingSinceMs >= m_settings.closeGraceSeconds * 1000)
            m_socket->abort();
        return;
    }
    // The total-time limit is checked before the idle one, so when both have passed the session
    // reports sessionTooLong. With the defaults, that happens 360000 ms after opening.
    if (now - m_openedAtMs >= m_settings.maxSessionSeconds * 1000)
        endWith(RelayError::sessionTooLong,
                u"session open for %1 seconds, the most one may last"_s.arg(m_settings.maxSessionSeconds));
    else if (now - m_lastHeardMs >= m_settings.idleSeconds * 1000)
        endWith(RelayError::idleTimeout, u"nothing received for %1 seconds"_s.arg(m_settings.idleSeconds));
}

void RelaySession::markClosing() {
    m_closing = true;
    m_closingSinceMs = m_clock.nowMs();
}

// Used for closes that carry no RelayError; it still starts the grace period.
void RelaySession::closeWith(QWebSocketProtocol::CloseCode code, const QString& reason) {
    markClosing();
    m_socket->close(code, reason);
}

// Starts the closing state before the error message and the close are sent, so messages that
// follow are ignored.
void RelaySession::endWith(RelayError error, const QString& message) {
    m_log(u"[Relay] session ended: "_s + message);
    markClosing();
    endWithRelayError(*m_socket, m_protocol, error, message);
}

// Bytes are counted before feeding, so the chunk that crosses the limit never reaches the
// recogniser. 32000 bytes is one second of 16 kHz 16-bit audio, so the default 600 seconds allows
// 19200000 bytes.
bool RelaySession::feedAudio(QByteArrayView pcm, QString* hypothesis) {
    m_audioBytes += pcm.size();
    if (m_audioBytes > m_settings.maxAudioSecondsPerSession * 32000) {
        endWith(RelayError::audioTooLong,
                u"audio too long: at most %1 seconds per session"_s.arg(m_settings.maxAudioSecondsPerSession));
        return false;
    }
    *hypothesis = m_recognizer->feed(pcm);
    return true;
}

// ---- Doubao binary protocol ------------------------------------------------------------------------------

DoubaoRelaySession::DoubaoRelaySession(QWebSocket* socket, std::unique_ptr<Recognizer> recognizer,
                                       const RelaySettings& settings, const Clock& clock, RelayServer::LogLine log)
    : RelaySession(socket, RelayProtocol::doubao, std::move(recognizer), settings, clock, std::move(log)) {}

// Sends the error frame, then closes with a protocol-error code and an empty reason; the closing
// state drops any later frames.
void DoubaoRelaySession::fail(quint32 code, const QString& message) {
    m_log(u"[DoubaoRelay] error %1: %2"_s.arg(code).arg(message));
    m_socket->sendBinaryMessage(doubao::serverErrorFrame(code, message));
    m_phase = Phase::finished;
    closeWith(QWebSocketProtocol::CloseCodeProtocolError, QString());
}

// Any text message ends the session, whatever phase it is in.
void DoubaoRelaySession::onText(const QByteArray&) {
    fail(doubao::codeInvalidRequest, u"text messages are not part of this protocol"_s);
}

void DoubaoRelaySession::onBinary(const QByteArray& message) {
    doubao::ReadError error = doubao::ReadError::none;
    const auto frame = doubao::readClientFrame(message, m_settings.maxMessageBytes, &error);
    if (!frame) {
        fail(doubao::codeInvalidRequest, u"invalid frame: "_s + doubao::describe(error));
        return;
    }
    // Phases only move forward: awaitingRequest to streaming on a valid request, and to finished
    // on the last frame or on any failure.
    switch (m_phase) {
    case Phase::awaitingRequest: {
        if (frame->type != doubao::fullClientRequest) {
            fail(doubao::codeInvalidRequest, u"expected a full client request first"_s);
            return;
        }
        const QJsonDocument doc = QJsonDocument::fromJson(frame->payload);
        // The request must declare serialisation 1 and parse as a JSON object.
        if (frame->serialization != 1 || !doc.isObject()) {
            fail(doubao::codeInvalidRequest, u"the full client request must be a JSON object"_s);
            return;
        }
        const QJsonObject audio = doc.object().value(u"audio"_s).toObject();
        // Missing fields take the supported value as their default, so a request without an
        // "audio" object passes; only stated values that differ fail.
        if (audio.value(u"format"_s).toString(u"pcm"_s) != u"pcm"_s || audio.value(u"rate"_s).toInt(16000) != 16000 ||
            audio.value(u"bits"_s).toInt(16) != 16 || audio.value(u"channel"_s).toInt(1) != 1) {
            fail(doubao::codeInvalidRequest, u"only 16 kHz 16-bit mono PCM is supported"_s);
            return;
        }
        m_phase = Phase::streaming;
        m_socket->sendBinaryMessage(
            doubao::serverResponseFrame(QJsonObject{{u"result"_s, QJsonObject{{u"text"_s, QString()}}}}, ++m_sequence, false));
        return;
    }
    case Phase::streaming: {
        if (frame->type != doubao::audioOnlyRequest) {
            fail(doubao::codeInvalidRequest, u"expected audio frames"_s);
            return;
        }
        if (frame->payload.size() % 2 != 0) {
            fail(doubao::codeInvalidRequest, u"audio must be whole 16-bit samples"_s);
            return;
        }
        // The text starts as the last one sent, so an empty payload (such as a bare last frame)
        // adds no partial of its own.
        QString text = m_lastText;
        // When feedAudio returns false, endWith has already sent the error and started the close.
        if (!frame->payload.isEmpty() && !feedAudio(frame->payload, &text)) {
            m_phase = Phase::finished;
            return;
        }
        // The last frame ends the utterance. Its response carries the negated next sequence
        // number: after the acknowledgement 1 and partials 2 and 3, the final frame uses -4.
        if (frame->last()) {
            const QString final = m_recognizer->finish();
            m_phase = Phase::finished;
            m_socket->sendBinaryMessage(doubao::serverResponseFrame(
                QJsonObject{{u"result"_s, QJsonObject{{u"text"_s, final},
                                                      {u"utterances"_s, QJsonArray{QJsonObject{{u"text"_s, final},
                                                                                             {u"definite"_s, true}}}}}}},
                -(++m_sequence), true));
            return;
        }
        // A partial goes out only when the text changes, and the sequence number advances only for
        // frames that are sent.
        if (text != m_lastText) {
            m_lastText = text;
            m_socket->sendBinaryMessage(
                doubao::serverResponseFrame(QJsonObject{{u"result"_s, QJsonObject{{u"text"_s, text}}}}, ++m_sequence, false));
        }
        return;
    }
    case Phase::finished:
        // A frame after the last one ends the session with an error.
        fail(doubao::codeInvalidRequest, u"the audio has already ended"_s);
        return;
    }
}

// ---- Qwen realtime JSON events (recogniser and omni) ------------------------------------------------------

RealtimeRelaySession::RealtimeRelaySession(QWebSocket* socket, std::unique_ptr<Recognizer> recognizer,
                                           const RelaySettings& settings, const Clock& clock,
                                           RelayServer::LogLine log, realtime::Dialect dialect)
    : RelaySession(socket, RelayProtocol::realtime, std::move(recognizer), settings, clock, std::move(log)),
      m_dialect(dialect) {
    // The initial settings the client later merges into. Turn detection starts as null, and only
    // asr also reports a sample rate.
    m_session = QJsonObject{{u"id"_s, QString(u"sess_"_s + randomToken(12))},
                            {u"object"_s, u"realtime.session"_s},
                            {u"model"_s, dialect == realtime::Dialect::omni ? u"pelio-local-omni"_s : u"pocketsphinx-en-us"_s},
                            {u"modalities"_s, QJsonArray{u"text"_s}},
                            {u"input_audio_format"_s, u"pcm"_s},
                            {u"turn_detection"_s, QJsonValue()}};
    if (dialect == realtime::Dialect::asr)
        m_session.insert(u"sample_rate"_s, 16000);
    // Item id for the first utterance; commit replaces it starting with the second.
    m_itemId = QString(u"item_"_s + randomToken(9));
    // "session.created" goes out from the constructor, before the client has sent anything.
    send(realtime::serverEvent(u"session.created"_s, QJsonObject{{u"session"_s, m_session}}));
}

void RealtimeRelaySession::send(const QByteArray& event) {
    m_socket->sendTextMessage(QString::fromUtf8(event));
}

void RealtimeRelaySession::onText(const QByteArray& message) { handle(message, false); }
void RealtimeRelaySession::onBinary(const QByteArray& message) { handle(message, true); }

namespace {

// The stable part of a hypothesis ("text") and the part that may still change ("stash"): the words it shares
// with the previous hypothesis count as stable.
std::pair<QString, QString> splitStable(const QString& previous, const QString& current) {
    // Words are compared by position. With previous "hello wor" and current "hello world how", one
    // word matches, giving text "hello " and stash "world how".
    const QStringList a = previous.split(u' ', Qt::SkipEmptyParts);
    const QStringList b = current.split(u' ', Qt::SkipEmptyParts);
    qsizetype common = 0;
    while (common < a.size() && common < b.size() && a[common] == b[common])
        ++common;
    // With previous "hello world again" and current "hello world", every current word matches, so
    // "world" moves back to the stash: text "hello ", stash "world".
    if (common == b.size() && common > 0)
        --common; // keep the last word in the stash while the utterance runs
    QString text = b.mid(0, common).join(u' ');
    QString stash = b.mid(common).join(u' ');
    if (!text.isEmpty() && !stash.isEmpty())
        text += u' ';
    return {text, stash};
}

} // namespace

// maxMessageBytes also serves as the limit on decoded audio per append.
void RealtimeRelaySession::handle(const QByteArray& message, bool binary) {
    const realtime::ReadResult read =
        realtime::readClientEvent(message, binary, m_dialect, m_settings.maxMessageBytes);
    // A rejected event gets an error event, but the session stays open.
    if (!read.event) {
        m_log(u"[RealtimeRelay] rejected event: %1"_s.arg(read.errorMessage));
        send(realtime::errorEvent(read.errorCode, read.errorMessage));
        return;
    }
    const realtime::ClientEvent& event = *read.event;
    if (event.type == u"session.update"_s) {
        QJsonObject updated = m_session;
        // The merge is shallow: a top-level key in the update replaces the stored value whole.
        for (auto it = event.session.begin(); it != event.session.end(); ++it)
            updated.insert(it.key(), it.value());
        // Turn detection is not offered: the end of each utterance is the client's commit.
        updated.insert(u"turn_detection"_s, QJsonValue());
        // Each update may add members; together they stay within a bound.
        if (QJsonDocument(updated).toJson(QJsonDocument::Compact).size() > m_settings.maxSessionSettingsBytes) {
            // When the merged settings are too large, the stored settings stay as they were.
            send(realtime::errorEvent(u"invalid_session"_s, u"Session settings too large"_s));
            return;
        }
        m_session = std::move(updated);
        send(realtime::serverEvent(u"session.updated"_s, QJsonObject{{u"session"_s, m_session}}));
    } else if (event.type == u"input_audio_buffer.append"_s) {
        QString hypothesis;
        // A false return means the audio limit ended the session.
        if (!feedAudio(event.audio, &hypothesis))
            return;
        m_uncommittedBytes += event.audio.size();
        // Partial transcripts are only sent in the asr dialect; omni sees text only at commit.
        if (m_dialect == realtime::Dialect::asr && hypothesis != m_lastPartial) {
            const auto [text, stash] = splitStable(m_lastPartial, hypothesis);
            m_lastPartial = hypothesis;
            send(realtime::serverEvent(u"conversation.item.input_audio_transcription.text"_s,
                                       QJsonObject{{u"item_id"_s, m_itemId},
                                                   {u"content_index"_s, 0},
                                                   {u"text"_s, text},
                                                   {u"stash"_s, stash}}));
        }
    } else if (event.type == u"input_audio_buffer.clear"_s) {
        // Clearing finishes the recogniser's utterance and throws its text away; the item id stays
        // the same.
        m_recognizer->finish();
        m_uncommittedBytes = 0;
        m_lastPartial.clear();
        send(realtime::serverEvent(u"input_audio_buffer.cleared"_s));
    } else if (event.type == u"input_audio_buffer.commit"_s) {
        commit();
    } else if (event.type == u"session.finish"_s) {
        // Finish commits only when audio is pending. It answers "session.finished" but does not
        // close the connection here.
        if (m_uncommittedBytes > 0)
            commit();
        send(realtime::serverEvent(u"session.finished"_s));
    } else if (event.type == u"response.create"_s) {
        respond(event.response);
    } else if (event.type == u"response.cancel"_s) {
        // Responses are produced at once; there is never one to cancel.
    }
}

void RealtimeRelaySession::commit() {
    // The first commit uses the constructor's item id with a null previous item; each later one
    // makes a fresh id and links the one before it, so the third commit points at the second's id.
    const QString previousItem = m_items > 0 ? m_itemId : QString();
    if (m_items > 0)
        m_itemId = QString(u"item_"_s + randomToken(9));
    ++m_items;
    // finish runs even when nothing is uncommitted, so an empty commit still produces an item with
    // whatever text the recogniser returns.
    const QString transcript = m_recognizer->finish();
    m_uncommittedBytes = 0;
    m_lastPartial.clear();
    m_lastTranscript = transcript;
    m_hasCommitted = true;
    send(realtime::serverEvent(u"input_audio_buffer.committed"_s,
                               QJsonObject{{u"item_id"_s, m_itemId},
                                           {u"previous_item_id"_s, previousItem.isEmpty() ? QJsonValue() : QJsonValue(previousItem)}}));
    if (m_dialect == realtime::Dialect::omni) {
        send(realtime::serverEvent(
            u"conversation.item.created"_s,
            QJsonObject{{u"item"_s, QJsonObject{{u"id"_s, m_itemId},
                                               {u"type"_s, u"message"_s},
                                               {u"role"_s, u"user"_s},
                                               {u"content"_s, QJsonArray{QJsonObject{{u"type"_s, u"input_audio"_s}}}}}}}));
    }
    send(realtime::serverEvent(u"conversation.item.input_audio_transcription.completed"_s,
                               QJsonObject{{u"item_id"_s, m_itemId}, {u"content_index"_s, 0}, {u"transcript"_s, transcript}}));
}

// Sends the full sequence of events for one response in one call, which is why "response.cancel"
// never has anything to act on.
void RealtimeRelaySession::respond(const QJsonObject& response) {
    const QString directive = response.value(u"instructions"_s).toString();
    // With the flag set, any non-empty instructions are refused, not only language directives.
    if (!directive.isEmpty() && m_settings.omniRejectLanguageOverride) {
        send(realtime::errorEvent(u"invalid_parameter"_s, u"Per-response instructions are not supported"_s));
        return;
    }
    // Before the first commit the response is empty; after that it repeats the last transcript,
    // passed through polishText.
    QString text = m_hasCommitted ? polishText(m_lastTranscript) : QString();
    // Directives this model understands: the output language. It cannot translate, so a request for a language
    // other than the spoken one is answered in the spoken language, and said so in the log.
    if (directive.contains(u"output in Mandarin Chinese"_s) || directive.contains(u"written Cantonese"_s)) {
        m_log(u"[OmniRelay] cannot translate offline; answering in the spoken language"_s);
    } else if (!directive.isEmpty() && !directive.contains(u"output in English"_s)) {
        // Directives that ask for English, and those matched above, are accepted without this
        // message.
        m_log(u"[OmniRelay] per-response instructions not understood; ignored"_s);
    }
    const QString responseId = QString(u"resp_"_s + randomToken(9));
    const QString outputId = QString(u"item_"_s + randomToken(9));
    const QJsonObject part{{u"type"_s, u"text"_s}, {u"text"_s, text}};
    const QJsonObject item{{u"id"_s, outputId}, {u"type"_s, u"message"_s}, {u"role"_s, u"assistant"_s},
                           {u"content"_s, QJsonArray{part}}};
    const QJsonObject ids{{u"response_id"_s, responseId}, {u"item_id"_s, outputId}, {u"output_index"_s, 0},
                          {u"content_index"_s, 0}};
    // Adds the shared ids to each event; an id key already present in `extra` is overwritten.
    auto with = [&ids](QJsonObject extra) {
        for (auto it = ids.begin(); it != ids.end(); ++it)
            extra.insert(it.key(), it.value());
        return extra;
    };
    // Events go out in a fixed order: created, item added, part added, deltas, text done, part
    // done, item done, response done.
    send(realtime::serverEvent(u"response.created"_s,
                               QJsonObject{{u"response"_s, QJsonObject{{u"id"_s, responseId}, {u"status"_s, u"in_progress"_s}}}}));
    send(realtime::serverEvent(u"response.output_item.added"_s,
                               QJsonObject{{u"response_id"_s, responseId}, {u"output_index"_s, 0}, {u"item"_s, item}}));
    send(realtime::serverEvent(u"response.content_part.added"_s, with({{u"part"_s, QJsonObject{{u"type"_s, u"text"_s}, {u"text"_s, QString()}}}})));
    // Deltas word by word, each with the blank that follows it.
    qsizetype start = 0;
    // "hi there" gives the deltas "hi " and "there". Runs of blanks become single-blank deltas, so
    // the deltas joined together always equal `text`.
    while (start < text.size()) {
        qsizetype end = text.indexOf(u' ', start);
        end = end < 0 ? text.size() : end + 1;
        send(realtime::serverEvent(u"response.text.delta"_s, with({{u"delta"_s, text.mid(start, end - start)}})));
        start = end;
    }
    // The full text is sent again, so a client does not have to join the deltas itself.
    send(realtime::serverEvent(u"response.text.done"_s, with({{u"text"_s, text}})));
    send(realtime::serverEvent(u"response.content_part.done"_s, with({{u"part"_s, part}})));
    send(realtime::serverEvent(u"response.output_item.done"_s,
                               QJsonObject{{u"response_id"_s, responseId}, {u"output_index"_s, 0}, {u"item"_s, item}}));
    // The final event repeats the whole output item with the status "completed".
    send(realtime::serverEvent(u"response.done"_s,
                               QJsonObject{{u"response"_s, QJsonObject{{u"id"_s, responseId},
                                                                     {u"status"_s, u"completed"_s},
                                                                     {u"output"_s, QJsonArray{item}}}}}));
}

} // namespace lb
