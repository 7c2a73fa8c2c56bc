/*
 * Adapts the Doubao relay to the hooks of RealtimeRecogniser. Each connection gets a new connect
 * id header, and the handshake sends the configuration frame and accepts only a full server
 * response within handshakeTimeout. Audio buffered while connecting is joined into one frame,
 * chunks go out as non-final gzip audio frames, and the end of the audio is a separate empty final
 * frame. Incoming frames are read through doubao::readServerFrame; because each result holds the
 * whole text so far, m_fullTranscript is replaced rather than appended before delivery.
 */
#include "DoubaoASR.h"

#include "DoubaoFrame.h"

#include "app/PelioError.h"
#include "core/Clock.h"
#include "core/Log.h"
#include "core/Race.h"
#include "platform/PlatformIdentity.h"

#include <QUuid>

#include <utility>

using namespace Qt::StringLiterals;

namespace pelio {

DoubaoASR::DoubaoASR(APIClient& api, core::Clock& clock, RealtimeSocketOptions socketOptions, QObject* parent)
    : RealtimeRecogniser(api, clock, std::move(socketOptions), RealtimeSessionConfig::doubaoASR(), parent) {}

QString DoubaoASR::userID() {
    return u"pelio-"_s + platform::clientPlatformSlug;
}

void DoubaoASR::resetTranscript() {
    m_fullTranscript.clear();
    m_currentSentence.clear();
}

RealtimeRecogniser::Headers DoubaoASR::connectionHeaders() {
    // A new upper-case UUID without braces on each call, so every connection carries its own id.
    const QString connectID = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    return {{"X-Api-Connect-Id", connectID.toUtf8()}};
}

QCoro::Task<void> DoubaoASR::performHandshake(SocketPtr socket, core::CancellationToken token) {
    // Taken before the first wait: nothing of the recogniser is touched after it (it may be gone by then).
    core::Clock& clock = m_clock;
    co_await socket->sendBinary(doubao::buildFullClientRequest(userID()), token);

    // Named, not a temporary inside the co_await: GCC 12 mishandles the lifetime of such temporaries.
    auto receiveOne = [socket](core::CancellationToken t) { return socket->receive(t); };
    auto message = co_await core::withTimeout(clock, handshakeTimeout, std::move(receiveOne), token);
    if (!message)
        throw PelioError::asrFailed(u"Doubao ASR connection timed out (10s)"_s);
    if (!message->binary)
        throw PelioError::asrFailed(u"Unexpected handshake message format"_s);
    // A frame of four bytes or more always yields a type, taken from the high nibble of byte 1. An
    // error frame is logged with its code and message before failing, and any other type fails
    // with its hex value: an audio frame of type 2 reads "0x2".
    const auto kind = doubao::messageType(message->data);
    if (!kind)
        throw PelioError::asrFailed(u"Invalid Doubao handshake response"_s);
    if (*kind == doubao::type::fullServerResponse)
        co_return;
    if (*kind == doubao::type::errorMessage) {
        core::logLine(doubao::errorFrameLogLine(message->data));
        throw PelioError::asrFailed(u"Doubao ASR handshake failed"_s);
    }
    throw PelioError::asrFailed(u"Unexpected handshake message type: 0x"_s + QString::number(*kind, 16));
}

QList<QByteArray> DoubaoASR::batchBufferedAudio(QList<QByteArray> chunks) {
    // Everything that arrived while connecting goes out as one frame.
    QByteArray joined;
    // Always returns exactly one element: three 3,200-byte chunks become one 9,600-byte element,
    // and an empty list gives one empty array.
    for (const QByteArray& chunk : chunks)
        joined.append(chunk);
    return {joined};
}

QCoro::Task<void> DoubaoASR::sendChunk(SocketPtr socket, QByteArray chunk, core::CancellationToken token) {
    // Never marks the frame as last; only sendEndOfAudio ends the audio.
    co_await socket->sendBinary(doubao::buildAudioFrame(chunk, false), token);
}

void DoubaoASR::handleMessage(const RealtimeSocket::Message& message) {
    const doubao::ServerFrame reading = doubao::readServerFrame(message.data);
    // Log first, then text, then end, so the result in a final frame is delivered before
    // finishStreams closes the streams.
    if (!reading.logLine.isEmpty())
        core::logLine(reading.logLine);
    if (reading.text)
        handleResult(*reading.text);
    if (reading.ends)
        finishStreams();
}

void DoubaoASR::handleResult(const QString& text) {
    m_fullTranscript = text;
    m_currentSentence.clear();
    // transcriptText() is m_fullTranscript plus the sentence just cleared, so this delivers the
    // new result trimmed: " hello " goes out as "hello".
    deliver(transcriptText().trimmed());
}

QCoro::Task<void> DoubaoASR::sendEndOfAudio(SocketPtr socket) {
    try {
        co_await socket->sendBinary(doubao::endOfAudioFrame());
    } catch (...) {
        // The final wait still gives a result already on its way a chance.
    }
}

} // namespace pelio
