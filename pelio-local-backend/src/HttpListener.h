#pragma once

#include "Clock.h"
#include "LoopbackHost.h"

#include <QHostAddress>
#include <QList>
#include <QTcpServer>
#include <QTimer>

namespace lb {

class HttpConnectionGuard;

// What one HTTP service accepts from the outside, in size and time. Every limit applies while bytes arrive,
// before the request reaches the HTTP parser that buffers it whole.
struct HttpConnectionLimits {
    qint64 maxHeaderBytes = 32 * 1024;
    qint64 maxBodyBytes = 1024 * 1024;
    // Bytes of unfinished requests held over all connections of the service; beyond it the connection
    // that goes over is answered 503.
    qint64 maxBufferedBytes = 32 * 1024 * 1024;
    qint64 idleTimeoutMs = 15'000;   // a connection waiting for its first or next request
    qint64 headerTimeoutMs = 10'000; // from a request's first byte to the end of its head
    qint64 bodyTimeoutMs = 30'000;   // from the end of a head to the end of its body
    qint64 lingerMs = 2'000;         // reading and dropping what a refused client still sends
    // Open connections. At the cap, a connection that has waited `evictableAfterMs` in its state (idle,
    // head, or body, in that order) gives up its place to a new one; when none has, new connections wait
    // in the system's queue until one goes. A peer at its own cap with none old enough is refused.
    int maxConnections = 512;
    int maxConnectionsPerPeer = 512;
    qint64 evictableAfterMs = 250;
    int sweepIntervalMs = 1000; // how often deadlines are checked; 0: only by closeExpiredConnections()
};

struct HttpConnectionStats {
    int open = 0;             // accepted and not yet gone, closing ones included
    int closing = 0;          // answered with a refusal or timed out, waiting for the client to go
    qint64 bufferedBytes = 0; // bytes of unfinished requests
    qint64 evicted = 0;       // closed to make room for newer connections, since start
    qint64 refused = 0;       // closed at once because their peer held its share, since start
    bool accepting = true;    // false while new connections wait for room
};

// The listening socket of one HTTP service. Each accepted connection gets a guard that sees its bytes
// before the HTTP parser does (its readyRead slot is connected first) and frames them: a request over a
// limit, with a foreign Host, or too slow is answered and closed by the guard, so the parser never buffers
// it. Deadlines follow the injected clock and are checked every `sweepIntervalMs`.
class HttpListener final : public QTcpServer {
public:
    HttpListener(HttpConnectionLimits limits, AllowedHosts hosts, const Clock& clock, QObject* parent = nullptr);
    ~HttpListener() override;

    HttpConnectionStats stats() const;
    // Answers or closes every connection whose deadline has passed by the clock, and makes room for waiting
    // connections when a held one has become old enough to give up its place.
    void closeExpiredConnections();
    // The HTTP server has handed a request of `socket` to its handler.
    void noteRequestHandled(QTcpSocket* socket);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    friend class HttpConnectionGuard;

    static constexpr int defaultMaxPendingConnections = 30;

    bool evictOne(const QHostAddress* peer);
    void stopAccepting();
    void resumeAcceptingWhenRoom();
    void recoverFromAcceptError();
    void forget(HttpConnectionGuard* guard);

    HttpConnectionLimits m_limits;
    AllowedHosts m_hosts;
    const Clock& m_clock;
    QList<HttpConnectionGuard*> m_guards;
    quint64 m_serial = 0;
    qint64 m_bufferedBytes = 0;
    qint64 m_evicted = 0;
    qint64 m_refused = 0;
    bool m_accepting = true;
    QTimer m_sweep;
    QTimer m_acceptRetry;
    QTimer m_roomCheck;
};

} // namespace lb
