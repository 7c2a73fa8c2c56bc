#include "RelayServer.h"

#include "DoubaoFrame.h"
#include "Recognizer.h"
#include "RelaySessions.h"

#include <QSslConfiguration>
#include <QUrlQuery>
#include <QWebSocket>

using namespace Qt::StringLiterals;

namespace lb {

RelayServer::RelayServer(RelayTokens& tokens, RecognizerFactory& recognizers, RelaySettings settings, LogLine log,
                         QObject* parent)
    : QObject(parent), m_tokens(tokens), m_recognizers(recognizers), m_settings(settings), m_log(std::move(log)),
      m_server(u"pelio-local-backend relay"_s, QWebSocketServer::SecureMode) {
    connect(&m_server, &QWebSocketServer::newConnection, this, &RelayServer::onNewConnection);
    connect(&m_server, &QWebSocketServer::peerVerifyError, this, [this](const QSslError& e) {
        m_log(u"[Relay] TLS: "_s + e.errorString());
    });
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
    if (!m_server.listen(address, port)) {
        *error = m_server.errorString();
        return false;
    }
    return true;
}

quint16 RelayServer::port() const { return m_server.serverPort(); }

void RelayServer::onNewConnection() {
    while (QWebSocket* socket = m_server.nextPendingConnection()) {
        const QUrl url = socket->requestUrl();
        const QString path = url.path();
        const QUrlQuery query(url);
        const bool doubaoPath = path == u"/ws/asr/doubao"_s;
        const bool qwenPath = path == u"/ws/asr/qwen"_s;
        const bool omniPath = path == u"/ws/omni"_s;
        const RelayTokens::Check check =
            m_tokens.check(path, query.queryItemValue(u"token"_s), query.queryItemValue(u"t"_s));
        if (!doubaoPath && !qwenPath && !omniPath) {
            m_log(u"[Relay] refused unknown path %1"_s.arg(path.left(64)));
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated, u"unknown path"_s);
            socket->deleteLater();
            continue;
        }
        if (check != RelayTokens::Check::ok) {
            const QString reason = RelayTokens::describe(check);
            m_log(u"[Relay] refused %1: %2"_s.arg(path, reason));
            // Tell the client in its own protocol, then close.
            if (doubaoPath)
                socket->sendBinaryMessage(doubao::serverErrorFrame(doubao::codeUnauthorized, reason));
            else
                socket->sendTextMessage(QString::fromUtf8(realtime::errorEvent(u"invalid_token"_s, reason)));
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated, reason);
            socket->deleteLater();
            continue;
        }
        std::unique_ptr<Recognizer> recognizer = m_recognizers.create();
        if (!recognizer) {
            m_log(u"[Relay] no recogniser available"_s);
            if (doubaoPath)
                socket->sendBinaryMessage(doubao::serverErrorFrame(doubao::codeServerError, u"recogniser unavailable"_s));
            else
                socket->sendTextMessage(QString::fromUtf8(realtime::errorEvent(u"server_error"_s, u"recogniser unavailable"_s)));
            socket->close(QWebSocketProtocol::CloseCodeAbnormalDisconnection, QString());
            socket->deleteLater();
            continue;
        }
        m_log(u"[Relay] session opened on %1"_s.arg(path));
        RelaySession* session = nullptr;
        if (doubaoPath)
            session = new DoubaoRelaySession(socket, std::move(recognizer), m_settings, m_log);
        else
            session = new RealtimeRelaySession(socket, std::move(recognizer), m_settings, m_log,
                                               omniPath ? realtime::Dialect::omni : realtime::Dialect::asr);
        session->setParent(this);
    }
}

} // namespace lb
