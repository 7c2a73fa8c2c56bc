#include "LocalBackend.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>

using namespace Qt::StringLiterals;

namespace lb {

LocalBackend::LocalBackend(LocalBackendSettings settings, const Clock& clock, LogLine log,
                           std::unique_ptr<RecognizerFactory> recognizers, QObject* parent)
    : QObject(parent), m_settings(std::move(settings)), m_clock(clock), m_log(std::move(log)),
      m_recognizers(std::move(recognizers)) {}

LocalBackend::~LocalBackend() {
    m_relay.reset();
    m_recognizers.reset();
}

namespace {

QString hostForUrl(const QHostAddress& address) {
    if (address.protocol() == QAbstractSocket::IPv6Protocol)
        return u"["_s + address.toString() + u"]"_s;
    if (address == QHostAddress::Any || address == QHostAddress::AnyIPv4)
        return u"127.0.0.1"_s;
    return address.toString();
}

quint16 listenOn(HttpService& http, const QHostAddress& address, quint16 port, QString* error) {
    const quint16 bound = http.listen(address, port);
    if (bound == 0)
        *error = u"cannot listen on %1:%2"_s.arg(address.toString()).arg(port);
    return bound;
}

} // namespace

bool LocalBackend::start(QString* error) {
    if (!QDir().mkpath(m_settings.dataDir)) {
        *error = u"cannot create the data folder %1"_s.arg(m_settings.dataDir);
        return false;
    }
    QFile::setPermissions(m_settings.dataDir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    if (m_settings.anonKey.isEmpty()) {
        *error = u"the public client key must not be empty"_s;
        return false;
    }

    if (!m_recognizers) {
        auto sphinx = std::make_unique<PocketSphinxFactory>(
            m_settings.modelDir.isEmpty() ? QStringLiteral(PELIO_LOCAL_BACKEND_MODEL_DIR) : m_settings.modelDir,
            m_settings.grammarPath);
        if (!sphinx->check(error))
            return false;
        m_recognizers = std::move(sphinx);
    }

    m_store = std::make_unique<AuthStore>(m_settings.dataDir + u"/auth.sqlite"_s, m_clock,
                                          m_settings.accessTokenLifetimeSeconds);
    if (!m_store->open(error))
        return false;
    m_tokens = std::make_unique<RelayTokens>(m_clock, m_settings.relayTokenLifetimeSeconds);

    QStringList hosts{m_settings.relayHost};
    for (const QString& h : {u"localhost"_s, u"127.0.0.1"_s, u"::1"_s}) {
        if (!hosts.contains(h))
            hosts.append(h);
    }
    if (!ensureLocalCa(m_settings.dataDir + u"/tls"_s, hosts, &m_tls, error))
        return false;

    m_relay = std::make_unique<RelayServer>(*m_tokens, *m_recognizers, m_settings.relay, m_log);
    if (!m_relay->listen(m_settings.address, m_settings.relayPort, m_tls, error))
        return false;

    QString promptTemplate;
    if (!m_settings.promptTemplatePath.isEmpty()) {
        QFile file(m_settings.promptTemplatePath);
        if (!file.open(QIODevice::ReadOnly)) {
            *error = u"cannot read the prompt template %1"_s.arg(m_settings.promptTemplatePath);
            return false;
        }
        promptTemplate = QString::fromUtf8(file.readAll());
    }

    m_authHttp = std::make_unique<HttpService>([this](const HttpRequest& r) { return m_auth->handle(r); },
                                               m_settings.maxBodyBytes);
    if (listenOn(*m_authHttp, m_settings.address, m_settings.authPort, error) == 0)
        return false;
    AuthServiceSettings authSettings;
    authSettings.anonKey = m_settings.anonKey;
    authSettings.publicUrl = authUrl();
    authSettings.siteUrl = m_settings.allowedRedirects.value(0, u"pelio://auth-callback"_s);
    authSettings.allowedRedirects = m_settings.allowedRedirects;
    authSettings.outboxPath = outboxPath();
    m_auth = std::make_unique<AuthService>(*m_store, authSettings, m_log);

    BackendSettings backendSettings;
    backendSettings.asrProviders = m_settings.asrProviders;
    backendSettings.promptTemplate = promptTemplate;
    backendSettings.relayBaseUrl = u"wss://%1:%2"_s.arg(m_settings.relayHost).arg(m_relay->port());
    m_backend = std::make_unique<BackendService>(*m_store, *m_tokens, backendSettings, m_log);
    m_apiHttp = std::make_unique<HttpService>([this](const HttpRequest& r) { return m_backend->handle(r); },
                                              m_settings.maxBodyBytes);
    return listenOn(*m_apiHttp, m_settings.address, m_settings.apiPort, error) != 0;
}

quint16 LocalBackend::apiPort() const { return m_apiHttp ? m_apiHttp->serverPorts().value(0) : 0; }
quint16 LocalBackend::authPort() const { return m_authHttp ? m_authHttp->serverPorts().value(0) : 0; }
quint16 LocalBackend::relayPort() const { return m_relay ? m_relay->port() : 0; }
QString LocalBackend::apiUrl() const { return u"http://%1:%2"_s.arg(hostForUrl(m_settings.address)).arg(apiPort()); }
QString LocalBackend::authUrl() const { return u"http://%1:%2"_s.arg(hostForUrl(m_settings.address)).arg(authPort()); }
QString LocalBackend::outboxPath() const { return m_settings.dataDir + u"/outbox.jsonl"_s; }

} // namespace lb
