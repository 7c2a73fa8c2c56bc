/*
 * Starts the local backend step by step: data folder, speech recognizers, auth store, relay
 * tokens, local TLS authority, relay server, then the auth and API HTTP services. Any failing step
 * fills error and ends start early. Both HTTP services share one set of connection limits, fitted
 * to the process's descriptor limit, and one list of extra allowed host names. The auth service is
 * built only after its HTTP service listens, so its public URL can carry the port actually bound.
 */
#include "LocalBackend.h"

#include <QDir>
#include <QFile>

#include <sys/resource.h>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace lb {

namespace {

// Names a client may use besides the loopback ones: the relay host the owner chose, and the listening
// address itself when it is a specific one.
QStringList extraHostNames(const LocalBackendSettings& settings) {
    // The relay host comes first. Loopback and wildcard addresses add nothing, since a client
    // cannot name a wildcard as a host.
    QStringList names{settings.relayHost};
    const QHostAddress& address = settings.address;
    if (!address.isLoopback() && address != QHostAddress::Any && address != QHostAddress::AnyIPv4 &&
        address != QHostAddress::AnyIPv6)
        names.append(address.toString());
    return names;
}

// The two HTTP services share the process's descriptors with the relay, the database and Qt; each may hold
// a third of what is left after a reserve, so that a flood of connections cannot leave the process unable
// to accept or to open its files.
int connectionsWithinDescriptors(int wanted) {
    // When the limit cannot be read or is unlimited, the wanted count is used unchanged.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return wanted;
    // With rlim_cur 1024 the share is (1024-64)/3 = 320, within [8, 512]. With 80 it is 5, raised
    // to the floor of 8.
    const qint64 share = (qint64(limit.rlim_cur) - 64) / 3;
    return int(std::clamp<qint64>(share, 8, wanted));
}

QString hostForUrl(const QHostAddress& address) {
    if (address.protocol() == QAbstractSocket::IPv6Protocol)
        return u"["_s + address.toString() + u"]"_s;
    if (address == QHostAddress::Any || address == QHostAddress::AnyIPv4)
        return u"127.0.0.1"_s;
    return address.toString();
}

} // namespace

LocalBackend::LocalBackend(LocalBackendSettings settings, const Clock& clock, LogLine log,
                           std::unique_ptr<RecognizerFactory> recognizers, QObject* parent)
    : QObject(parent), m_settings(std::move(settings)), m_clock(clock), m_log(std::move(log)),
      m_allowedHosts(extraHostNames(m_settings)), m_recognizers(std::move(recognizers)) {}

// The relay was given *m_recognizers, so it is released explicitly before them.
LocalBackend::~LocalBackend() {
    m_relay.reset();
    m_recognizers.reset();
}

bool LocalBackend::start(QString* error) {
    if (!QDir().mkpath(m_settings.dataDir)) {
        *error = u"cannot create the data folder %1"_s.arg(m_settings.dataDir);
        return false;
    }
    // Limits the data folder to its owner, since it holds the auth database and the TLS files.
    QFile::setPermissions(m_settings.dataDir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    if (m_settings.anonKey.isEmpty()) {
        *error = u"the public client key must not be empty"_s;
        return false;
    }

    // Injected recognizers skip this step. Otherwise the model folder falls back to the one fixed
    // at build time when the setting is empty.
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

    // The certificate covers the relay host plus the three loopback names, each only once.
    QStringList hosts{m_settings.relayHost};
    for (const QString& h : {u"localhost"_s, u"127.0.0.1"_s, u"::1"_s}) {
        if (!hosts.contains(h))
            hosts.append(h);
    }
    if (!ensureLocalCa(m_settings.dataDir + u"/tls"_s, hosts, &m_tls, error))
        return false;

    // The relay accepts the same extra host names as the HTTP services.
    RelaySettings relaySettings = m_settings.relay;
    relaySettings.extraHostNames.append(extraHostNames(m_settings));
    m_relay = std::make_unique<RelayServer>(*m_tokens, *m_recognizers, relaySettings, m_log);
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

    // With 320 connections on a non-loopback address, each peer may hold min(512, 160) = 160.
    HttpConnectionLimits limits = m_settings.http;
    limits.maxConnections = connectionsWithinDescriptors(limits.maxConnections);
    // On loopback every client is the same peer; elsewhere no single peer may take more than half.
    limits.maxConnectionsPerPeer = std::min(limits.maxConnectionsPerPeer, m_settings.address.isLoopback()
                                                                              ? limits.maxConnections
                                                                              : limits.maxConnections / 2);
    // The lambda captures this. m_auth stays null until it is created a few lines below, after
    // this service listens.
    m_authHttp = std::make_unique<HttpService>([this](const HttpRequest& r) { return m_auth->handle(r); }, limits,
                                               m_allowedHosts, m_clock);
    if (!m_authHttp->listen(m_settings.address, m_settings.authPort, error))
        return false;
    AuthServiceSettings authSettings;
    authSettings.anonKey = m_settings.anonKey;
    // authUrl needs authPort, which is known only after the listen above.
    authSettings.publicUrl = authUrl();
    // The first allowed redirect serves as the site URL; when there is none, the app's callback
    // URL is used.
    authSettings.siteUrl = m_settings.allowedRedirects.value(0, u"pelio://auth-callback"_s);
    authSettings.allowedRedirects = m_settings.allowedRedirects;
    authSettings.outboxPath = outboxPath();
    m_auth = std::make_unique<AuthService>(*m_store, authSettings, m_log);

    BackendSettings backendSettings;
    backendSettings.asrProviders = m_settings.asrProviders;
    backendSettings.promptTemplate = promptTemplate;
    // Uses the relay's bound port, which can differ from the configured one when that was 0.
    backendSettings.relayBaseUrl = u"wss://%1:%2"_s.arg(m_settings.relayHost).arg(m_relay->port());
    m_backend = std::make_unique<BackendService>(*m_store, *m_tokens, backendSettings, m_log);
    m_apiHttp = std::make_unique<HttpService>([this](const HttpRequest& r) { return m_backend->handle(r); }, limits,
                                              m_allowedHosts, m_clock);
    // The API service listens last, and its result is the result of start.
    return m_apiHttp->listen(m_settings.address, m_settings.apiPort, error);
}

// Each port reads 0 until its service exists.
quint16 LocalBackend::apiPort() const { return m_apiHttp ? m_apiHttp->port() : 0; }
quint16 LocalBackend::authPort() const { return m_authHttp ? m_authHttp->port() : 0; }
quint16 LocalBackend::relayPort() const { return m_relay ? m_relay->port() : 0; }
QString LocalBackend::apiUrl() const { return u"http://%1:%2"_s.arg(hostForUrl(m_settings.address)).arg(apiPort()); }
QString LocalBackend::authUrl() const { return u"http://%1:%2"_s.arg(hostForUrl(m_settings.address)).arg(authPort()); }
QString LocalBackend::outboxPath() const { return m_settings.dataDir + u"/outbox.jsonl"_s; }

} // namespace lb
