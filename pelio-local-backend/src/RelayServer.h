#pragma once

#include "LocalCA.h"
#include "RelayTokens.h"

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QWebSocketServer>

#include <functional>

namespace lb {

class RecognizerFactory;

struct RelaySettings {
    // Answer every response request that carries a language directive with an error, the way a model that
    // rejects such directives does (lets clients exercise their retry without the directive).
    bool omniRejectLanguageOverride = false;
    qint64 maxMessageBytes = 2 * 1024 * 1024;
    qint64 maxAudioSecondsPerSession = 600;
};

// The relay: one TLS WebSocket server with three paths, "/ws/asr/doubao" (binary framing with gzip),
// "/ws/asr/qwen" (realtime JSON events) and "/ws/omni" (the same plus responses). Each connection must
// carry a live token issued for its path.
class RelayServer final : public QObject {
    Q_OBJECT
public:
    using LogLine = std::function<void(const QString&)>;
    RelayServer(RelayTokens& tokens, RecognizerFactory& recognizers, RelaySettings settings, LogLine log,
                QObject* parent = nullptr);
    ~RelayServer() override;

    bool listen(const QHostAddress& address, quint16 port, const TlsMaterial& tls, QString* error);
    quint16 port() const;

private:
    void onNewConnection();

    RelayTokens& m_tokens;
    RecognizerFactory& m_recognizers;
    RelaySettings m_settings;
    LogLine m_log;
    QWebSocketServer m_server;
};

} // namespace lb
