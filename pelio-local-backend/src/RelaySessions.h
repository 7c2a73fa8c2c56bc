#pragma once

#include "Clock.h"
#include "RealtimeEvent.h"
#include "RelayError.h"
#include "RelayServer.h"

#include <QObject>
#include <QPointer>
#include <QSslSocket>
#include <QWebSocket>

#include <memory>

namespace lb {

class Recognizer;

// One relay connection. Owns its socket and recogniser; deletes itself when the socket closes, so nothing of
// one session can reach another.
class RelaySession : public QObject {
    Q_OBJECT
public:
    RelaySession(QWebSocket* socket, RelayProtocol protocol, std::unique_ptr<Recognizer> recognizer,
                 const RelaySettings& settings, const Clock& clock, RelayServer::LogLine log);
    ~RelaySession() override;

    // The TLS connection under the WebSocket, whose unsent records count towards what waits for the peer.
    void watchUnsent(QSslSocket* tls) { m_tls = tls; }

    // Ends the session once nothing arrived for the idle time or it has been open for the maximum length,
    // and cuts off a peer that leaves the relay's close unanswered. Called on every message and periodically.
    void checkDeadlines();

protected:
    virtual void onText(const QByteArray& message) = 0;
    virtual void onBinary(const QByteArray& message) = 0;
    void closeWith(QWebSocketProtocol::CloseCode code, const QString& reason);
    // Tells the client why in its protocol's error form, then closes.
    void endWith(RelayError error, const QString& message);
    // Feeds audio while counting it against the session's limit; past the limit the session ends with the
    // relay's error and false is returned.
    bool feedAudio(QByteArrayView pcm, QString* hypothesis);

    QWebSocket* m_socket;
    RelayProtocol m_protocol;
    std::unique_ptr<Recognizer> m_recognizer;
    RelaySettings m_settings;
    const Clock& m_clock;
    RelayServer::LogLine m_log;
    qint64 m_audioBytes = 0;
    bool m_closing = false;

private:
    void onMessage(const QByteArray& message, bool binary);
    qint64 unsentBytes() const;
    void markClosing();

    QPointer<QSslSocket> m_tls;
    qint64 m_openedAtMs;
    qint64 m_lastHeardMs;
    qint64 m_closingSinceMs = 0;
};

class DoubaoRelaySession final : public RelaySession {
    Q_OBJECT
public:
    DoubaoRelaySession(QWebSocket* socket, std::unique_ptr<Recognizer> recognizer, const RelaySettings& settings,
                       const Clock& clock, RelayServer::LogLine log);

private:
    void onText(const QByteArray& message) override;
    void onBinary(const QByteArray& message) override;
    void fail(quint32 code, const QString& message);

    enum class Phase { awaitingRequest, streaming, finished } m_phase = Phase::awaitingRequest;
    qint32 m_sequence = 0;
    QString m_lastText;
};

class RealtimeRelaySession final : public RelaySession {
    Q_OBJECT
public:
    RealtimeRelaySession(QWebSocket* socket, std::unique_ptr<Recognizer> recognizer, const RelaySettings& settings,
                         const Clock& clock, RelayServer::LogLine log, realtime::Dialect dialect);

private:
    void onText(const QByteArray& message) override;
    void onBinary(const QByteArray& message) override;
    void handle(const QByteArray& message, bool binary);
    void send(const QByteArray& event);
    void commit();
    void respond(const QJsonObject& response);

    realtime::Dialect m_dialect;
    QJsonObject m_session;
    QString m_itemId;
    qint64 m_uncommittedBytes = 0;
    QString m_lastPartial;
    QString m_lastTranscript;
    bool m_hasCommitted = false;
    int m_items = 0;
};

} // namespace lb
