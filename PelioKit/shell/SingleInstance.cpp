/*
 * Keeps one running instance per name. The first launch listens on a local socket, and later
 * launches connect and send their arguments as one length-prefixed message. A message is a 32-bit
 * length written by QDataStream followed by the QDataStream-serialised QStringList, capped at
 * maximumMessageBytes. The receiver emits argumentsReceived for each message that parses and then
 * closes the connection.
 */
#include "SingleInstance.h"

#include <QDataStream>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <unistd.h>

using namespace Qt::StringLiterals;

namespace pelio {

namespace {
// How long an accepted connection may stay open before it is aborted.
constexpr int receiveTimeoutMs = 2000;
}

SingleInstance::SingleInstance(QString name, QObject* parent) : QObject(parent), m_name(std::move(name)) {}

SingleInstance::~SingleInstance() = default;

// The user id is part of the name, so each user gets a separate socket, for example
// "pelio-flow-1000" for uid 1000.
QString SingleInstance::defaultName() { return u"pelio-flow-%1"_s.arg(::getuid()); }

bool SingleInstance::sendToRunning(const QStringList& arguments, int timeoutMs) const {
    QLocalSocket socket;
    // No connection within the timeout is reported as no running instance.
    socket.connectToServer(m_name);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    QByteArray payload;
    {
        QDataStream out(&payload, QIODevice::WriteOnly);
        out << arguments;
    }
    // A message over the cap is not sent, and the result is false just as when no instance
    // answers.
    if (payload.size() > maximumMessageBytes)
        return false;
    QDataStream header(&socket);
    // The length goes first as a quint32 through QDataStream, the same encoding acceptConnection
    // peeks at.
    header << static_cast<quint32>(payload.size());
    socket.write(payload);
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    // The running instance closes the connection once it has read the message.
    socket.waitForDisconnected(timeoutMs);
    return true;
}

bool SingleInstance::listen() {
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_name)) {
        // A socket left behind by an instance that crashed: nobody answered on it, so it can go.
        QLocalServer::removeServer(m_name);
        if (!m_server->listen(m_name))
            return false;
    }
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::acceptConnection);
    return true;
}

void SingleInstance::acceptConnection() {
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        // Each socket deletes itself once it disconnects. The timeout below is parented to the
        // socket, so it is dropped along with it.
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // A peer that never finishes its message is dropped.
        QTimer::singleShot(receiveTimeoutMs, socket, [socket] { socket->abort(); });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // readyRead can fire with only part of the data. The length is peeked rather than
            // read, so nothing is consumed until the prefix and the whole body have arrived.
            if (socket->bytesAvailable() < static_cast<qint64>(sizeof(quint32)))
                return;
            quint32 length = 0;
            QDataStream lengthStream(socket->peek(sizeof(quint32)));
            lengthStream >> length;
            // The declared length is checked before waiting for the body, so a peer cannot make
            // the receiver wait for more than 64 KiB.
            if (length > maximumMessageBytes) {
                socket->abort();
                return;
            }
            if (socket->bytesAvailable() < static_cast<qint64>(sizeof(quint32) + length))
                return;
            socket->read(sizeof(quint32));
            QStringList arguments;
            QDataStream stream(socket->read(length));
            stream >> arguments;
            // The connection is closed whether or not the payload parses; a payload that does not
            // parse is dropped without a signal.
            socket->disconnectFromServer();
            if (stream.status() == QDataStream::Ok)
                Q_EMIT argumentsReceived(arguments);
        });
    }
}

} // namespace pelio
