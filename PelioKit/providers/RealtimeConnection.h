#pragma once

#include "RealtimeSessionCache.h"
#include "RealtimeSocket.h"
#include "RealtimeState.h"

#include "app/RealtimeSessionResponse.h"
#include "core/Cancellation.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace pelio {

class APIClient;
namespace core {
class Clock;
}

// What a realtime client adds to the shared connection core: its wire format, and what it does at each step
// of a connection's life. The core calls these on the client's thread and only while the client lives.
// The tasks a client returns here may outlive it (a wait ends after the client is gone): each takes what it
// needs before its first wait and touches nothing of the client after it.
class RealtimeProtocol {
public:
    using SocketPtr = std::shared_ptr<RealtimeSocket>;
    using Headers = QList<std::pair<QByteArray, QByteArray>>;

    virtual ~RealtimeProtocol() = default;

    // A start has its session and is about to connect with it (still idle; the core then drops the audio
    // buffered so far and turns to connecting).
    virtual void beginConnection(const RealtimeSessionResponse& session) = 0;
    // The headers of the opening request.
    virtual Headers connectionHeaders() = 0;
    // The connection to `url` is opening.
    virtual void connectionOpening(const QUrl& /*url*/) {}
    // Runs on the opening connection (its sends wait for the opening); bounded by the protocol's own timeout.
    // `token` is cancelled by a close, a new start or the start's own token.
    virtual QCoro::Task<void> performHandshake(SocketPtr socket, core::CancellationToken token) = 0;
    // The handshake failed (it was not cancelled); the connection is closed right after.
    virtual void handshakeFailed(const std::exception_ptr& /*error*/) {}
    // The handshake is done (the state is streaming, or stopping when a stop came meanwhile); the audio
    // buffered meanwhile goes out next, then the receive loop starts.
    virtual void streamingBegins(qsizetype /*bufferedChunks*/) {}
    // How the chunks buffered while connecting go out: each as its own message unless the protocol joins
    // them.
    virtual QList<QByteArray> batchBufferedAudio(QList<QByteArray> chunks) { return chunks; }
    // Sends one chunk of audio (or one batch of buffered chunks); a failure reaches the caller.
    virtual QCoro::Task<void> sendChunk(SocketPtr socket, QByteArray chunk,
                                        core::CancellationToken token) = 0;
    // The buffered chunks went out (each failure passed over), and the connection is still this one.
    virtual void bufferedAudioFlushed(const QList<QByteArray>& /*chunks*/) {}
    // The start is complete: the buffered audio is out and the receive loop runs.
    virtual void connectionReady(const SocketPtr& /*socket*/) {}
    // One message received while streaming or stopping.
    virtual void messageReceived(const RealtimeSocket::Message& message, const SocketPtr& socket) = 0;
    // The receive loop found the connection failed or closed (after the core wrote the error line).
    virtual void connectionLost() = 0;
    // Every close, first, while the state is still `state`.
    virtual void connectionClosing(RealtimeState state) = 0;
    // "[DoubaoASR]", "[QwenASR]", "[QwenOmni]": starts the core's diagnostic lines.
    virtual QString logPrefix() const = 0;
};

// The realtime-connection core shared by the recognisers and the Flow Mode client: the state, the session
// cache, the connection (opened within the socket's 60-second deadline), the handshake raced against a close,
// the audio buffered while connecting and flushed after the handshake, the receive loop, and the liveness
// guard that keeps every task that resumes after a close, a new start or the client's end from acting on
// what is gone. The client holds it as a member and implements the protocol. Lives on the client's thread.
class RealtimeConnection {
public:
    using State = RealtimeState;
    using SocketPtr = RealtimeProtocol::SocketPtr;
    using Headers = RealtimeProtocol::Headers;

    // What a task that waited checks before it acts: that the client still lives (it has not begun to go)
    // and that no close or new start came since the guard was taken. A guard outlives its core safely.
    class Guard {
    public:
        // The client still lives.
        bool alive() const { return *m_alive && !m_owner.isNull(); }
        // Alive, and no close or new start since.
        bool current() const { return alive() && m_connection->m_generation == m_generation; }
        // Current, on the connection `socket`.
        bool current(const SocketPtr& socket) const { return current() && m_connection->m_socket == socket; }
        // Throws CancellationError unless current.
        void ensureCurrent() const;
        void ensureCurrent(const SocketPtr& socket) const;

    private:
        friend class RealtimeConnection;
        Guard(std::shared_ptr<const bool> alive, QObject* owner, const RealtimeConnection* connection,
              quint64 generation)
            : m_alive(std::move(alive)), m_owner(owner), m_connection(connection), m_generation(generation) {}
        std::shared_ptr<const bool> m_alive;
        QPointer<QObject> m_owner;
        const RealtimeConnection* m_connection;
        quint64 m_generation;
    };

    // `owner` is the client that holds the core and implements `protocol`; its life is the guard's. `api`
    // and `clock` must outlive the core.
    RealtimeConnection(QObject& owner, RealtimeProtocol& protocol, APIClient& api, core::Clock& clock,
                       RealtimeSocketOptions socketOptions, RealtimeSessionConfig sessionConfig);
    // shutdown(); a session fetch still running is cancelled with the cache.
    ~RealtimeConnection();
    RealtimeConnection(const RealtimeConnection&) = delete;
    RealtimeConnection& operator=(const RealtimeConnection&) = delete;

    // Closes an earlier connection, obtains a realtime session, connects (the socket's opening deadline, then
    // the protocol's handshake), flushes the audio buffered meanwhile and starts the receive loop. A close or
    // a new start cancels it at once, while it waits for the session as while the handshake runs (a session
    // fetch it started goes on for the cache). Throws the connection or handshake error (the connection is
    // then closed); CancellationError when `token` is cancelled, when a close or a new start came first, or
    // when the client is gone.
    QCoro::Task<void> start(core::CancellationToken token = {});

    // Buffered while connecting, sent while streaming (a send failure reaches the caller), dropped otherwise.
    QCoro::Task<void> sendAudio(QByteArray chunk, core::CancellationToken token = {});

    // Calls the protocol's connectionClosing(state), then returns to idle, drops the buffered audio, cancels
    // a start in progress and closes the connection (code 1000). Whatever waited on the connection sees a
    // close. Safe in any state and twice.
    void close();

    // The client is going: from now on every guard reads it gone. Cancels a start in progress and closes the
    // connection (which ends the receive loop); calls no hook. The client calls it first thing in its
    // destructor, so that nothing that runs while its parts go acts on them. Safe twice.
    void shutdown();

    State state() const { return m_state; }
    // Whether the relay dropped the connection while the audio was still going out (connecting or
    // streaming, not after a stop), since the last start; taking it clears it. A stop or finish after such a
    // drop has no final result to wait for and reports the loss instead.
    bool takeLostConnection() { return std::exchange(m_lostWhileStreaming, false); }
    // Moves a connecting or streaming connection on to stopping.
    void setStopping();
    // The current connection, if any.
    const SocketPtr& socket() const { return m_socket; }
    Guard guard() const { return Guard(m_alive, m_owner, this, m_generation); }
    RealtimeSessionCache& sessionCache() { return m_sessionCache; }

private:
    QCoro::Task<void> flushBufferedAudio(Guard guard, SocketPtr socket);
    QCoro::Task<void> receiveLoop(Guard guard, SocketPtr socket);

    QObject* m_owner;
    // False once the client has begun to go.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    RealtimeProtocol& m_protocol;
    core::Clock& m_clock;
    RealtimeSocketOptions m_socketOptions;
    RealtimeSessionCache m_sessionCache;

    State m_state = State::idle;
    SocketPtr m_socket;
    QList<QByteArray> m_pendingAudio;
    // Cancels the start in progress (its wait for the session, its handshake) when closed or started anew.
    std::optional<core::CancellationSource> m_startInProgress;
    // Counts starts and closes, so that a task that waited sees whether its connection was closed.
    quint64 m_generation = 0;
    bool m_lostWhileStreaming = false;
};

} // namespace pelio
