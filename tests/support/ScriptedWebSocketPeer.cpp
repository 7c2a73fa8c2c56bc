/*
 * Implements the scripted secure WebSocket relay and the stalled relay that the network tests dial
 * on loopback. A process-wide certificate authority and server certificate are made lazily by
 * running the openssl command. The peer loads the server certificate and key into a secure
 * QWebSocketServer on a free loopback port, and clients trust the authority's file. Each new
 * connection replaces the current client, resets the per-connection message index and close state,
 * and routes every text or binary message into the received list and then to the script. On
 * destruction the client is detached and aborted, and deletion of the server is deferred so that
 * queued handshake events still find it alive.
 */
#include "ScriptedWebSocketPeer.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTemporaryDir>
#include <QCoreApplication>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace pelio::test {

namespace {

// A test certificate authority and a server certificate for 127.0.0.1, made once per test process with
// the openssl command in a temporary folder that is removed at exit.
struct TestCertificates {
    QTemporaryDir dir;
    // Becomes true only when all three openssl runs succeed. Otherwise no peer creates a server.
    bool ok = false;

    QString path(const QString& name) const { return dir.filePath(name); }

    // openssl runs in the temporary folder, so the relative file names in the arguments land
    // there. A failure to start, no finish within 30 s, a crash or a nonzero exit all count as
    // failure, and only the last two log stderr.
    bool run(const QStringList& arguments) const {
        QProcess process;
        process.setWorkingDirectory(dir.path());
        process.start(u"openssl"_s, arguments);
        if (!process.waitForFinished(30000))
            return false;
        if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
            qWarning("openssl failed: %s", process.readAllStandardError().constData());
            return false;
        }
        return true;
    }

    TestCertificates() {
        if (!dir.isValid())
            return;
        QFile extensions(path(u"server.ext"_s));
        if (!extensions.open(QIODevice::WriteOnly))
            return;
        extensions.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                         "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n");
        extensions.close();
        // Both keys are unencrypted P-256 keys (-nodes), so they load without a passphrase and
        // match the QSsl::Ec type used when loading below.
        const QStringList ecKey{u"-newkey"_s, u"ec"_s, u"-pkeyopt"_s, u"ec_paramgen_curve:prime256v1"_s,
                                u"-nodes"_s};
        // The three steps are chained with &&, so each runs only if the previous one succeeded: a
        // self-signed authority valid for two days, then a server key and signing request, then
        // the server certificate signed by that authority with the extension file.
        ok =
            run(QStringList{u"req"_s, u"-x509"_s} + ecKey +
                QStringList{u"-keyout"_s, u"ca.key"_s, u"-out"_s, u"ca.pem"_s, u"-days"_s, u"2"_s, u"-subj"_s,
                            u"/CN=Loopback Test CA"_s, u"-addext"_s, u"basicConstraints=critical,CA:TRUE"_s,
                            u"-addext"_s, u"keyUsage=critical,keyCertSign,cRLSign"_s}) &&
            run(QStringList{u"req"_s} + ecKey +
                QStringList{u"-keyout"_s, u"server.key"_s, u"-out"_s, u"server.csr"_s, u"-subj"_s,
                            u"/CN=127.0.0.1"_s}) &&
            run({u"x509"_s, u"-req"_s, u"-in"_s, u"server.csr"_s, u"-CA"_s, u"ca.pem"_s, u"-CAkey"_s,
                 u"ca.key"_s, u"-CAcreateserial"_s, u"-out"_s, u"server.pem"_s, u"-days"_s, u"2"_s,
                 u"-extfile"_s, u"server.ext"_s});
    }
};

TestCertificates& certificates() {
    // A function-local static, so the certificates are made on first use, once per process, and
    // shared by every peer and by caFile().
    static TestCertificates instance;
    return instance;
}

QByteArray readAll(const QString& path) {
    QFile file(path);
    // A file that can't be read yields empty bytes, which give a null certificate or key rather
    // than an error.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

ScriptedWebSocketPeer::ScriptedWebSocketPeer() {
    TestCertificates& certs = certificates();
    // Without certificates m_server stays null, so isListening() is false and port() is 0.
    if (!certs.ok)
        return;
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(QSslCertificate(readAll(certs.path(u"server.pem"_s)), QSsl::Pem));
    configuration.setPrivateKey(QSslKey(readAll(certs.path(u"server.key"_s)), QSsl::Ec, QSsl::Pem));
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone); // clients present no certificate

    // In secure mode the server performs the TLS handshake itself, using the configuration set
    // next.
    m_server = std::make_unique<QWebSocketServer>(u"loopback relay"_s, QWebSocketServer::SecureMode);
    m_server->setSslConfiguration(configuration);
    connect(m_server.get(), &QWebSocketServer::newConnection, this, &ScriptedWebSocketPeer::onNewConnection);
    // Port 0 lets the OS pick a free port, which port() later reads. If listening fails, the
    // server is dropped so that isListening() reports false.
    if (!m_server->listen(QHostAddress::LocalHost, 0))
        m_server.reset();
}

ScriptedWebSocketPeer::~ScriptedWebSocketPeer() {
    if (m_client) {
        // Disconnecting first keeps the aborted socket's disconnected signal from reaching a peer
        // that is being destroyed.
        m_client->disconnect(this);
        m_client->abort();
        m_client->deleteLater();
    }
    // The server's sockets still in their TLS handshake call back into it from queued events; it stops
    // listening now and is deleted once those have run.
    if (m_server) {
        m_server->close();
        m_server->disconnect(this);
        QObject* server = m_server.release();
        // The application owns it meanwhile, so a peer destroyed just before the program ends leaks nothing.
        server->setParent(QCoreApplication::instance());
        // The delay is a fixed second of real time, during which the queued events can still reach
        // the server.
        QTimer::singleShot(1000, server, &QObject::deleteLater);
    }
}

bool ScriptedWebSocketPeer::isListening() const {
    return m_server && m_server->isListening();
}

QString ScriptedWebSocketPeer::caFile() {
    // The path names a file only if certificate creation succeeded, which tests confirm through
    // isListening().
    return certificates().path(u"ca.pem"_s);
}

quint16 ScriptedWebSocketPeer::port() const {
    // 0 when no server was created, or when its listen failed and it was dropped.
    return m_server ? m_server->serverPort() : 0;
}

QString ScriptedWebSocketPeer::sessionURL(const QString& path, const QString& token) const {
    // The URL is built from port(), so without a listening server it carries port 0.
    return u"wss://127.0.0.1:"_s + QString::number(port()) + path + u"?token="_s + token + u"&t=1767262000"_s;
}

void ScriptedWebSocketPeer::onNewConnection() {
    // Every pending connection is drained. Only the latest becomes m_client, and any earlier
    // client is aborted.
    while (QWebSocket* socket = m_server->nextPendingConnection()) {
        if (m_client)
            m_client->abort();
        // Left without a parent (a parent would also adopt its inner TCP socket): deleted once disconnected.
        m_client = socket;
        ++m_connections;
        // Per-connection state is reset here, so the indexes passed to the script restart at 0 and
        // the close state reflects only this connection.
        m_indexOnConnection = 0;
        m_clientCloseCode.reset();
        m_clientDisconnected = false;
        auto handle = [this, socket](Message message) {
            // Messages still queued from a replaced socket are ignored, which keeps received() and
            // the indexes tied to the current connection.
            if (socket != m_client)
                return;
            // The message is recorded before the script runs, so a script already sees it in
            // received().
            m_received.append(message);
            const int index = m_indexOnConnection++;
            if (m_script)
                m_script(*this, message, index);
        };
        connect(socket, &QWebSocket::binaryMessageReceived, this, [handle](const QByteArray& data) {
            handle({true, data});
        });
        connect(socket, &QWebSocket::textMessageReceived, this, [handle](const QString& text) {
            handle({false, text.toUtf8()});
        });
        connect(socket, &QWebSocket::disconnected, this, [this, socket] {
            // Only the current client's close is recorded, so an aborted predecessor can't
            // overwrite the state of its replacement.
            if (socket == m_client) {
                m_clientDisconnected = true;
                m_clientCloseCode = static_cast<int>(socket->closeCode());
            }
            // Every socket, current or replaced, is deleted here, which is why none is given a
            // parent; m_client, being a QPointer, then reads null.
            socket->deleteLater();
        });
        if (m_onConnect)
            m_onConnect(*this);
    }
}

bool ScriptedWebSocketPeer::isConnected() const {
    // m_client is a QPointer, so a socket that has been deleted reads as not connected.
    return m_client && m_client->state() == QAbstractSocket::ConnectedState;
}

void ScriptedWebSocketPeer::sendBinary(const QByteArray& data) {
    if (m_client)
        m_client->sendBinaryMessage(data);
}

void ScriptedWebSocketPeer::sendText(const QString& text) {
    if (m_client)
        m_client->sendTextMessage(text);
}

void ScriptedWebSocketPeer::sendBinaryLater(int delayMs, const QByteArray& data) {
    // The timer's context is the peer, so a pending send is dropped if the peer goes first. When
    // it fires, it goes to whichever client is current then.
    QTimer::singleShot(delayMs, this, [this, data] { sendBinary(data); });
}

void ScriptedWebSocketPeer::sendTextLater(int delayMs, const QString& text) {
    QTimer::singleShot(delayMs, this, [this, text] { sendText(text); });
}

void ScriptedWebSocketPeer::dropConnection() {
    // No close frame is sent, so the client sees its connection drop.
    if (m_client)
        m_client->abort();
}

void ScriptedWebSocketPeer::closeConnection(QWebSocketProtocol::CloseCode code) {
    if (m_client)
        m_client->close(code);
}

QByteArray ScriptedWebSocketPeer::requestHeader(const QByteArray& name) const {
    // Empty when there is no current client or the header wasn't sent.
    return m_client ? m_client->request().rawHeader(name) : QByteArray();
}

StalledRelay::StalledRelay() {
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            // Parented to the relay, so sockets still open are deleted with it.
            socket->setParent(this);
            m_sockets.append(socket);
            ++m_accepted;
            // What the client sends (its TLS hello) is read and left unanswered.
            connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->readAll(); });
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                // Counts only closes that don't come from the destructor, because the destructor
                // disconnects each socket before aborting it.
                ++m_closed;
                socket->deleteLater();
            });
        }
    });
    // A failed listen shows up as isListening() false.
    m_server.listen(QHostAddress::LocalHost, 0);
}

StalledRelay::~StalledRelay() {
    m_server.close();
    // Sockets already deleted after disconnecting read as null QPointers and are skipped.
    for (const QPointer<QTcpSocket>& socket : m_sockets) {
        if (socket) {
            socket->disconnect(this);
            socket->abort();
        }
    }
}

QString StalledRelay::sessionURL(const QString& path) const {
    // Carries the same fixed token as the peer's default.
    return u"wss://127.0.0.1:"_s + QString::number(m_server.serverPort()) + path +
           u"?token=tok-abcdef123456&t=1767262000"_s;
}

} // namespace pelio::test
