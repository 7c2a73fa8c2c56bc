#include "RealtimeRecogniser.h"

#include "app/PelioError.h"
#include "core/Log.h"

#include <QPointer>

#include <exception>

using namespace Qt::StringLiterals;

namespace pelio {

RealtimeRecogniser::RealtimeRecogniser(APIClient& api, core::Clock& clock, RealtimeSocketOptions socketOptions,
                                       RealtimeSessionConfig sessionConfig, QObject* parent)
    : QObject(parent), m_clock(clock), m_socketOptions(std::move(socketOptions)),
      m_sessionCache(api, clock, std::move(sessionConfig)) {}

RealtimeRecogniser::~RealtimeRecogniser() {
    m_partialCallback = {};
    if (m_sessionReadyContinuation)
        m_sessionReadyContinuation->cancel();
    if (m_streamContinuation)
        m_streamContinuation->finish();
}

QCoro::Task<void> RealtimeRecogniser::seedSession(RealtimeSessionResponse session) {
    m_sessionCache.seedSession(session);
    co_return;
}

QCoro::Task<TranscriptStream> RealtimeRecogniser::startStreaming(PartialCallback partialCallback,
                                                                 core::CancellationToken token) {
    if (m_state != State::idle)
        closeConnection();

    const RealtimeSessionResponse session = co_await m_sessionCache.resolveSessionURL(token);

    resetTranscript();
    m_finalContinuation.rearm();
    m_pendingAudio.clear();
    m_partialCallback = std::move(partialCallback);
    m_state = State::connecting;
    const quint64 generation = ++m_streamGeneration;

    std::exception_ptr failure;
    SocketPtr socket;
    try {
        const Headers headers = connectionHeaders();
        const QUrl url = m_sessionCache.validateSession(session);
        socket = makeRealtimeSocket(m_socketOptions);
        m_webSocketTask = socket;
        socket->open(url, headers);
        m_sessionReadyContinuation.emplace(token);
        const core::CancellationToken handshakeToken = m_sessionReadyContinuation->token();
        co_await performHandshake(socket, handshakeToken);
    } catch (...) {
        failure = std::current_exception();
    }
    // A cleanup while the handshake ran has abandoned this start.
    if (!failure && (m_streamGeneration != generation || m_webSocketTask != socket))
        failure = std::make_exception_ptr(core::CancellationError());
    if (failure) {
        if (m_streamGeneration == generation)
            closeConnection();
        std::rethrow_exception(failure);
    }
    m_sessionReadyContinuation.reset();

    m_state = State::streaming;
    if (!m_pendingAudio.isEmpty())
        co_await flushPendingAudio(socket, std::exchange(m_pendingAudio, {}));

    receiveLoop(socket);

    QPointer<RealtimeRecogniser> self(this);
    auto ends = makeRecogniserStream(this, [self, generation] {
        RealtimeRecogniser* recogniser = self.data();
        if (recogniser && recogniser->m_streamGeneration == generation)
            recogniser->closeConnection();
    });
    m_streamContinuation = ends.second;
    co_return ends.first;
}

QCoro::Task<void> RealtimeRecogniser::sendAudio(QByteArray chunk, core::CancellationToken token) {
    if (m_state == State::connecting) {
        m_pendingAudio.append(chunk);
        co_return;
    }
    if (m_state == State::streaming && m_webSocketTask)
        co_await sendChunk(m_webSocketTask, std::move(chunk), token);
}

QCoro::Task<void> RealtimeRecogniser::receiveLoop(SocketPtr socket) {
    QPointer<RealtimeRecogniser> self(this);
    while (true) {
        const RealtimeSocket::Received received = co_await socket->receiveOrFailure();
        // The recogniser is gone, or this connection was closed and perhaps replaced.
        if (!self || m_webSocketTask != socket)
            co_return;
        if (!received.message) {
            if (m_state == State::connecting || m_state == State::streaming)
                core::logLine(logPrefix() + u" WebSocket error: "_s + received.failure);
            finishStreams();
            co_return;
        }
        handleMessage(*received.message);
        if (m_state != State::streaming && m_state != State::stopping)
            co_return;
    }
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
    if (m_state == State::connecting || m_state == State::streaming) {
        m_state = State::stopping;
        if (SocketPtr socket = m_webSocketTask)
            co_await sendEndOfAudio(socket);
        co_await m_finalContinuation.wait(m_clock, finalResultTimeout);
    }
    const QString result = transcriptText().trimmed();
    closeConnection();
    co_return result;
}

QCoro::Task<void> RealtimeRecogniser::cleanup() {
    closeConnection();
    co_return;
}

void RealtimeRecogniser::closeConnection() {
    SocketPtr socket = std::exchange(m_webSocketTask, {});
    m_state = State::idle;
    m_pendingAudio.clear();
    m_partialCallback = {};
    onCleanup();
    if (auto producer = std::exchange(m_streamContinuation, std::nullopt))
        producer->finish();
    m_finalContinuation.release();
    if (auto sessionReady = std::exchange(m_sessionReadyContinuation, std::nullopt))
        sessionReady->cancel();
    if (socket)
        socket->close();
}

} // namespace pelio
