/*
 * Accepts TLS WebSocket connections and turns each one into a relay session once it passes, in
 * this order, the Host check, the path check, the token claim and the session caps. The first two
 * refusals only close the socket; later ones report the error in the path's protocol and give back
 * any claimed token. An admitted session becomes a child of the server and is counted globally and
 * per user, and its destroyed signal undoes that bookkeeping. A timer started by listen sweeps
 * every session's deadlines.
 */
#include "RelayServer.h"

#include "Recognizer.h"
#include "RelayError.h"
#include "RelaySessions.h"

#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QUrlQuery>
#include <QWebSocket>

using namespace Qt::StringLiterals;

namespace lb {
namespace {

// The TLS connection under an accepted WebSocket. The server keeps it among its own descendants; null if a
// Qt version stops doing so (then only what waits above TLS counts as unsent).
QSslSocket* tlsSocketOf(const QWebSocketServer& server, const QWebSocket& socket) {
    // findChildren searches recursively, and the WebSocket does not expose its TLS socket, so the
    // match is made by the peer's address and port.
    const QList<QSslSocket*> candidates = server.findChildren<QSslSocket*>();
    for (QSslSocket* tls : candidates) {
        if (tls->peerPort() == socket.peerPort() && tls->peerAddress() == socket.peerAddress())
            return tls;
    }
    return nullptr;
}

} // namespace

RelayServer::RelayServer(RelayTokens& tokens, RecognizerFactory& recognizers, RelaySettings settings, LogLine log,
                         QObject* parent)
    : QObject(parent), m_tokens(tokens), m_recognizers(recognizers), m_settings(std::move(settings)),
      m_log(std::move(log)), m_hosts(m_settings.extraHostNames),
      m_server(u"pelio-local-backend relay"_s, QWebSocketServer::SecureMode) {
    connect(&m_server, &QWebSocketServer::newConnection, this, &RelayServer::onNewConnection);
    connect(&m_server, &QWebSocketServer::peerVerifyError, this, [this](const QSslError& e) {
        m_log(u"[Relay] TLS: "_s + e.errorString());
    });
    // The timer only starts once listen succeeds, so no sweeps run before the server is serving.
    m_deadlineTimer.setInterval(m_settings.deadlineCheckMs);
    connect(&m_deadlineTimer, &QTimer::timeout, this, &RelayServer::checkDeadlines);
}

RelayServer::~RelayServer() {
    // Sessions are children of this object; end them before the recogniser pool goes.
    qDeleteAll(findChildren<RelaySession*>(Qt::FindDirectChildrenOnly));
}

bool RelayServer::listen(const QHostAddress& address, quint16 port, const TlsMaterial& tls, QString* error) {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificateChain(tls.chain);
    config.setPrivateKey(tls.privateKey);
    config.setPeerVerifyMode(QSslSocket::VerifyNone); // clients are not asked for certificates
    config.setProtocol(QSsl::TlsV1_2OrLater);
    m_server.setSslConfiguration(config);
    // `error` must be non-null here; on failure the timer stays stopped.
    if (!m_server.listen(address, port)) {
        *error = m_server.errorString();
        return false;
    }
    m_deadlineTimer.start();
    return true;
}

quint16 RelayServer::port() const { return m_server.serverPort(); }

void RelayServer::checkDeadlines() {
    // A session may end (and be deleted later) while others are checked.
    const QList<RelaySession*> sessions = findChildren<RelaySession*>(Qt::FindDirectChildrenOnly);
    for (const QPointer<RelaySession> session : sessions) {
        if (session)
            session->checkDeadlines();
    }
}

void RelayServer::onNewConnection() {
    // One newConnection signal may stand for several queued sockets, so all of them are drained.
    while (QWebSocket* socket = m_server.nextPendingConnection()) {
        const QUrl url = socket->requestUrl();
        const QString path = url.path();
        const QUrlQuery query(url);
        const bool doubaoPath = path == u"/ws/asr/doubao"_s;
        const bool qwenPath = path == u"/ws/asr/qwen"_s;
        const bool omniPath = path == u"/ws/omni"_s;
        const QByteArray host = socket->request().rawHeader("Host");
        // The Host check comes before the token check, so a request with a foreign Host never
        // consumes a token. The server's own port is passed along with the header.
        if (!m_hosts.accepts(host, port())) {
            // A page that pointed a name of its own at this machine must not reach the relay as its origin.
            m_log(u"[Relay] refused Host %1"_s.arg(QString::fromLatin1(host.left(64))));
            // Refused sockets are closed and then deleted later, because this loop still runs
            // inside the server's signal.
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated, u"unknown host"_s);
            socket->deleteLater();
            continue;
        }
        if (!doubaoPath && !qwenPath && !omniPath) {
            m_log(u"[Relay] refused unknown path %1"_s.arg(path.left(64)));
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated, u"unknown path"_s);
            socket->deleteLater();
            continue;
        }
        // Both "/ws/asr/qwen" and "/ws/omni" use the realtime protocol; their dialect is chosen
        // when the session is created.
        const RelayProtocol protocol = doubaoPath ? RelayProtocol::doubao : RelayProtocol::realtime;
        // Captures the current socket and path by reference, so it is only valid within this loop
        // iteration.
        const auto refuse = [&](RelayError error, const QString& reason) {
            m_log(u"[Relay] refused %1: %2"_s.arg(path, reason));
            endWithRelayError(*socket, protocol, error, reason);
            socket->deleteLater();
        };

        // The claim is keyed by the path as well as the "token" and "t" query values, so a token
        // works only on the path it was issued for.
        const RelayTokens::Claim claim =
            m_tokens.claim(path, query.queryItemValue(u"token"_s), query.queryItemValue(u"t"_s));
        if (claim.check != RelayTokens::Check::ok) {
            // "inUse" maps to tokenInUse; every other failed check maps to invalidToken.
            refuse(claim.check == RelayTokens::Check::inUse ? RelayError::tokenInUse : RelayError::invalidToken,
                   RelayTokens::describe(claim.check));
            continue;
        }
        std::unique_ptr<Recognizer> recognizer;
        // The per-user cap is checked before the global one; value() gives 0 for a user with
        // nothing open. With the defaults (2 per user, 4 in total), a user's third connection is
        // refused while two global slots are still free.
        if (m_openByUser.value(claim.userId) >= m_settings.maxSessionsPerUser) {
            refuse(RelayError::tooManySessions,
                   u"too many sessions: at most %1 open per user"_s.arg(m_settings.maxSessionsPerUser));
        } else if (m_open >= m_settings.maxSessions) {
            refuse(RelayError::tooManySessions,
                   u"too many sessions: the relay serves at most %1 at once"_s.arg(m_settings.maxSessions));
        } else if (!(recognizer = m_recognizers.create())) {
            refuse(RelayError::recogniserUnavailable, u"recogniser unavailable"_s);
        }
        // Every refusal above leaves `recognizer` null, so this one branch gives back the claimed
        // token in all three cases.
        if (!recognizer) {
            m_tokens.release(claim.key);
            continue;
        }

        m_log(u"[Relay] session opened on %1"_s.arg(path));
        RelaySession* session = nullptr;
        if (doubaoPath)
            session = new DoubaoRelaySession(socket, std::move(recognizer), m_settings, m_tokens.clock(), m_log);
        else
            session = new RealtimeRelaySession(socket, std::move(recognizer), m_settings, m_tokens.clock(), m_log,
                                               omniPath ? realtime::Dialect::omni : realtime::Dialect::asr);
        // Parenting to the server lets the destructor and the deadline sweep find the session.
        session->setParent(this);
        // May pass null when no TLS socket matched; the session then counts only the WebSocket's
        // own buffer.
        session->watchUnsent(tlsSocketOf(m_server, *socket));
        ++m_open;
        ++m_openByUser[claim.userId];
        // The session's recogniser has gone back to the pool by the time this runs.
        connect(session, &QObject::destroyed, this, [this, key = claim.key, userId = claim.userId] {
            m_tokens.release(key);
            --m_open;
            // An entry is removed when its count reaches zero, so the hash holds only users with
            // sessions still open.
            if (--m_openByUser[userId] <= 0)
                m_openByUser.remove(userId);
        });
    }
}

} // namespace lb
