#pragma once

#include "AuthService.h"
#include "AuthStore.h"
#include "BackendService.h"
#include "Clock.h"
#include "HttpService.h"
#include "LoopbackHost.h"
#include "LocalCA.h"
#include "Recognizer.h"
#include "RelayServer.h"
#include "RelayTokens.h"

#include <QHostAddress>
#include <QObject>

#include <functional>
#include <memory>

namespace lb {

// Default public client key of the auth service. Public by design (every client build carries it); a
// deployment can choose another with --anon-key.
inline constexpr char16_t defaultAnonKey[] = u"pelio-local-anon-key";

struct LocalBackendSettings {
    QHostAddress address = QHostAddress::LocalHost;
    quint16 apiPort = 8787;
    quint16 authPort = 54321;
    quint16 relayPort = 8788;
    QString relayHost = QStringLiteral("127.0.0.1"); // host name written into session URLs and the certificate
    QString dataDir;
    QString anonKey = QString::fromUtf16(defaultAnonKey);
    QStringList asrProviders{QStringLiteral("qwen"), QStringLiteral("doubao")};
    QString promptTemplatePath;
    QString grammarPath;
    QString modelDir;
    QStringList allowedRedirects{QStringLiteral("pelio://auth-callback")};
    qint64 accessTokenLifetimeSeconds = 3600;
    qint64 relayTokenLifetimeSeconds = 300;
    RelaySettings relay;
    HttpConnectionLimits http; // of the API and the auth service each
};

// The whole stand-in in one object: auth service, backend API and relay, on three ports.
class LocalBackend final : public QObject {
    Q_OBJECT
public:
    using LogLine = std::function<void(const QString&)>;
    // `recognizers` may be given (tests); otherwise pocketsphinx is used.
    LocalBackend(LocalBackendSettings settings, const Clock& clock, LogLine log,
                 std::unique_ptr<RecognizerFactory> recognizers = nullptr, QObject* parent = nullptr);
    ~LocalBackend() override;

    bool start(QString* error);

    quint16 apiPort() const;
    quint16 authPort() const;
    quint16 relayPort() const;
    QString apiUrl() const;
    QString authUrl() const;
    QString caCertificatePath() const { return m_tls.caCertificatePath; }
    QString outboxPath() const;
    const LocalBackendSettings& settings() const { return m_settings; }
    // The Host names every service answers to: the loopback names, the relay host and a specific listening
    // address.
    const AllowedHosts& allowedHosts() const { return m_allowedHosts; }
    AuthStore& authStore() { return *m_store; }

private:
    LocalBackendSettings m_settings;
    const Clock& m_clock;
    LogLine m_log;
    AllowedHosts m_allowedHosts;
    std::unique_ptr<RecognizerFactory> m_recognizers;
    std::unique_ptr<AuthStore> m_store;
    std::unique_ptr<RelayTokens> m_tokens;
    std::unique_ptr<AuthService> m_auth;
    std::unique_ptr<BackendService> m_backend;
    std::unique_ptr<HttpService> m_authHttp;
    std::unique_ptr<HttpService> m_apiHttp;
    std::unique_ptr<RelayServer> m_relay;
    TlsMaterial m_tls;
};

} // namespace lb
