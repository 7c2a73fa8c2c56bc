#include "HttpListener.h"

#include "HttpConnectionGuard.h"

#include <QPointer>
#include <QTcpSocket>

#include <algorithm>
#include <vector>

#include <unistd.h>

namespace lb {

namespace {

QHostAddress peerKey(const QHostAddress& address) {
    bool mapped = false;
    const quint32 ipv4 = address.toIPv4Address(&mapped);
    return mapped ? QHostAddress(ipv4) : address;
}

} // namespace

HttpListener::HttpListener(HttpConnectionLimits limits, AllowedHosts hosts, const Clock& clock, QObject* parent)
    : QTcpServer(parent), m_limits(limits), m_hosts(std::move(hosts)), m_clock(clock) {
    // Connections beyond the cap wait in the system's queue rather than being dropped.
    setListenBacklogSize(1024);
    if (m_limits.sweepIntervalMs > 0) {
        m_sweep.setInterval(m_limits.sweepIntervalMs);
        connect(&m_sweep, &QTimer::timeout, this, [this] { closeExpiredConnections(); });
        m_sweep.start();
    }
    m_acceptRetry.setSingleShot(true);
    m_acceptRetry.setInterval(50);
    connect(&m_acceptRetry, &QTimer::timeout, this, [this] {
        if (isListening() && m_accepting)
            resumeAccepting();
    });
    connect(this, &QTcpServer::acceptError, this, [this] { recoverFromAcceptError(); });
    // While new connections wait for room, look again as soon as a held one may have become old enough.
    m_roomCheck.setSingleShot(true);
    m_roomCheck.setInterval(int(std::clamp<qint64>(m_limits.evictableAfterMs, 10, 1000)));
    connect(&m_roomCheck, &QTimer::timeout, this, [this] {
        if (!m_accepting && !evictOne(nullptr))
            m_roomCheck.start();
    });
}

HttpListener::~HttpListener() {
    // The sockets, and their guards, go after this object's members; they must not call back.
    for (HttpConnectionGuard* guard : std::as_const(m_guards))
        guard->detach();
}

HttpConnectionStats HttpListener::stats() const {
    HttpConnectionStats stats;
    stats.open = int(m_guards.size());
    stats.closing = int(std::count_if(m_guards.begin(), m_guards.end(), [](auto* g) { return g->closing(); }));
    stats.bufferedBytes = m_bufferedBytes;
    stats.evicted = m_evicted;
    stats.refused = m_refused;
    stats.accepting = m_accepting;
    return stats;
}

void HttpListener::closeExpiredConnections() {
    const qint64 now = m_clock.nowMs();
    // Closing one connection changes the list; each guard re-checks its own state.
    QList<QPointer<HttpConnectionGuard>> guards;
    for (HttpConnectionGuard* guard : std::as_const(m_guards))
        guards.append(guard);
    for (const auto& guard : guards) {
        if (guard)
            guard->checkDeadline(now);
    }
    if (!m_accepting)
        evictOne(nullptr);
}

void HttpListener::incomingConnection(qintptr descriptor) {
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        ::close(int(descriptor));
        delete socket;
        return;
    }
    const QHostAddress peer = peerKey(socket->peerAddress());
    const auto fromPeer = std::count_if(m_guards.begin(), m_guards.end(), [&](auto* g) { return g->peer() == peer; });
    if (fromPeer >= m_limits.maxConnectionsPerPeer && !evictOne(&peer)) {
        // This peer holds its share with connections too young to close; it waits, not the others.
        ++m_refused;
        socket->abort();
        delete socket;
        return;
    }
    auto* guard = new HttpConnectionGuard(*this, socket, peer, ++m_serial);
    m_guards.append(guard);
    // The HTTP server takes the socket at once (pendingConnectionAvailable) and connects its parser.
    addPendingConnection(socket);
    guard->followParser();
    if (m_guards.size() >= m_limits.maxConnections && !evictOne(nullptr))
        stopAccepting();
}

void HttpListener::noteRequestHandled(QTcpSocket* socket) {
    for (HttpConnectionGuard* guard : std::as_const(m_guards)) {
        if (guard->socket() == socket) {
            guard->noteHandled();
            return;
        }
    }
}

// New connections stay in the system's queue until one of the open ones goes: with no pending connection
// allowed, the accepting loop stops before its next accept.
void HttpListener::stopAccepting() {
    m_accepting = false;
    setMaxPendingConnections(0);
    pauseAccepting();
    m_roomCheck.start();
}

void HttpListener::resumeAcceptingWhenRoom() {
    if (m_accepting || m_guards.size() >= m_limits.maxConnections || !isListening())
        return;
    m_accepting = true;
    setMaxPendingConnections(defaultMaxPendingConnections);
    resumeAccepting();
}

// Closes the connection that has least claim to stay (of `peer`, or of anyone), if one is old enough to
// judge; see HttpConnectionGuard::evictionRank.
bool HttpListener::evictOne(const QHostAddress* peer) {
    const qint64 now = m_clock.nowMs();
    struct Candidate {
        int rank;
        quint64 serial;
        HttpConnectionGuard* guard;
    };
    std::vector<Candidate> candidates;
    for (HttpConnectionGuard* guard : std::as_const(m_guards)) {
        if (peer && guard->peer() != *peer)
            continue;
        if (const auto rank = guard->evictionRank(now, m_limits.evictableAfterMs))
            candidates.push_back({*rank, guard->phaseSerial(), guard});
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return std::pair(a.rank, a.serial) < std::pair(b.rank, b.serial); });
    for (const Candidate& candidate : candidates) {
        // One whose bytes wait unread is about to move on, not idle.
        if (!candidate.guard->closing() && candidate.guard->hasUnreadInput())
            continue;
        ++m_evicted;
        candidate.guard->closeNow();
        return true;
    }
    return false;
}

// Accepting stops when the process runs out of descriptors; free one and try again shortly rather than
// stay deaf.
void HttpListener::recoverFromAcceptError() {
    evictOne(nullptr);
    if (!m_acceptRetry.isActive())
        m_acceptRetry.start();
}

void HttpListener::forget(HttpConnectionGuard* guard) {
    if (!m_guards.removeOne(guard))
        return;
    m_bufferedBytes -= guard->countedBytes();
    guard->setCountedBytes(0);
    guard->detach();
    resumeAcceptingWhenRoom();
}

} // namespace lb
