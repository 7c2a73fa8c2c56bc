#pragma once

#include "RealtimeEvent.h"
#include "RelayServer.h"

#include <QObject>
#include <QWebSocket>

#include <memory>

namespace lb {

class Recognizer;

// One relay connection. Owns its socket and recogniser; deletes itself when the socket closes, so nothing of
// one session can reach another.
class RelaySession : public QObject {
    Q_OBJECT
public:
    RelaySession(QWebSocket* socket, std::unique_ptr<Recognizer> recognizer, const RelaySettings& settings,
                 RelayServer::LogLine log);
    ~RelaySession() override;

protected:
    virtual void onText(const QByteArray& message) = 0;
    virtual void onBinary(const QByteArray& message) = 0;
    void closeWith(QWebSocketProtocol::CloseCode code, const QString& reason);
    // Feeds audio while counting it against the session's limit; false once the limit is passed.
    bool feedAudio(QByteArrayView pcm, QString* hypothesis);

    QWebSocket* m_socket;
    std::unique_ptr<Recognizer> m_recognizer;
    RelaySettings m_settings;
    RelayServer::LogLine m_log;
    qint64 m_audioBytes = 0;
    bool m_closing = false;
};

class DoubaoRelaySession final : public RelaySession {
    Q_OBJECT
public:
    using RelaySession::RelaySession;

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
                         RelayServer::LogLine log, realtime::Dialect dialect);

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
