#include "HostedAuthClient.h"

#include "AuthCallbackLink.h"

#include <QCoro/QCoroNetworkReply>
#include <QCryptographicHash>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QJsonArray>
#include <QStringList>

#include <array>

#include <memory>

using namespace Qt::StringLiterals;

namespace pelio {

namespace {
constexpr int requestTimeoutMs = 30'000;

QByteArray toJsonBytes(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

// The service's own words for a refusal: "error_description", "msg", "message" or "error".
QString serviceMessage(const QByteArray& body, int status) {
    const QJsonObject json = QJsonDocument::fromJson(body).object();
    for (const char* key : {"error_description", "msg", "message", "error"}) {
        const QJsonValue value = json.value(QLatin1StringView(key));
        if (value.isString() && !value.toString().isEmpty())
            return value.toString();
    }
    return u"The account service answered %1"_s.arg(status);
}

std::optional<QJsonObject> jsonObject(const QByteArray& body) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}
} // namespace

HostedAuthClient::HostedAuthClient(QString serviceURL, QString anonKey, QNetworkAccessManager& network,
                                   SecretStore& store, core::Clock& clock)
    : m_serviceURL(std::move(serviceURL)), m_anonKey(std::move(anonKey)), m_network(network), m_store(store),
      m_clock(clock) {
    while (m_serviceURL.endsWith(u'/'))
        m_serviceURL.chop(1);
}

qint64 HostedAuthClient::nowSeconds() const { return m_clock.now().toSecsSinceEpoch(); }

QUrl HostedAuthClient::endpoint(const QString& path, const QList<QPair<QString, QString>>& query) const {
    QUrl url(m_serviceURL + path);
    if (!query.isEmpty()) {
        // Names and values are percent-encoded as data: nothing in them can add or change a parameter.
        QStringList items;
        for (const auto& [name, value] : query)
            items << QString::fromLatin1(QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value));
        url.setQuery(items.join(u'&'), QUrl::StrictMode);
    }
    return url;
}

QCoro::Task<HostedAuthClient::Reply> HostedAuthClient::send(QByteArray method, QUrl url, std::optional<QString> bearer,
                                                            QByteArray body,
                                                            QList<QPair<QByteArray, QByteArray>> extraHeaders) {
    QNetworkRequest request(url);
    request.setTransferTimeout(requestTimeoutMs);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setRawHeader("apikey", m_anonKey.toUtf8());
    request.setRawHeader("Authorization", "Bearer " + bearer.value_or(m_anonKey).toUtf8());
    request.setRawHeader("Accept", "application/json");
    if (!body.isEmpty())
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    for (const auto& [name, value] : extraHeaders)
        request.setRawHeader(name, value);

    std::unique_ptr<QNetworkReply> reply(m_network.sendCustomRequest(request, method, body));
    co_await qCoro(reply.get()).waitForFinished(std::chrono::milliseconds(requestTimeoutMs + 1000));

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 0)
        throw HostedServiceError(u"Cannot reach the account service: "_s + reply->errorString(), true);
    Reply result{status, reply->readAll()};
    if (status >= 500)
        throw HostedServiceError(serviceMessage(result.body, status), true, status);
    co_return result;
}

QCoro::Task<AuthSession> HostedAuthClient::requestSession(QUrl url, QJsonObject body) {
    const Reply reply = co_await send("POST", url, std::nullopt, toJsonBytes(body));
    if (reply.status < 200 || reply.status >= 300)
        throw HostedServiceError(serviceMessage(reply.body, reply.status), false, reply.status);
    const auto json = jsonObject(reply.body);
    auto session = json ? AuthSession::fromTokenResponse(*json, nowSeconds()) : std::nullopt;
    if (!session || session->user.id.isEmpty())
        throw HostedServiceError(u"The account service sent an invalid session"_s, false, reply.status);
    co_await storeSession(*session);
    co_return *session;
}

QCoro::Task<void> HostedAuthClient::storeSession(const AuthSession& session) {
    co_await m_store.write(sessionEntry, toJsonBytes(session.toJson(nowSeconds())));
}

QCoro::Task<AuthSession> HostedAuthClient::currentSession() {
    const auto stored = co_await m_store.read(sessionEntry);
    const auto json = stored ? jsonObject(*stored) : std::nullopt;
    auto session = json ? AuthSession::fromTokenResponse(*json, nowSeconds()) : std::nullopt;
    if (!session)
        throw HostedServiceError(u"Auth session missing"_s, false);
    co_return *session;
}

QCoro::Task<AuthSession> HostedAuthClient::refreshSession() {
    // Refresh tokens are single-use: callers that ask while a refresh runs wait for that one.
    if (m_refreshing) {
        core::OneShot<AuthSession> joined;
        m_refreshWaiters.append(joined);
        co_return co_await joined.wait();
    }
    m_refreshing = true;
    std::optional<AuthSession> session;
    std::exception_ptr failure;
    try {
        const AuthSession stored = co_await currentSession();
        const QUrl url = endpoint(u"/auth/v1/token"_s, {{u"grant_type"_s, u"refresh_token"_s}});
        const QJsonObject body{{u"refresh_token"_s, stored.refreshToken}};
        session = co_await requestSession(url, body);
    } catch (...) {
        failure = std::current_exception();
    }
    m_refreshing = false;
    QList<core::OneShot<AuthSession>> waiters;
    waiters.swap(m_refreshWaiters);
    for (auto& waiter : waiters) {
        if (session)
            waiter.resume(*session);
        else
            waiter.fail(failure);
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return *session;
}

QCoro::Task<void> HostedAuthClient::signOut() {
    std::optional<AuthSession> session;
    try {
        session = co_await currentSession();
    } catch (const HostedServiceError&) {
    }
    if (session) {
        const QUrl url = endpoint(u"/auth/v1/logout"_s, {{u"scope"_s, u"global"_s}});
        const Reply reply = co_await send("POST", url, session->accessToken, QByteArray());
        const bool done = (reply.status >= 200 && reply.status < 300) || reply.status == 401 || reply.status == 403 ||
                          reply.status == 404;
        if (!done)
            throw HostedServiceError(serviceMessage(reply.body, reply.status), false, reply.status);
    }
    co_await m_store.remove(sessionEntry);
    co_await m_store.remove(codeVerifierEntry);
}

QCoro::Task<QString> HostedAuthClient::freshCodeChallenge() {
    const QString verifier = makeCodeVerifier();
    co_await m_store.write(codeVerifierEntry, verifier.toUtf8());
    co_return codeChallenge(verifier);
}

QCoro::Task<void> HostedAuthClient::sendEmailLink(QString email, QString redirect) {
    const QString challenge = co_await freshCodeChallenge();
    const QJsonObject body{{u"email"_s, email},
                           {u"create_user"_s, true},
                           {u"code_challenge"_s, challenge},
                           {u"code_challenge_method"_s, u"s256"_s}};
    const QUrl url = endpoint(u"/auth/v1/otp"_s, {{u"redirect_to"_s, redirect}});
    const Reply reply = co_await send("POST", url, std::nullopt, toJsonBytes(body));
    if (reply.status < 200 || reply.status >= 300)
        throw HostedServiceError(serviceMessage(reply.body, reply.status), false, reply.status);
}

QCoro::Task<QUrl> HostedAuthClient::providerSignInURL(QString provider, std::optional<QString> redirect,
                                                      QList<QPair<QString, QString>> queryParams) {
    const QString challenge = co_await freshCodeChallenge();
    QList<QPair<QString, QString>> query{{u"provider"_s, provider}};
    if (redirect)
        query.append({u"redirect_to"_s, *redirect});
    query.append({u"code_challenge"_s, challenge});
    query.append({u"code_challenge_method"_s, u"s256"_s});
    query.append(queryParams);
    co_return endpoint(u"/auth/v1/authorize"_s, query);
}

QCoro::Task<AuthSession> HostedAuthClient::sessionFromLink(QUrl link) {
    const AuthCallbackLink::Content content = AuthCallbackLink::parse(link);
    if (const auto* error = std::get_if<AuthCallbackLink::Error>(&content))
        throw HostedServiceError(error->description, false);

    if (const auto* code = std::get_if<AuthCallbackLink::Code>(&content)) {
        const auto verifier = co_await m_store.read(codeVerifierEntry);
        if (!verifier)
            throw HostedServiceError(u"No sign-in is waiting for this link"_s, false);
        const QUrl url = endpoint(u"/auth/v1/token"_s, {{u"grant_type"_s, u"pkce"_s}});
        const QJsonObject body{{u"auth_code"_s, code->code}, {u"code_verifier"_s, QString::fromUtf8(*verifier)}};
        AuthSession session = co_await requestSession(url, body);
        co_await m_store.remove(codeVerifierEntry);
        co_return session;
    }

    if (const auto* tokens = std::get_if<AuthCallbackLink::Tokens>(&content)) {
        auto session = AuthSession::fromTokenResponse(tokens->tokenResponse, nowSeconds());
        if (!session)
            throw HostedServiceError(u"The sign-in link carries an incomplete session"_s, false);
        // The link names no user: ask the service whose token it is (which also proves the token is real).
        const QUrl url = endpoint(u"/auth/v1/user"_s);
        const Reply reply = co_await send("GET", url, session->accessToken, QByteArray());
        const auto json = jsonObject(reply.body);
        const auto user = json ? AuthSession::userFromJson(*json) : std::nullopt;
        if (reply.status != 200 || !user)
            throw HostedServiceError(serviceMessage(reply.body, reply.status), false, reply.status);
        session->user = *user;
        co_await storeSession(*session);
        co_return *session;
    }
    throw HostedServiceError(u"The link carries no sign-in"_s, false);
}

QCoro::Task<UserProfile> HostedAuthClient::selectProfile(QString userId) {
    const AuthSession session = co_await currentSession();
    const QUrl url = endpoint(u"/rest/v1/profiles"_s, {{u"select"_s, u"*"_s}, {u"id"_s, u"eq."_s + userId}});
    const QList<QPair<QByteArray, QByteArray>> headers{{"Accept", "application/vnd.pgrst.object+json"}};
    const Reply reply = co_await send("GET", url, session.accessToken, QByteArray(), headers);
    if (reply.status != 200)
        throw HostedServiceError(serviceMessage(reply.body, reply.status), false, reply.status);
    const auto json = jsonObject(reply.body);
    const auto profile = json ? UserProfile::fromJson(*json) : std::nullopt;
    if (!profile)
        throw HostedServiceError(u"The profile row could not be read"_s, false, reply.status);
    co_return *profile;
}

QCoro::Task<QJsonObject> HostedAuthClient::updateProfile(QString userId, QJsonObject values) {
    const AuthSession session = co_await currentSession();
    const QUrl url = endpoint(u"/rest/v1/profiles"_s, {{u"id"_s, u"eq."_s + userId}, {u"select"_s, u"*"_s}});
    const QList<QPair<QByteArray, QByteArray>> headers{{"Prefer", "return=representation"}};
    const Reply reply = co_await send("PATCH", url, session.accessToken, toJsonBytes(values), headers);
    if (reply.status < 200 || reply.status >= 300)
        throw HostedServiceError(serviceMessage(reply.body, reply.status), false, reply.status);
    const QJsonDocument document = QJsonDocument::fromJson(reply.body);
    if (document.isArray())
        co_return document.array().isEmpty() ? QJsonObject() : document.array().first().toObject();
    co_return document.object();
}

QString HostedAuthClient::makeCodeVerifier() {
    std::array<quint32, 8> words{};
    QRandomGenerator::system()->fillRange(words.data(), static_cast<qsizetype>(words.size()));
    const QByteArray bytes(reinterpret_cast<const char*>(words.data()), static_cast<qsizetype>(sizeof(words)));
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString HostedAuthClient::codeChallenge(const QString& verifier) {
    const QByteArray digest = QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

} // namespace pelio
