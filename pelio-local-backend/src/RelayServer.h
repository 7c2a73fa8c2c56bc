#pragma once

#include "LocalCA.h"
#include "LoopbackHost.h"
#include "RelayTokens.h"

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <QWebSocketServer>

#include <functional>

namespace lb {

class RecognizerFactory;

struct RelaySettings {
    // The client ends a recording after 300 seconds. The relay's limits on a session leave a minute and more
    // beyond that, for the connection before the audio and the wait for the final result after it.
    static constexpr qint64 defaultMaxAudioSecondsPerSession = 600;
    static constexpr qint64 defaultMaxSessionSeconds = 360;

    // Answer every response request that carries a language directive with an error, the way a model that
    // rejects such directives does (lets clients exercise their retry without the directive).
    bool omniRejectLanguageOverride = false;
    qint64 maxMessageBytes = 2 * 1024 * 1024;
    // The realtime session's settings as the client updates them (instructions included), serialised.
    qint64 maxSessionSettingsBytes = 256 * 1024;
    // Answers waiting to go out to a peer that has stopped reading; past this it is cut off.
    qint64 maxUnsentBytes = 4 * 1024 * 1024;
    // Audio one session may carry (16 kHz 16-bit mono); past it the session ends with an error.
    qint64 maxAudioSecondsPerSession = defaultMaxAudioSecondsPerSession;
    // A session ends when nothing arrived for `idleSeconds`, and `maxSessionSeconds` after it opened
    // whatever it does; a peer that leaves the relay's close unanswered for `closeGraceSeconds` is cut off.
    qint64 idleSeconds = 60;
    qint64 maxSessionSeconds = defaultMaxSessionSeconds;
    qint64 closeGraceSeconds = 5;
    // Sessions open at once, per user and in all. Each holds a recogniser: about 90 MB with the general
    // English model.
    int maxSessionsPerUser = 2;
    int maxSessions = 4;
    // How often, in real milliseconds, the deadlines above are compared with the clock.
    int deadlineCheckMs = 1000;
    // Names the relay answers to in the Host header besides 127.0.0.1, localhost and [::1] (the relay host
    // written into session URLs).
    QStringList extraHostNames;
};

// The relay: one TLS WebSocket server with three paths, "/ws/asr/doubao" (binary framing with gzip),
// "/ws/asr/qwen" (realtime JSON events) and "/ws/omni" (the same plus responses). Each connection must
// carry a live token issued for its path that no other open connection holds, and find room within the
// session caps.
class RelayServer final : public QObject {
    Q_OBJECT
public:
    using LogLine = std::function<void(const QString&)>;
    // Time comes from the tokens' clock.
    RelayServer(RelayTokens& tokens, RecognizerFactory& recognizers, RelaySettings settings, LogLine log,
                QObject* parent = nullptr);
    ~RelayServer() override;

    bool listen(const QHostAddress& address, quint16 port, const TlsMaterial& tls, QString* error);
    quint16 port() const;

private:
    void onNewConnection();
    void checkDeadlines();

    RelayTokens& m_tokens;
    RecognizerFactory& m_recognizers;
    RelaySettings m_settings;
    LogLine m_log;
    AllowedHosts m_hosts;
    QWebSocketServer m_server;
    QTimer m_deadlineTimer;
    QHash<QString, int> m_openByUser;
    int m_open = 0;
};

} // namespace lb
