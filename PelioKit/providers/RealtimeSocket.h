#pragma once

#include "core/Cancellation.h"
#include "core/OneShot.h"

#include <QPointer>

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>
#include <QWebSocket>

#include <QCoro/QCoroTask>

#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace pelio {

namespace core {
class Clock;
}

// How the realtime clients reach the relay over TLS.
struct RealtimeSocketOptions {
    // A PEM file of certificate authorities trusted in addition to the system's (empty: the system's only).
    QString extraCAFile;
};

// The TLS configuration of a relay connection: the system's authorities plus those of `extraCAFile`.
// Peer verification stays on.
QSslConfiguration realtimeSslConfiguration(const RealtimeSocketOptions& options);

// The text of a connection failure as the clients write it: the socket's own description for a
// PelioError carrying one, else the error's description.
QString socketFailureText(const std::exception_ptr& error);

// One WebSocket connection to the relay, with the operations the realtime clients wait on: send one message
// (after the connection is open) and receive one message. Lives on its owner's thread.
class RealtimeSocket : public QObject {
    Q_OBJECT
public:
    struct Message {
        bool binary = false;
        QByteArray data; // the bytes of a binary message, the UTF-8 of a text message
    };

    // How long the opening may take (TCP, TLS and the WebSocket upgrade), as the system's WebSocket request
    // timeout. Qt WebSockets 6.4 ignores the request's transfer timeout, so the socket keeps this deadline
    // itself, on the clock it was given.
    static constexpr std::chrono::milliseconds openTimeout{60'000};
    // The failure of an opening that ran out of time.
    static QString openTimeoutText();

    // `clock` must outlive the socket's opening.
    RealtimeSocket(const RealtimeSocketOptions& options, core::Clock& clock, QObject* parent = nullptr);
    ~RealtimeSocket() override;

    // Starts connecting to `url` with the given request headers. When the connection is not open
    // `openTimeout` later, it is aborted and fails with openTimeoutText() like any other connection failure.
    void open(const QUrl& url, const QList<std::pair<QByteArray, QByteArray>>& headers);

    // Sends one message once the connection is open. Throws PelioError.networkError with the socket's error
    // text when the connection fails or is closed, CancellationError when `token` is cancelled.
    QCoro::Task<void> sendBinary(QByteArray data, core::CancellationToken token = {});
    QCoro::Task<void> sendText(QString text, core::CancellationToken token = {});

    // The next message received, in order. Throws PelioError.networkError (the socket's error text) once the
    // connection has failed or closed and nothing is left, CancellationError when `token` is cancelled.
    QCoro::Task<Message> receive(core::CancellationToken token = {});

    // One receive as the clients' receive loops take it: the message, or else the failure's text
    // (socketFailureText).
    struct Received {
        std::optional<Message> message;
        QString failure;
    };
    QCoro::Task<Received> receiveOrFailure();

    // Closes with code 1000 and no reason; waiting sends and receives fail. Safe twice.
    void close();

    bool isOpen() const { return m_open; }
    // The connection failed or was closed.
    bool hasFailed() const { return m_failure.has_value(); }

private:
    QCoro::Task<void> waitUntilOpen(core::CancellationToken token);
    // The opening's deadline: a watchdog that is cancelled, never awaited.
    static QCoro::Task<void> watchOpening(QPointer<RealtimeSocket> self, core::Clock& clock,
                                          core::CancellationToken token);
    void openingExpired();
    void fail(const QString& description);
    void deliver(Message message);

    core::Clock& m_clock;

    // Has no parent: with one, Qt 6.4 gives its inner TCP socket the same parent, and the two can then be
    // deleted in the wrong order.
    std::unique_ptr<QWebSocket> m_socket;
    bool m_open = false;
    std::optional<QString> m_failure;
    std::deque<Message> m_received;
    std::vector<core::OneShot<>> m_openWaiters;
    std::optional<core::OneShot<Message>> m_receiveWaiter;
    // Cancelled once the connection is open or has failed.
    core::CancellationSource m_openDeadline;
};

// A new connection owned by its client: when the last holder lets go it is closed and deleted later (a
// receive may still be unwinding inside it). `clock` times its opening.
std::shared_ptr<RealtimeSocket> makeRealtimeSocket(const RealtimeSocketOptions& options, core::Clock& clock);

} // namespace pelio
