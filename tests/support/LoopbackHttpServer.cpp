/*
 * A scripted HTTP/1.1 server for tests that records requests and answers them from a script. Each
 * accepted socket gets a Connection entry holding its byte buffer. Every readyRead appends to that
 * buffer, and serve() then cuts whole requests off its front with parseOne(), records each one,
 * takes the next queued response (or the handler's, or a 404) and writes it back. A withheld
 * response marks its connection as awaiting an answer, which stops all later requests on that
 * socket until answerWithheld() is called. If the client disconnects while an answer is still
 * owed, the request is counted as abandoned.
 */
#include "LoopbackHttpServer.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QTimer>

namespace pelio::test {

// A linear scan in arrival order, so a header sent twice yields its first value.
std::optional<QByteArray> RecordedRequest::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return std::nullopt;
}

QList<QByteArray> RecordedRequest::headerNames() const {
    QList<QByteArray> names;
    for (const auto& header : headers)
        names.append(header.first);
    return names;
}

// Only the Content-Type differs from text().
ScriptedResponse ScriptedResponse::json(int status, const QByteArray& body) {
    return text(status, body, "application/json");
}

// Content-Type is the only header set here; answer() adds Content-Length itself.
ScriptedResponse ScriptedResponse::text(int status, const QByteArray& body, const QByteArray& contentType) {
    ScriptedResponse response;
    response.status = status;
    response.body = body;
    response.withHeader("Content-Type", contentType);
    return response;
}

ScriptedResponse ScriptedResponse::noAnswer() {
    ScriptedResponse response;
    response.withhold = true;
    return response;
}

ScriptedResponse ScriptedResponse::disconnect() {
    ScriptedResponse response;
    response.dropConnection = true;
    return response;
}

// Port 0 lets the OS pick a free port. A failed listen is caught only by the assert in debug
// builds; Q_UNUSED keeps release builds quiet.
LoopbackHttpServer::LoopbackHttpServer(QObject* parent) : QObject(parent) {
    connect(&m_server, &QTcpServer::newConnection, this, &LoopbackHttpServer::onNewConnection);
    const bool listening = m_server.listen(QHostAddress::LocalHost, 0);
    Q_ASSERT(listening);
    Q_UNUSED(listening);
}

QString LoopbackHttpServer::hostAndPort() const {
    return QStringLiteral("127.0.0.1:%1").arg(port());
}

// pathAndQuery is appended as given, so it needs its own leading "/".
QUrl LoopbackHttpServer::url(const QString& pathAndQuery) const {
    return QUrl(QStringLiteral("http://") + hostAndPort() + pathAndQuery);
}

// serve() drains the queue front first, before the handler is ever asked.
void LoopbackHttpServer::enqueue(ScriptedResponse response) {
    m_queue.push_back(std::move(response));
}

// Spins short nested event loops of 10 ms each so that socket signals get delivered. The count is
// checked once more after the deadline passes.
bool LoopbackHttpServer::waitForRequests(int count, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (requestCount() < count && !deadline.hasExpired()) {
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return requestCount() >= count;
}

// The returned pointer stays valid when later connections are added, because push_back on a
// std::deque keeps references to existing elements, and nothing here erases entries.
LoopbackHttpServer::Connection* LoopbackHttpServer::connectionFor(QTcpSocket* socket) {
    for (auto& connection : m_connections) {
        if (connection.socket == socket)
            return &connection;
    }
    return nullptr;
}

void LoopbackHttpServer::onNewConnection() {
    // One newConnection signal can cover several pending sockets, so the loop takes all of them.
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        // Parenting to the server ties each socket's lifetime to it. The QPointer in Connection
        // becomes null once deleteLater takes effect, which is why answer() and answerWithheld()
        // check it.
        socket->setParent(this);
        m_connections.push_back({socket, {}, false});
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            // Only a connection still owed a withheld answer counts as abandoned; a normal close
            // after a reply does not.
            if (Connection* connection = connectionFor(socket); connection && connection->awaitingAnswer) {
                connection->awaitingAnswer = false;
                ++m_abandoned;
            }
            socket->deleteLater();
        });
    }
}

// Oldest means first in connection order. The flag is cleared before answering so that serve() can
// go on to any requests that piled up in the buffer behind the withheld one.
bool LoopbackHttpServer::answerWithheld(const ScriptedResponse& response) {
    for (auto& connection : m_connections) {
        if (connection.awaitingAnswer && connection.socket) {
            connection.awaitingAnswer = false;
            answer(connection, response);
            serve(connection);
            return true;
        }
    }
    return false;
}

void LoopbackHttpServer::onReadyRead(QTcpSocket* socket) {
    // Bytes from a socket that has no entry are dropped.
    Connection* connection = connectionFor(socket);
    if (!connection)
        return;
    connection->buffer.append(socket->readAll());
    serve(*connection);
}

// Answers every complete request in the connection's buffer, unless one is being withheld.
void LoopbackHttpServer::serve(Connection& connection) {
    RecordedRequest request;
    // The loop stops at an incomplete request, or after a withheld answer sets awaitingAnswer.
    while (!connection.awaitingAnswer && parseOne(connection, request)) {
        m_requests.append(request);
        ScriptedResponse response;
        if (!m_queue.empty()) {
            response = std::move(m_queue.front());
            m_queue.pop_front();
        } else if (m_handler) {
            response = m_handler(request);
        } else {
            response.status = 404;
        }
        // Emitted after the request is recorded, so index is its position in requests(), and
        // before the reply is written.
        Q_EMIT requestReceived(static_cast<int>(m_requests.size()) - 1);
        answer(connection, response);
        request = RecordedRequest();
    }
}

// Takes one complete request (head and Content-Length body) off the front of the buffer.
bool LoopbackHttpServer::parseOne(Connection& connection, RecordedRequest& request) {
    // Until the blank line arrives, nothing is consumed and the caller waits for more bytes.
    const qsizetype headEnd = connection.buffer.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return false;
    // Splitting on '\n' and trimming each line strips the '\r' of CRLF line endings.
    const QList<QByteArray> lines = connection.buffer.left(headEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    if (requestLine.size() < 2)
        return false;

    QList<QPair<QByteArray, QByteArray>> headers;
    qsizetype contentLength = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        // Lines with no colon, or with nothing before it, are skipped.
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed();
        const QByteArray value = line.mid(colon + 1).trimmed();
        headers.append({name, value});
        // With repeated Content-Length headers, the last one wins; a missing one means no body.
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
            contentLength = value.toLongLong();
    }
    // Example: with "\r\n\r\n" at index 40 and Content-Length 5, total is 40 + 4 + 5 = 49, so a
    // 47-byte buffer waits for more.
    const qsizetype total = headEnd + 4 + contentLength;
    if (connection.buffer.size() < total)
        return false;

    const QByteArray target = requestLine[1];
    const qsizetype question = target.indexOf('?');
    request.method = requestLine[0];
    request.path = QString::fromUtf8(question < 0 ? target : target.left(question));
    request.query = question < 0 ? QString() : QString::fromUtf8(target.mid(question + 1));
    request.headers = headers;
    request.body = connection.buffer.mid(headEnd + 4, contentLength);
    // Exactly one request is removed, which leaves pipelined bytes for the next loop round.
    connection.buffer.remove(0, total);
    return true;
}

void LoopbackHttpServer::answer(Connection& connection, const ScriptedResponse& response) {
    QTcpSocket* socket = connection.socket;
    if (!socket)
        return;
    // Dropping is checked before withholding, so a response with both flags closes the socket.
    if (response.dropConnection) {
        socket->abort();
        return;
    }
    if (response.withhold) {
        connection.awaitingAnswer = true;
        return;
    }
    // The reason phrase is always "Scripted". Content-Length is written after the scripted headers
    // and comes from the body size. The socket is left open for further requests.
    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + " Scripted\r\n";
    for (const auto& [name, value] : response.headers)
        out += name + ": " + value + "\r\n";
    out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n\r\n";
    out += response.body;
    socket->write(out);
}

} // namespace pelio::test
