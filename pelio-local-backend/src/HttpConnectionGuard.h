#pragma once

#include "HttpRequestFramer.h"

#include <QHostAddress>
#include <QObject>

#include <optional>

class QTcpSocket;

namespace lb {

class HttpListener;

// Watches one connection of an HttpListener: frames its requests as their bytes arrive, keeps its deadlines
// and, when a limit is crossed, answers in place of the HTTP parser and closes. A child of its socket, so
// it lives as long as the socket does.
//
// Its first slot on readyRead runs before the parser's and sees the bytes the parser is about to read; its
// second runs after and notes what the parser left unread (the parser stops at the end of a request,
// leaving a pipelined one for later), so that each byte is framed once.
class HttpConnectionGuard final : public QObject {
public:
    HttpConnectionGuard(HttpListener& listener, QTcpSocket* socket, QHostAddress peer, quint64 serial);
    ~HttpConnectionGuard() override;

    // Called once the parser has connected its own readyRead slot.
    void followParser();

    QTcpSocket* socket() const { return m_socket; }
    const QHostAddress& peer() const { return m_peer; }
    bool closing() const { return m_closing; }
    quint64 phaseSerial() const { return m_phaseSerial; }
    qint64 countedBytes() const { return m_countedBytes; }
    void setCountedBytes(qint64 bytes) { m_countedBytes = bytes; }
    // The listener no longer counts this connection (it went, or the listener is going).
    void detach() { m_listener = nullptr; }
    // The parser has handed one more request of this connection to the handler.
    void noteHandled() { ++m_handled; }

    // Bytes that have arrived and not been framed yet, in the system or in the socket's buffer: under load
    // a connection can wait a while before its first bytes are read, and must not look idle meanwhile.
    bool hasUnreadInput() const;
    // How readily this connection gives up its place to a newer one (lower first), or nothing while it is
    // too young to judge: a closing one that has sent everything first, then (old enough) a closing one
    // whose client is slow to read its answer, one waiting for its next request, a head, a body.
    std::optional<int> evictionRank(qint64 nowMs, qint64 minimumAgeMs) const;
    // Answers or closes the connection if it has waited past the deadline of its state.
    void checkDeadline(qint64 nowMs);
    // Closes at once, whatever is in progress: the linger time is over, or a newer connection needs room.
    void closeNow();

private:
    std::optional<HttpRefusal> checkHead(const HttpRequestHead& head);
    void beforeParser();
    void afterParser();
    void startPhase();
    void updateCountedBytes(qint64 bytes);
    void refuse(const HttpRefusal& refusal);
    void closeQuietly();
    void enterClosing();
    void discardInput();
    void shutDownSendingWhenWritten();
    void onDisconnected();

    HttpListener* m_listener;
    QTcpSocket* m_socket;
    QHostAddress m_peer;
    HttpRequestFramer m_framer;
    qint64 m_phaseStartMs;
    quint64 m_phaseSerial;
    qint64 m_unreadByParser = 0; // bytes already framed that the parser has not read yet
    qint64 m_handled = 0;        // requests the parser has handed to the handler
    qint64 m_lastRequest = 0;    // the request after which the client asked to close; 0: none yet
    std::optional<HttpRefusal> m_pendingRefusal;
    qint64 m_countedBytes = 0;
    bool m_closing = false;
    bool m_sendingShutDown = false;
};

} // namespace lb
