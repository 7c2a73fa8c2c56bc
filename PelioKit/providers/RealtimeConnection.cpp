#include "RealtimeConnection.h"

#include "core/Clock.h"
#include "core/Log.h"

using namespace Qt::StringLiterals;

namespace pelio {

void RealtimeConnection::Guard::ensureCurrent() const {
    if (!current())
        throw core::CancellationError();
}

void RealtimeConnection::Guard::ensureCurrent(const SocketPtr& socket) const {
    if (!current(socket))
        throw core::CancellationError();
}

RealtimeConnection::RealtimeConnection(QObject& owner, RealtimeProtocol& protocol, APIClient& api,
                                       core::Clock& clock, RealtimeSocketOptions socketOptions,
                                       RealtimeSessionConfig sessionConfig)
    : m_owner(&owner), m_protocol(protocol), m_clock(clock), m_socketOptions(std::move(socketOptions)),
      m_sessionCache(api, clock, std::move(sessionConfig)) {}

RealtimeConnection::~RealtimeConnection() {
    shutdown();
}

void RealtimeConnection::shutdown() {
    *m_alive = false;
    ++m_generation;
    if (auto starting = std::exchange(m_startInProgress, std::nullopt))
        starting->cancel();
    // Ends the receive loop, which holds the connection too.
    if (SocketPtr socket = std::exchange(m_socket, {}))
        socket->close();
}

QCoro::Task<void> RealtimeConnection::start(core::CancellationToken token) {
    if (m_state != State::idle)
        close();
    // A start still waiting for its session is abandoned for this one.
    if (auto earlier = std::exchange(m_startInProgress, std::nullopt))
        earlier->cancel();
    ++m_generation;
    m_lostWhileStreaming = false;
    const Guard guard = this->guard();
    m_startInProgress.emplace(token);
    const core::CancellationToken startToken = m_startInProgress->token();

    const RealtimeSessionResponse session = co_await m_sessionCache.resolveSessionURL(startToken);
    // Closed, started anew or gone while the session was being obtained: this start is abandoned.
    guard.ensureCurrent();

    m_protocol.beginConnection(session);
    m_pendingAudio.clear();
    m_state = State::connecting;

    QUrl url;
    Headers headers;
    try {
        url = m_sessionCache.validateSession(session);
        headers = m_protocol.connectionHeaders();
    } catch (...) {
        close();
        throw;
    }

    const SocketPtr socket = makeRealtimeSocket(m_socketOptions, m_clock);
    m_socket = socket;
    socket->open(url, headers);
    m_protocol.connectionOpening(url);

    std::exception_ptr failure;
    try {
        co_await m_protocol.performHandshake(socket, startToken);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!guard.alive())
        std::rethrow_exception(failure ? failure : std::make_exception_ptr(core::CancellationError()));
    // A close or a new start while the handshake ran has abandoned this start.
    if (!failure && !guard.current(socket))
        failure = std::make_exception_ptr(core::CancellationError());
    if (failure) {
        if (guard.current()) {
            if (!core::isCancellation(failure)) {
                m_protocol.handshakeFailed(failure);
                // A relay that refused or never answered may no longer know this session (restarted,
                // revoked): the next start asks the backend for a new one.
                m_sessionCache.forgetSession();
            }
            close();
        }
        std::rethrow_exception(failure);
    }
    m_startInProgress.reset();

    // A stop that came while connecting has already moved the connection on.
    if (m_state == State::connecting)
        m_state = State::streaming;
    m_protocol.streamingBegins(m_pendingAudio.size());
    co_await flushBufferedAudio(guard, socket);
    guard.ensureCurrent(socket);

    receiveLoop(guard, socket);
    if (guard.current(socket))
        m_protocol.connectionReady(socket);
}

QCoro::Task<void> RealtimeConnection::flushBufferedAudio(Guard guard, SocketPtr socket) {
    if (m_pendingAudio.isEmpty())
        co_return;
    const QList<QByteArray> chunks = std::exchange(m_pendingAudio, {});
    const QList<QByteArray> batches = m_protocol.batchBufferedAudio(chunks);
    for (const QByteArray& batch : batches) {
        // Closed or gone meanwhile: what is left belonged to a closed connection.
        if (!guard.current(socket))
            co_return;
        try {
            co_await m_protocol.sendChunk(socket, batch, {});
        } catch (...) {
            // The next one may still get through; audio sent later reports its own failures.
        }
    }
    if (guard.current(socket))
        m_protocol.bufferedAudioFlushed(chunks);
}

QCoro::Task<void> RealtimeConnection::sendAudio(QByteArray chunk, core::CancellationToken token) {
    if (m_state == State::connecting) {
        m_pendingAudio.append(chunk);
        co_return;
    }
    if (m_state == State::streaming && m_socket) {
        // The connection lives in this frame: a close may let go of it while the send waits.
        const SocketPtr socket = m_socket;
        co_await m_protocol.sendChunk(socket, std::move(chunk), token);
    }
}

QCoro::Task<void> RealtimeConnection::receiveLoop(Guard guard, SocketPtr socket) {
    while (true) {
        const RealtimeSocket::Received received = co_await socket->receiveOrFailure();
        // The client is gone, or this connection was closed and perhaps replaced.
        if (!guard.alive() || m_socket != socket)
            co_return;
        if (!received.message) {
            if (m_state == State::connecting || m_state == State::streaming) {
                core::logLine(m_protocol.logPrefix() + u" WebSocket error: "_s + received.failure);
                m_lostWhileStreaming = true;
                m_sessionCache.forgetSession();
            }
            m_protocol.connectionLost();
            co_return;
        }
        m_protocol.messageReceived(*received.message, socket);
        if (!guard.alive() || (m_state != State::streaming && m_state != State::stopping))
            co_return;
    }
}

void RealtimeConnection::setStopping() {
    if (m_state == State::connecting || m_state == State::streaming)
        m_state = State::stopping;
}

void RealtimeConnection::close() {
    m_protocol.connectionClosing(m_state);
    SocketPtr socket = std::exchange(m_socket, {});
    m_state = State::idle;
    m_pendingAudio.clear();
    ++m_generation;
    if (auto starting = std::exchange(m_startInProgress, std::nullopt))
        starting->cancel();
    if (socket)
        socket->close();
}

} // namespace pelio
