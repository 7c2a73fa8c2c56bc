#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <deque>
#include <functional>
#include <optional>

namespace pelio::test {

// One request as the server received it.
struct RecordedRequest {
    QByteArray method;
    QString path;                                 // without the query, as sent (percent-encoding kept)
    QString query;                                // the text after "?", empty when none
    QList<QPair<QByteArray, QByteArray>> headers; // in the order they arrived, names as sent
    QByteArray body;

    // The first value of a header (names compare case-insensitively).
    std::optional<QByteArray> header(const QByteArray& name) const;
    bool hasHeader(const QByteArray& name) const { return header(name).has_value(); }
    // The header names in arrival order.
    QList<QByteArray> headerNames() const;
};

// What the server answers to one request.
struct ScriptedResponse {
    int status = 200;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers; // besides Content-Length
    // Never answer: the request stays open until the client gives up or the test ends.
    bool withhold = false;
    // Close the connection without answering.
    bool dropConnection = false;

    ScriptedResponse& withHeader(const QByteArray& name, const QByteArray& value) {
        headers.append(QPair<QByteArray, QByteArray>(name, value));
        return *this;
    }

    static ScriptedResponse json(int status, const QByteArray& body);
    static ScriptedResponse text(int status, const QByteArray& body,
                                 const QByteArray& contentType = "text/plain");
    static ScriptedResponse noAnswer();
    static ScriptedResponse disconnect();
};

// An HTTP/1.1 server on 127.0.0.1 with an OS-assigned port. It records every request and answers from a
// script: queued responses first, in order, then the handler, else 404 with an empty body.
class LoopbackHttpServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

    explicit LoopbackHttpServer(QObject* parent = nullptr);

    quint16 port() const { return m_server.serverPort(); }
    // "127.0.0.1:<port>": the host part of a base URL, without scheme.
    QString hostAndPort() const;
    QUrl url(const QString& pathAndQuery) const;

    void enqueue(ScriptedResponse response);
    void setHandler(Handler handler) { m_handler = std::move(handler); }

    // Answers the oldest request that was withheld (ScriptedResponse::noAnswer) and is still open. False
    // when there is none.
    bool answerWithheld(const ScriptedResponse& response);

    const QList<RecordedRequest>& requests() const { return m_requests; }
    int requestCount() const { return static_cast<int>(m_requests.size()); }
    // Connections the client closed while one of its requests was still unanswered.
    int abandonedRequests() const { return m_abandoned; }
    // Runs the event loop until `count` requests have arrived, for at most `timeoutMs` of real time.
    bool waitForRequests(int count, int timeoutMs = 5000);

Q_SIGNALS:
    void requestReceived(int index);

private:
    struct Connection {
        QPointer<QTcpSocket> socket;
        QByteArray buffer;
        bool awaitingAnswer = false;
    };

    void onNewConnection();
    void onReadyRead(QTcpSocket* socket);
    void serve(Connection& connection);
    bool parseOne(Connection& connection, RecordedRequest& request);
    void answer(Connection& connection, const ScriptedResponse& response);
    Connection* connectionFor(QTcpSocket* socket);

    QTcpServer m_server;
    std::deque<Connection> m_connections;
    std::deque<ScriptedResponse> m_queue;
    Handler m_handler;
    QList<RecordedRequest> m_requests;
    int m_abandoned = 0;
};

} // namespace pelio::test
