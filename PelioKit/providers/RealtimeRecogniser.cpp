#include "RealtimeRecogniser.h"

#include "app/PelioError.h"
#include "core/Log.h"

#include <QPointer>

#include <exception>

using namespace Qt::StringLiterals;

namespace pelio {

RealtimeRecogniser::RealtimeRecogniser(APIClient& api, core::Clock& clock,
                                       RealtimeSocketOptions socketOptions,
                                       RealtimeSessionConfig sessionConfig, QObject* parent)
    : QObject(parent), m_clock(clock),
      m_connection(*this, *this, api, clock, std::move(socketOptions), std::move(sessionConfig)) {}

RealtimeRecogniser::~RealtimeRecogniser() {
    m_connection.shutdown();
    m_partialCallback = {};
    m_startedStream.reset();
    if (auto producer = std::exchange(m_streamContinuation, std::nullopt))
        producer->finish();
    // A stop still waiting resumes, sees the recogniser gone and ends with CancellationError.
    m_finalContinuation.release();
}

QCoro::Task<void> RealtimeRecogniser::seedSession(RealtimeSessionResponse session) {
    m_connection.sessionCache().seedSession(session);
    co_return;
}

QCoro::Task<TranscriptStream> RealtimeRecogniser::startStreaming(PartialCallback partialCallback,
                                                                 core::CancellationToken token) {
    if (m_connection.state() != State::idle)
        m_connection.close();
    QPointer<RealtimeRecogniser> self(this);
    m_partialCallback = std::move(partialCallback);

    co_await m_connection.start(token);
    // start() ends only while the recogniser lives and the connection is this start's; checked all the same.
    if (!self || !m_startedStream)
        throw core::CancellationError();
    TranscriptStream stream = std::move(*m_startedStream);
    m_startedStream.reset();
    co_return stream;
}

void RealtimeRecogniser::beginConnection(const RealtimeSessionResponse&) {
    resetTranscript();
    m_finalContinuation.rearm();
}

void RealtimeRecogniser::streamingBegins(qsizetype) {
    // The live transcript exists before anything is received: frames queued during the handshake reach it,
    // and a final frame among them ends it.
    QPointer<RealtimeRecogniser> self(this);
    const RealtimeConnection::Guard guard = m_connection.guard();
    auto ends = makeRecogniserStream(this, [self, guard] {
        // Only the connection this stream belongs to: a later one is left alone.
        if (self && guard.current())
            self->m_connection.close();
    });
    m_startedStream = std::move(ends.first);
    m_streamContinuation = std::move(ends.second);
}

void RealtimeRecogniser::connectionReady(const SocketPtr& socket) {
    // A stop that came while connecting left the end of the audio to be sent after the buffered audio.
    if (m_connection.state() == State::stopping)
        sendEndOfAudio(socket);
}

QCoro::Task<void> RealtimeRecogniser::sendAudio(QByteArray chunk, core::CancellationToken token) {
    return m_connection.sendAudio(std::move(chunk), std::move(token));
}

void RealtimeRecogniser::messageReceived(const RealtimeSocket::Message& message, const SocketPtr&) {
    handleMessage(message);
}

void RealtimeRecogniser::connectionLost() {
    finishStreams();
}

void RealtimeRecogniser::deliver(const QString& text) {
    if (m_partialCallback)
        m_partialCallback(text);
    if (m_streamContinuation)
        m_streamContinuation->yield(text);
}

void RealtimeRecogniser::finishStreams() {
    m_finalContinuation.release();
    if (m_streamContinuation)
        m_streamContinuation->finish();
}

QCoro::Task<QString> RealtimeRecogniser::stopStreaming() {
    // The relay dropped the connection while the user was still speaking: what was said after that never
    // arrived, so there is no final result to return, only the failure.
    if (m_connection.takeLostConnection()) {
        m_connection.close();
        throw PelioError::asrFailed(u"WebSocket disconnected"_s);
    }
    const State state = m_connection.state();
    if (state == State::connecting || state == State::streaming) {
        QPointer<RealtimeRecogniser> self(this);
        m_connection.setStopping();
        // While connecting, the start sends the end of the audio once the buffered audio is out (or the start
        // fails, which releases the wait); the eight seconds count from here either way. Not awaited: a send
        // that waits for the connection to open must not hold the stop past its time.
        if (state == State::streaming && m_connection.socket())
            sendEndOfAudio(m_connection.socket());
        co_await m_finalContinuation.wait(m_clock, finalResultTimeout);
        if (!self)
            throw core::CancellationError();
    }
    const QString result = transcriptText().trimmed();
    m_connection.close();
    co_return result;
}

QCoro::Task<void> RealtimeRecogniser::cleanup() {
    m_connection.close();
    co_return;
}

void RealtimeRecogniser::connectionClosing(State) {
    m_partialCallback = {};
    onCleanup();
    m_startedStream.reset();
    if (auto producer = std::exchange(m_streamContinuation, std::nullopt))
        producer->finish();
    m_finalContinuation.release();
}

} // namespace pelio
