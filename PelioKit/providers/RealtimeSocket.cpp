/*
 * Wraps a QWebSocket in awaitable open, send and receive operations. Signal handlers feed shared
 * state: connected resumes the open waiters, and each message goes to the one pending receive
 * waiter or else into the m_received queue. Errors, disconnects, close, the opening timeout and
 * destruction all route to fail, which keeps only the first reason and wakes the waiters with
 * networkError. Messages already queued stay receivable after a failure until they are drained. A
 * watchdog coroutine enforces the opening deadline and is cancelled through m_openDeadline once
 * the socket opens or fails.
 */
#include "RealtimeSocket.h"

#include "app/PelioError.h"
#include "core/Clock.h"

#include <QNetworkRequest>
#include <QSslCertificate>

#include <utility>

using namespace Qt::StringLiterals;

namespace pelio {

QSslConfiguration realtimeSslConfiguration(const RealtimeSocketOptions& options) {
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    if (!options.extraCAFile.isEmpty())
        configuration.addCaCertificates(QSslCertificate::fromPath(options.extraCAFile, QSsl::Pem));
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return configuration;
}

QString RealtimeSocket::openTimeoutText() {
    return u"The request timed out."_s;
}

RealtimeSocket::RealtimeSocket(const RealtimeSocketOptions& options, core::Clock& clock, QObject* parent)
    : QObject(parent), m_clock(clock), m_socket(std::make_unique<QWebSocket>()) {
    m_socket->setSslConfiguration(realtimeSslConfiguration(options));
    connect(m_socket.get(), &QWebSocket::connected, this, [this] {
        // A connected signal that arrives after a failure, such as the timeout's abort, is ignored
        // so the socket never appears open again.
        if (m_failure)
            return;
        m_open = true;
        m_openDeadline.cancel();
        // The list is emptied before resuming, so a waiter that runs inline and waits again is not
        // lost from the list being walked.
        for (auto& waiter : std::exchange(m_openWaiters, {}))
            waiter.resume();
    });
    connect(m_socket.get(), &QWebSocket::binaryMessageReceived, this, [this](const QByteArray& data) {
        deliver({true, data});
    });
    connect(m_socket.get(), &QWebSocket::textMessageReceived, this, [this](const QString& text) {
        deliver({false, text.toUtf8()});
    });
    connect(m_socket.get(), qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
            [this](QAbstractSocket::SocketError) { fail(m_socket->errorString()); });
    connect(m_socket.get(), &QWebSocket::disconnected, this, [this] {
        fail(m_socket->errorString().isEmpty() ? u"The connection was closed"_s : m_socket->errorString());
    });
}

RealtimeSocket::~RealtimeSocket() {
    // Signals are detached first so that the abort's error and disconnected signals do not run
    // handlers on a half-destroyed object.
    m_socket->disconnect(this);
    m_socket->abort();
    // Without a parent: the connection's own socket is then deleted by the QWebSocket alone.
    m_socket.reset();
    // Fails any waiters still pending; this does nothing when a failure was already recorded.
    fail(u"The connection was closed"_s);
}

void RealtimeSocket::open(const QUrl& url, const QList<std::pair<QByteArray, QByteArray>>& headers) {
    QNetworkRequest request(url);
    for (const auto& [name, value] : headers)
        request.setRawHeader(name, value);
    // Not awaited; the QPointer lets a deadline that expires after destruction do nothing.
    watchOpening(this, m_clock, m_openDeadline.token());
    m_socket->open(request);
}

QCoro::Task<void> RealtimeSocket::watchOpening(QPointer<RealtimeSocket> self, core::Clock& clock,
                                               core::CancellationToken token) {
    try {
        co_await clock.sleep(openTimeout, token);
    } catch (...) {
        // Cancellation arrives as an exception, so any throw here just ends the watchdog.
        co_return; // opened, failed or closed first
    }
    if (self)
        self->openingExpired();
}

void RealtimeSocket::openingExpired() {
    if (m_open || m_failure)
        return;
    // Failed first, so that what the abort reports (a closed connection) does not replace the reason.
    fail(openTimeoutText());
    m_socket->abort();
}

std::shared_ptr<RealtimeSocket> makeRealtimeSocket(const RealtimeSocketOptions& options, core::Clock& clock) {
    // The deleter closes the socket, failing any waiters, then defers deletion to the event loop
    // because a receive may still be unwinding on the stack.
    return std::shared_ptr<RealtimeSocket>(new RealtimeSocket(options, clock), [](RealtimeSocket* socket) {
        socket->close();
        socket->deleteLater();
    });
}

QString socketFailureText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const PelioError& failure) {
        return failure.message().value_or(failure.description());
    } catch (...) {
        return describeError(error);
    }
}

void RealtimeSocket::fail(const QString& description) {
    if (m_failure)
        return;
    m_failure = description;
    m_open = false;
    m_openDeadline.cancel();
    for (auto& waiter : std::exchange(m_openWaiters, {}))
        waiter.fail(PelioError::networkError(description));
    // A pending receiver is failed only when nothing is queued for it.
    if (m_receiveWaiter && m_received.empty()) {
        m_receiveWaiter->fail(PelioError::networkError(description));
        m_receiveWaiter.reset();
    }
}

void RealtimeSocket::deliver(Message message) {
    if (m_receiveWaiter) {
        // The member is copied out and reset before resuming, so the resumed receiver can start
        // the next receive without tripping the one-at-a-time assertion.
        core::OneShot<Message> waiter = *m_receiveWaiter;
        m_receiveWaiter.reset();
        // A receive whose wait was cancelled leaves the message for the next one.
        if (waiter.resume(message))
            return;
    }
    m_received.push_back(std::move(message));
}

QCoro::Task<void> RealtimeSocket::waitUntilOpen(core::CancellationToken token) {
    token.throwIfCancelled();
    // The failure is checked before the open flag, so a closed socket never reports itself open.
    if (m_failure)
        throw PelioError::networkError(*m_failure);
    if (m_open)
        co_return;
    core::OneShot<> waiter;
    m_openWaiters.push_back(waiter);
    co_await waiter.wait(token);
}

QCoro::Task<void> RealtimeSocket::sendBinary(QByteArray data, core::CancellationToken token) {
    co_await waitUntilOpen(token);
    if (!m_failure)
        m_socket->sendBinaryMessage(data);
    // The connection may have failed during the wait, or may have dropped before any failure was
    // recorded; either case throws, using the recorded reason or else the socket's error text.
    if (m_failure || m_socket->state() != QAbstractSocket::ConnectedState)
        throw PelioError::networkError(m_failure.value_or(m_socket->errorString()));
}

QCoro::Task<void> RealtimeSocket::sendText(QString text, core::CancellationToken token) {
    co_await waitUntilOpen(token);
    if (!m_failure)
        m_socket->sendTextMessage(text);
    if (m_failure || m_socket->state() != QAbstractSocket::ConnectedState)
        throw PelioError::networkError(m_failure.value_or(m_socket->errorString()));
}

QCoro::Task<RealtimeSocket::Message> RealtimeSocket::receive(core::CancellationToken token) {
    token.throwIfCancelled();
    // Queued messages are served before a failure is reported, so whatever arrived before a close
    // can still be read.
    if (!m_received.empty()) {
        Message message = std::move(m_received.front());
        m_received.pop_front();
        co_return message;
    }
    if (m_failure)
        throw PelioError::networkError(*m_failure);
    Q_ASSERT_X(!m_receiveWaiter || m_receiveWaiter->isResumed(), "RealtimeSocket", "one receive at a time");
    m_receiveWaiter.emplace();
    core::OneShot<Message> waiter = *m_receiveWaiter;
    co_return co_await waiter.wait(token);
}

QCoro::Task<RealtimeSocket::Received> RealtimeSocket::receiveOrFailure() {
    Received received;
    try {
        received.message = co_await receive();
    } catch (...) {
        received.failure = socketFailureText(std::current_exception());
    }
    co_return received;
}

void RealtimeSocket::close() {
    // After a failure this does nothing; otherwise fail records "closed" so that later operations
    // report that reason.
    if (m_failure)
        return;
    m_socket->close(QWebSocketProtocol::CloseCodeNormal);
    fail(u"The connection was closed"_s);
}

} // namespace pelio
