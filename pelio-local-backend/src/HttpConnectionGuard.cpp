/*
 * Guards one accepted connection ahead of the HTTP parser. A readyRead slot frames incoming bytes
 * with HttpRequestFramer, checks each head's Host against the listener's allowed hosts and keeps
 * the listener's shared total of buffered bytes. A second slot, connected after the parser's,
 * learns what the parser left unread. The listener's sweep calls checkDeadline and evictionRank,
 * both of which measure time from the start of the current phase. Every refusal goes through
 * refuse, which takes readyRead away from the parser, writes a JSON error and half-closes the
 * socket.
 */
#include "HttpConnectionGuard.h"

#include "HttpListener.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>

#include <sys/ioctl.h>
#include <sys/socket.h>

using namespace Qt::StringLiterals;

namespace lb {

namespace {

QByteArray reasonPhrase(int status) {
    switch (status) {
    case 400: return "Bad Request";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    // Any status not listed gets the generic phrase Error.
    default: return "Error";
    }
}

QByteArray refusalResponse(const HttpRefusal& refusal) {
    const QByteArray body = QJsonDocument(QJsonObject{{u"error"_s, QString::fromLatin1(refusal.error)},
                                                      {u"message"_s, QString::fromUtf8(refusal.message)}})
                                .toJson(QJsonDocument::Compact);
    // The response always says Connection: close because the connection is shut after it. The
    // error code is read as Latin-1 and the message as UTF-8.
    return "HTTP/1.1 " + QByteArray::number(refusal.status) + ' ' + reasonPhrase(refusal.status) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n" + body;
}

} // namespace

// Parented to the socket so it is destroyed with it; the first phase starts at construction, with
// the serial the listener handed in.
HttpConnectionGuard::HttpConnectionGuard(HttpListener& listener, QTcpSocket* socket, QHostAddress peer,
                                         quint64 serial)
    : QObject(socket), m_listener(&listener), m_socket(socket), m_peer(std::move(peer)),
      m_framer(listener.m_limits.maxHeaderBytes, listener.m_limits.maxBodyBytes,
               [this](const HttpRequestHead& head) { return checkHead(head); }),
      m_phaseStartMs(listener.m_clock.nowMs()), m_phaseSerial(serial) {
    // Qt calls the slots of one signal in connection order, so this slot, connected before the
    // parser's, sees each chunk first.
    connect(socket, &QIODevice::readyRead, this, [this] { beforeParser(); });
    connect(socket, &QIODevice::bytesWritten, this, [this] { shutDownSendingWhenWritten(); });
    connect(socket, &QAbstractSocket::disconnected, this, [this] { onDisconnected(); });
}

HttpConnectionGuard::~HttpConnectionGuard() {
    // forget detaches the guard, so after onDisconnected or closeNow this does nothing.
    if (m_listener)
        m_listener->forget(this);
}

void HttpConnectionGuard::followParser() {
    connect(m_socket, &QIODevice::readyRead, this, [this] { afterParser(); });
}

bool HttpConnectionGuard::hasUnreadInput() const {
    int waiting = 0;
    ::ioctl(int(m_socket->socketDescriptor()), FIONREAD, &waiting);
    return waiting > 0 || m_socket->bytesAvailable() > m_unreadByParser;
}

std::optional<int> HttpConnectionGuard::evictionRank(qint64 nowMs, qint64 minimumAgeMs) const {
    // This is checked before the age test, so a closing connection with nothing left to send can
    // be evicted at any age.
    if (m_closing && m_socket->bytesToWrite() == 0)
        return 0;
    // Age runs from the start of the current phase, not from the connect.
    if (nowMs - m_phaseStartMs < minimumAgeMs)
        return std::nullopt;
    if (m_closing)
        return 1;
    switch (m_framer.phase()) {
    case HttpRequestFramer::Phase::refused: return 1;
    case HttpRequestFramer::Phase::betweenRequests: return 2;
    case HttpRequestFramer::Phase::head: return 3;
    case HttpRequestFramer::Phase::body: return 4;
    }
    return std::nullopt;
}

void HttpConnectionGuard::checkDeadline(qint64 nowMs) {
    if (!m_listener)
        return;
    const HttpConnectionLimits& limits = m_listener->m_limits;
    // Example: a head phase that began at 1000 ms, with headerTimeoutMs at 5000, is refused with
    // 408 at the first sweep at or after 6000 ms.
    const qint64 waited = nowMs - m_phaseStartMs;
    // A closing connection only waits out lingerMs after its answer, then is aborted.
    if (m_closing) {
        if (waited >= limits.lingerMs)
            closeNow();
        return;
    }
    switch (m_framer.phase()) {
    case HttpRequestFramer::Phase::betweenRequests:
        // An idle keep-alive connection gets no answer, only a graceful close.
        if (waited >= limits.idleTimeoutMs)
            closeQuietly();
        break;
    case HttpRequestFramer::Phase::head:
        if (waited >= limits.headerTimeoutMs)
            refuse({408, "request_timeout", "The request's header section did not arrive in time"});
        break;
    case HttpRequestFramer::Phase::body:
        if (waited >= limits.bodyTimeoutMs)
            refuse({408, "request_timeout", "The request's body did not arrive in time"});
        break;
    case HttpRequestFramer::Phase::refused:
        // Waiting for the parser to answer the requests before the refused one.
        if (waited >= limits.idleTimeoutMs)
            closeNow();
        break;
    }
}

void HttpConnectionGuard::closeNow() {
    if (m_listener)
        m_listener->forget(this);
    // abort drops unsent bytes; the socket is freed later on the event loop and takes this guard
    // with it.
    m_socket->abort();
    m_socket->deleteLater();
}

std::optional<HttpRefusal> HttpConnectionGuard::checkHead(const HttpRequestHead& head) {
    // The request whose head is being checked becomes number completed+1 once framed, and only the
    // first close request counts. Example: with two requests done and the third asking to close,
    // m_lastRequest becomes 3.
    if (head.closeAfter && m_lastRequest == 0)
        m_lastRequest = m_framer.requestsCompleted() + 1;
    const quint16 port = m_socket->localPort();
    // A detached guard refuses every head.
    if (m_listener && m_listener->m_hosts.accepts(head.host, port))
        return std::nullopt;
    return HttpRefusal{421, "host_not_allowed",
                       QByteArray("This service answers only to the Host names 127.0.0.1, localhost and [::1] "
                                  "with port ") + QByteArray::number(port)};
}

void HttpConnectionGuard::beforeParser() {
    if (!m_listener || m_closing) {
        discardInput();
        return;
    }
    const qint64 available = m_socket->bytesAvailable();
    // There is nothing new to frame, or framing has already stopped at a refusal that waits for
    // earlier answers.
    if (available <= m_unreadByParser || m_pendingRefusal)
        return;
    const qint64 freshBytes = available - m_unreadByParser;
    const auto phaseBefore = m_framer.phase();
    const qint64 completedBefore = m_framer.requestsCompleted();
    // Body bytes are counted, not copied; only heads and chunk lines are looked at.
    std::optional<HttpRefusal> refusal;
    // Example: with 1000 body bytes outstanding, 600 fresh bytes are only counted. Bytes reaching
    // past the body go to feed, which sees only the unframed tail of the peeked buffer.
    if (freshBytes <= m_framer.bodyBytesAhead())
        m_framer.passBody(freshBytes);
    else
        refusal = m_framer.feed(QByteArrayView(m_socket->peek(available)).sliced(m_unreadByParser));
    // Everything in the buffer is now framed, so later calls skip it until afterParser lowers the
    // mark.
    m_unreadByParser = available;
    if (refusal) {
        // Requests before the refused one are answered first, in order.
        if (m_handled < m_framer.requestsCompleted())
            m_pendingRefusal = refusal;
        else
            refuse(*refusal);
        return;
    }
    // A new phase or a new request restarts the deadline clock and takes a fresh serial.
    if (m_framer.phase() != phaseBefore || m_framer.requestsCompleted() != completedBefore)
        startPhase();
    updateCountedBytes(m_framer.bytesOfCurrentRequest());
    // The cap applies to the listener's total over all connections; the connection whose bytes
    // pushed it over is the one refused.
    if (m_listener->m_bufferedBytes > m_listener->m_limits.maxBufferedBytes)
        refuse({503, "server_busy", "Too many unfinished requests are held; try again shortly"});
}

void HttpConnectionGuard::afterParser() {
    if (!m_listener || m_closing)
        return;
    // The parser may stop at the end of a request, so whatever it left becomes the
    // framed-but-unread mark.
    m_unreadByParser = m_socket->bytesAvailable();
    if (m_pendingRefusal && m_handled >= m_framer.requestsCompleted())
        refuse(*std::exchange(m_pendingRefusal, std::nullopt));
    else if (m_lastRequest > 0 && m_handled >= m_lastRequest)
        closeQuietly(); // the answer goes out first
}

void HttpConnectionGuard::startPhase() {
    m_phaseStartMs = m_listener->m_clock.nowMs();
    // Serials come from the listener's counter, so among connections of equal rank the oldest
    // phase is evicted first.
    m_phaseSerial = ++m_listener->m_serial;
}

void HttpConnectionGuard::updateCountedBytes(qint64 bytes) {
    if (!m_listener)
        return;
    // Only the difference is added to the shared total; for example, 300 counted before and 500
    // now adds 200.
    m_listener->m_bufferedBytes += bytes - m_countedBytes;
    m_countedBytes = bytes;
}

// Answers in place of the parser, which sees nothing more of this stream, then closes: sending side first,
// then (after the client stopped sending or `lingerMs`) the rest, so that a client still sending its body
// reads the answer instead of a reset.
void HttpConnectionGuard::refuse(const HttpRefusal& refusal) {
    if (m_closing || !m_listener)
        return;
    enterClosing();
    // Removes every readyRead slot, the parser's included, so the parser reads nothing more from
    // this stream.
    QObject::disconnect(m_socket, &QIODevice::readyRead, nullptr, nullptr);
    connect(m_socket, &QIODevice::readyRead, this, [this] { discardInput(); });
    // Ends any read transaction the parser left open, so the discarding below is not undone by a
    // later rollback.
    if (m_socket->isTransactionStarted())
        m_socket->commitTransaction();
    discardInput();
    m_socket->write(refusalResponse(refusal));
    m_socket->flush();
    shutDownSendingWhenWritten();
}

void HttpConnectionGuard::closeQuietly() {
    enterClosing();
    // disconnectFromHost waits for buffered writes, so a pending answer still goes out before the
    // close.
    m_socket->disconnectFromHost();
}

void HttpConnectionGuard::enterClosing() {
    m_closing = true;
    // Bytes of a closing connection stop counting against the shared cap, and the new phase times
    // the linger.
    updateCountedBytes(0);
    if (m_listener)
        startPhase();
}

void HttpConnectionGuard::shutDownSendingWhenWritten() {
    // Runs on every bytesWritten; the half-close happens once, only after the answer has fully
    // left Qt's buffer and while the socket is still connected.
    if (!m_closing || m_sendingShutDown || m_socket->bytesToWrite() > 0 ||
        m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    // The shutdown sends a FIN but keeps receiving, so the client reads the end of the answer
    // while any further bytes it sends are discarded.
    m_sendingShutDown = true;
    ::shutdown(int(m_socket->socketDescriptor()), SHUT_WR);
}

void HttpConnectionGuard::onDisconnected() {
    if (m_listener)
        m_listener->forget(this);
    // Deleting the socket later also deletes this guard, which is its child.
    m_socket->deleteLater();
}

// skip reads and drops everything buffered, so unread bytes do not pile up on a refused stream.
void HttpConnectionGuard::discardInput() { m_socket->skip(m_socket->bytesAvailable()); }

} // namespace lb
