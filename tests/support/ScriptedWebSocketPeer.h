#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include <functional>
#include <memory>
#include <optional>

namespace pelio::test {

// A scripted secure WebSocket server on 127.0.0.1 (an OS-assigned port) standing in for the relay. Its
// certificate is issued, at test time, by a test certificate authority whose PEM file a client trusts
// through its configuration (caFile()). It records every message received, text or binary, in order, and
// answers from the test's script: replies, delayed replies, silence, malformed data, a dropped connection.
class ScriptedWebSocketPeer : public QObject {
    Q_OBJECT
public:
    struct Message {
        bool binary = false;
        QByteArray data; // binary bytes, or the UTF-8 of a text message
        QString text() const { return QString::fromUtf8(data); }
    };

    // Called for each message received (its index counts from 0 on each connection).
    using Script = std::function<void(ScriptedWebSocketPeer& peer, const Message& message, int index)>;

    ScriptedWebSocketPeer();
    ~ScriptedWebSocketPeer() override;

    // Listening, with its certificates in place (the test should QVERIFY this first).
    bool isListening() const;
    // PEM file of the test certificate authority.
    static QString caFile();
    quint16 port() const;
    // "wss://127.0.0.1:<port>" + `path` + "?token=<token>&t=1767262000".
    QString sessionURL(const QString& path, const QString& token = QStringLiteral("tok-abcdef123456")) const;

    void setScript(Script script) { m_script = std::move(script); }
    // Runs once when a client connects (for example to send a greeting).
    void setOnConnect(std::function<void(ScriptedWebSocketPeer&)> onConnect) {
        m_onConnect = std::move(onConnect);
    }

    // Sent to the current connection (nothing happens without one).
    void sendBinary(const QByteArray& data);
    void sendText(const QString& text);
    // Sent after `delayMs` of real time (loopback pacing only, never a behaviour's timeout).
    void sendBinaryLater(int delayMs, const QByteArray& data);
    void sendTextLater(int delayMs, const QString& text);
    // Drops the TCP connection without a closing handshake.
    void dropConnection();
    // Closes with a closing handshake and `code`.
    void closeConnection(QWebSocketProtocol::CloseCode code = QWebSocketProtocol::CloseCodeNormal);

    const QList<Message>& received() const { return m_received; }
    int connectionCount() const { return m_connections; }
    bool isConnected() const;
    // A header of the latest connection's opening request.
    QByteArray requestHeader(const QByteArray& name) const;
    // The close code the client sent on the latest connection, once it closed.
    std::optional<int> clientCloseCode() const { return m_clientCloseCode; }
    bool clientDisconnected() const { return m_clientDisconnected; }

private:
    void onNewConnection();

    std::unique_ptr<QWebSocketServer> m_server;
    QPointer<QWebSocket> m_client;
    Script m_script;
    std::function<void(ScriptedWebSocketPeer&)> m_onConnect;
    QList<Message> m_received;
    int m_indexOnConnection = 0;
    int m_connections = 0;
    std::optional<int> m_clientCloseCode;
    bool m_clientDisconnected = false;
};

// A relay that stalls: it accepts TCP connections on 127.0.0.1 (an OS-assigned port) and never answers, so a
// client's opening hangs in the TLS handshake. It counts the connections accepted and those the client
// closed.
class StalledRelay : public QObject {
    Q_OBJECT
public:
    StalledRelay();
    ~StalledRelay() override;

    bool isListening() const { return m_server.isListening(); }
    // "wss://127.0.0.1:<port>" + `path` + "?token=tok-abcdef123456&t=1767262000".
    QString sessionURL(const QString& path) const;
    int acceptedConnections() const { return m_accepted; }
    int closedConnections() const { return m_closed; }

private:
    QTcpServer m_server;
    QList<QPointer<QTcpSocket>> m_sockets;
    int m_accepted = 0;
    int m_closed = 0;
};

} // namespace pelio::test
