/*
 * Talks to a hosted auth and REST service over HTTP. endpoint builds each URL and send issues each
 * request, adding the key headers, bounding time and size, and returning the raw status and body
 * for callers to judge. A sign-in first stores a PendingSignIn, whose verifier's challenge goes to
 * the service; exchangeCode or sessionFromTokens later use it up and return a session, which
 * adoptSession stores. refreshSession, signOut and the discard methods read and rewrite the stored
 * session through the SecretStore. m_sessionEpoch, raised on each replacement or removal, lets a
 * running refresh see that it has been overtaken.
 */
#include "HostedAuthClient.h"

#include <QCoro/QCoroNetworkReply>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QStringList>

#include <array>
#include <memory>

using namespace Qt::StringLiterals;

namespace pelio {

namespace {
constexpr int requestTimeoutMs = 30'000;
// The service's words reach the sign-in window: a few lines at most.
constexpr qsizetype maximumMessageLength = 300;

QByteArray toJsonBytes(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

// A parse error, or a top-level array or scalar, yields nothing; callers treat that as an
// unreadable answer.
std::optional<QJsonObject> jsonObject(const QByteArray& body) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

// Non-string members, such as numbers or null, read as empty, which callers treat as absent.
QString stringMember(const QJsonObject& json, const char* key) {
    const QJsonValue value = json.value(QLatin1StringView(key));
    return value.isString() ? value.toString() : QString();
}

bool succeeded(int status) { return status >= 200 && status < 300; }

// Why a request failed, from its answer. Only a JSON answer of the service itself below 500 is a refusal;
// a redirect, an HTML page or a server error is no answer of the service at all.
HostedServiceError failureOf(int status, const QByteArray& body) {
    const auto json = jsonObject(body);
    // Example: a 502 with JSON {"message":"down"} is noAnswer with message "down"; a 400 with an
    // HTML body is noAnswer too; a 400 with a JSON body goes on as a refusal.
    if (!json || status >= 500 || (status >= 300 && status < 400)) {
        QString message = u"The account service did not answer as expected (HTTP %1)"_s.arg(status);
        if (json && status >= 500) {
            if (const QString said = stringMember(*json, "message"); !said.isEmpty())
                message = said.left(maximumMessageLength);
        }
        return HostedServiceError(message, HostedServiceError::Kind::noAnswer, status);
    }
    // Current versions name the refusal in "error_code"; older ones (and OAuth) in "error".
    QString code = stringMember(*json, "error_code");
    if (code.isEmpty())
        code = stringMember(*json, "error");
    QString message = u"The account service answered %1"_s.arg(status);
    // The first non-empty member in this order wins. Example:
    // {"error":"invalid_grant","error_description":"Token revoked"} gives the message "Token
    // revoked" and the code "invalid_grant".
    for (const char* key : {"error_description", "msg", "message", "error"}) {
        if (const QString said = stringMember(*json, key); !said.isEmpty()) {
            message = said;
            break;
        }
    }
    return HostedServiceError(message.left(maximumMessageLength), HostedServiceError::Kind::refused, status,
                              code.left(100));
}
} // namespace

HostedAuthClient::HostedAuthClient(QString serviceURL, QString anonKey, QNetworkAccessManager& network,
                                   SecretStore& store, core::Clock& clock)
    : m_serviceURL(std::move(serviceURL)), m_anonKey(std::move(anonKey)), m_network(network), m_store(store),
      m_clock(clock) {
    // Trailing slashes are dropped so that the paths, which all start with '/', join without a
    // double slash.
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

// Returns any HTTP status, errors included. It throws only when no status came back (no
// connection, timeout or abort) or when the answer grew past maximumAnswerSize.
QCoro::Task<HostedAuthClient::Reply> HostedAuthClient::send(QByteArray method, QUrl url, std::optional<QString> bearer,
                                                            QByteArray body,
                                                            QList<QPair<QByteArray, QByteArray>> extraHeaders) {
    QNetworkRequest request(url);
    request.setTransferTimeout(requestTimeoutMs);
    // AlwaysNetwork keeps a token or profile answer from being served out of a cache.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    // The service never redirects its API; a redirect is someone else's page (a captive portal).
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setRawHeader("apikey", m_anonKey.toUtf8());
    // Without a user token, the public key serves as the bearer as well.
    request.setRawHeader("Authorization", "Bearer " + bearer.value_or(m_anonKey).toUtf8());
    request.setRawHeader("Accept", "application/json");
    if (!body.isEmpty())
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    // Extra headers are set last, so one such as Accept replaces the default set above.
    for (const auto& [name, value] : extraHeaders)
        request.setRawHeader(name, value);

    // The unique_ptr deletes the reply when the coroutine ends, whether it returns or throws.
    std::unique_ptr<QNetworkReply> reply(m_network.sendCustomRequest(request, method, body));
    // Tells an abort for size apart from other transport failures, since both leave the reply
    // finished with an error.
    auto tooLarge = std::make_shared<bool>(false);
    QObject::connect(reply.get(), &QNetworkReply::downloadProgress, reply.get(),
                     [answer = reply.get(), tooLarge](qint64 received, qint64 total) {
                         // total is the announced length when there is one, so an oversized answer
                         // that declares its size is aborted before its body arrives.
                         if (received > maximumAnswerSize || total > maximumAnswerSize) {
                             *tooLarge = true;
                             answer->abort();
                         }
                     });
    // The outer wait is one second longer than the transfer timeout, so the transfer timeout
    // normally ends a stalled request first.
    co_await qCoro(reply.get()).waitForFinished(std::chrono::milliseconds(requestTimeoutMs + 1000));

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Checked before the status, because an aborted reply may already carry a status from its
    // headers and would otherwise pass as an answer.
    if (*tooLarge)
        throw HostedServiceError(u"The account service's answer is too large"_s, HostedServiceError::Kind::noAnswer,
                                 status);
    if (status == 0)
        throw HostedServiceError(u"Cannot reach the account service: "_s + reply->errorString(),
                                 HostedServiceError::Kind::noAnswer);
    // A 3xx also arrives here because redirects are not followed; failureOf counts it as no
    // answer.
    co_return Reply{status, reply->readAll()};
}

QCoro::Task<AuthSession> HostedAuthClient::requestSession(QUrl url, QJsonObject body) {
    const Reply reply = co_await send("POST", url, std::nullopt, toJsonBytes(body));
    if (!succeeded(reply.status))
        throw failureOf(reply.status, reply.body);
    const auto json = jsonObject(reply.body);
    auto session = json ? AuthSession::fromTokenResponse(*json, nowSeconds()) : std::nullopt;
    // A session without a user id is refused, because callers store it and use it as the signed-in
    // user.
    if (!session || session->user.id.isEmpty())
        throw HostedServiceError(u"The account service sent no session"_s, HostedServiceError::Kind::noAnswer,
                                 reply.status);
    co_return *session;
}

QCoro::Task<void> HostedAuthClient::storeSession(const AuthSession& session) {
    // Written with the current time, so a later currentSession reads back the same expiry.
    co_await m_store.write(sessionEntry, toJsonBytes(session.toJson(nowSeconds())));
}

QCoro::Task<AuthSession> HostedAuthClient::currentSession() {
    const auto stored = co_await m_store.read(sessionEntry);
    const auto json = stored ? jsonObject(*stored) : std::nullopt;
    // A stored entry goes through the same checks as a service answer, so a corrupt or partial
    // entry counts as nothing stored. A failing store is not caught, and its SecretStoreError
    // reaches the caller.
    auto session = json ? AuthSession::fromTokenResponse(*json, nowSeconds()) : std::nullopt;
    if (!session)
        throw HostedServiceError(u"Auth session missing"_s, HostedServiceError::Kind::nothingStored);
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
        // The epoch is read before the first suspension, so an adoptSession, discardSession or
        // signOut that runs during the awaits below changes it.
        const quint64 epoch = m_sessionEpoch;
        const AuthSession stored = co_await currentSession();
        const QUrl url = endpoint(u"/auth/v1/token"_s, {{u"grant_type"_s, u"refresh_token"_s}});
        const QJsonObject body{{u"refresh_token"_s, stored.refreshToken}};
        session = co_await requestSession(url, body);
        // Example: epoch 3 is taken, a signOut runs meanwhile and raises it to 4, and the new
        // session is then dropped instead of bringing back the signed-out account.
        if (epoch != m_sessionEpoch)
            throw HostedServiceError(u"The session changed while it was refreshed"_s,
                                     HostedServiceError::Kind::noAnswer);
        co_await storeSession(*session);
    } catch (...) {
        // A failure after requestSession (the epoch check or the store write) must not hand an
        // unstored session to the waiters.
        session.reset();
        failure = std::current_exception();
    }
    // Cleared before any waiter resumes, so a waiter that asks again starts a new refresh instead
    // of joining the finished one.
    m_refreshing = false;
    QList<core::OneShot<AuthSession>> waiters;
    // Swapped out first, so a waiter added while these are resumed lands in the new list and not
    // in this loop.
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

QCoro::Task<void> HostedAuthClient::postLogout(QString accessToken, QString scope) {
    const QUrl url = endpoint(u"/auth/v1/logout"_s, {{u"scope"_s, scope}});
    const Reply reply = co_await send("POST", url, accessToken, QByteArray());
    // The service not knowing the token means it is over already.
    const bool done = succeeded(reply.status) || reply.status == 401 || reply.status == 403 || reply.status == 404;
    if (!done)
        throw failureOf(reply.status, reply.body);
}

QCoro::Task<void> HostedAuthClient::signOut() {
    std::optional<AuthSession> session;
    try {
        session = co_await currentSession();
    } catch (const HostedServiceError&) {
        // Nothing stored: nothing to end on the service. A store that cannot be read fails the sign-out.
    }
    if (session)
        co_await postLogout(session->accessToken, u"global"_s);
    // Raised before the removals, so a refresh already under way does not store its answer over
    // the signed-out state.
    ++m_sessionEpoch;
    co_await m_store.remove(sessionEntry);
    co_await m_store.remove(pendingSignInEntry);
}

QCoro::Task<void> HostedAuthClient::discardRefusedSession() {
    std::optional<AuthSession> session;
    try {
        session = co_await currentSession();
    } catch (const HostedServiceError&) {
    }
    // Forgotten first: what is stored agrees with the signed-out state even when the service cannot be told.
    co_await discardSession();
    if (!session)
        co_return;
    try {
        // Service failures are ignored here; the stored session is already gone.
        co_await postLogout(session->accessToken, u"global"_s);
    } catch (const HostedServiceError&) {
    }
}

QCoro::Task<void> HostedAuthClient::discardSession() {
    ++m_sessionEpoch;
    co_await m_store.remove(sessionEntry);
}

QCoro::Task<void> HostedAuthClient::revokeSession(AuthSession session) {
    try {
        co_await postLogout(session.accessToken, u"local"_s);
    } catch (const HostedServiceError&) {
    }
}

QCoro::Task<void> HostedAuthClient::adoptSession(AuthSession session) {
    // Raising the epoch makes a refresh of the previous session, if one is running, drop its
    // answer instead of overwriting this session.
    ++m_sessionEpoch;
    co_await storeSession(session);
}

// MARK: sign-in

QCoro::Task<QString> HostedAuthClient::startPendingSignIn() {
    // Writing replaces any earlier pending sign-in, so only the newest link's verifier can
    // complete.
    const PendingSignIn pending{makeCodeVerifier(), nowSeconds()};
    co_await m_store.write(pendingSignInEntry, pending.toBytes());
    // Only the challenge leaves the device; the verifier stays in the store until exchangeCode
    // sends it.
    co_return codeChallenge(pending.codeVerifier);
}

QCoro::Task<void> HostedAuthClient::endPendingSignIn() { co_await m_store.remove(pendingSignInEntry); }

QCoro::Task<std::optional<PendingSignIn>> HostedAuthClient::pendingSignIn() {
    const auto stored = co_await m_store.read(pendingSignInEntry);
    auto pending = stored ? PendingSignIn::fromBytes(*stored) : std::nullopt;
    // An unreadable entry, or one that isWaiting refuses at the current time, reads as no sign-in;
    // the entry itself is not removed here.
    if (!pending || !pending->isWaiting(nowSeconds()))
        co_return std::nullopt;
    co_return pending;
}

QCoro::Task<void> HostedAuthClient::sendEmailLink(QString email, QString redirect) {
    const QString challenge = co_await startPendingSignIn();
    const QJsonObject body{{u"email"_s, email},
                           {u"create_user"_s, true},
                           {u"code_challenge"_s, challenge},
                           {u"code_challenge_method"_s, u"s256"_s}};
    const QUrl url = endpoint(u"/auth/v1/otp"_s, {{u"redirect_to"_s, redirect}});
    const Reply reply = co_await send("POST", url, std::nullopt, toJsonBytes(body));
    if (!succeeded(reply.status))
        throw failureOf(reply.status, reply.body);
}

QCoro::Task<QUrl> HostedAuthClient::providerSignInURL(QString provider, std::optional<QString> redirect,
                                                      QList<QPair<QString, QString>> queryParams) {
    const QString challenge = co_await startPendingSignIn();
    QList<QPair<QString, QString>> query{{u"provider"_s, provider}};
    if (redirect)
        query.append({u"redirect_to"_s, *redirect});
    query.append({u"code_challenge"_s, challenge});
    query.append({u"code_challenge_method"_s, u"s256"_s});
    // The caller's parameters come after the PKCE members.
    query.append(queryParams);
    co_return endpoint(u"/auth/v1/authorize"_s, query);
}

QCoro::Task<AuthSession> HostedAuthClient::exchangeCode(QString code) {
    // Without a pending sign-in there is no verifier to prove that this device started the flow.
    const auto pending = co_await pendingSignIn();
    if (!pending)
        throw HostedServiceError(u"No sign-in is waiting for this link"_s, HostedServiceError::Kind::nothingStored);
    const QUrl url = endpoint(u"/auth/v1/token"_s, {{u"grant_type"_s, u"pkce"_s}});
    const QJsonObject body{{u"auth_code"_s, code}, {u"code_verifier"_s, pending->codeVerifier}};
    std::optional<AuthSession> session;
    std::exception_ptr failure;
    bool answered = true;
    try {
        session = co_await requestSession(url, body);
    } catch (const HostedServiceError& error) {
        // Only a refusal counts as an answer. A noAnswer failure keeps the pending sign-in, so the
        // same link can be opened again.
        answered = error.kind() == HostedServiceError::Kind::refused;
        failure = std::current_exception();
    }
    // A verifier is good for one exchange; without an answer the same link may be opened again.
    if (answered)
        co_await endPendingSignIn();
    if (failure)
        std::rethrow_exception(failure);
    // Reached only on success, when answered stayed true and the pending sign-in has ended.
    co_return *session;
}

QCoro::Task<AuthSession> HostedAuthClient::sessionFromTokens(QJsonObject tokenResponse) {
    const auto pending = co_await pendingSignIn();
    if (!pending)
        throw HostedServiceError(u"No sign-in is waiting for this link"_s, HostedServiceError::Kind::nothingStored);
    // The link's tokens are read with the local time as now; their user is filled in below.
    auto session = AuthSession::fromTokenResponse(tokenResponse, nowSeconds());
    if (!session)
        throw HostedServiceError(u"The sign-in link carries an incomplete session"_s,
                                 HostedServiceError::Kind::refused);
    // The link names no user: ask the service whose token it is (which also proves the token is real).
    const Reply reply = co_await send("GET", endpoint(u"/auth/v1/user"_s), session->accessToken, QByteArray());
    const auto json = succeeded(reply.status) ? jsonObject(reply.body) : std::nullopt;
    const auto user = json ? AuthSession::userFromJson(*json) : std::nullopt;
    // Example: a 200 without a readable user is noAnswer and keeps the pending sign-in; a 401 with
    // a JSON body is a refusal and ends it.
    const HostedServiceError failure =
        succeeded(reply.status) ? HostedServiceError(u"The account service did not say whose the sign-in is"_s,
                                                     HostedServiceError::Kind::noAnswer, reply.status)
                                : failureOf(reply.status, reply.body);
    if (user || failure.kind() == HostedServiceError::Kind::refused)
        co_await endPendingSignIn();
    if (!user)
        throw failure;
    session->user = *user;
    co_return *session;
}

// MARK: profile

QCoro::Task<UserProfile> HostedAuthClient::selectProfile(QString userId) {
    const AuthSession session = co_await currentSession();
    // "eq." is the REST layer's equality filter. The id is percent-encoded as a value by endpoint,
    // so it cannot add parameters.
    const QUrl url = endpoint(u"/rest/v1/profiles"_s, {{u"select"_s, u"*"_s}, {u"id"_s, u"eq."_s + userId}});
    // Asks for one object instead of an array, so zero rows or several rows come back as an error
    // status. It replaces the Accept header set in send.
    const QList<QPair<QByteArray, QByteArray>> headers{{"Accept", "application/vnd.pgrst.object+json"}};
    const Reply reply = co_await send("GET", url, session.accessToken, QByteArray(), headers);
    // Only exactly 200 is accepted here, unlike the 2xx range used elsewhere.
    if (reply.status != 200)
        throw failureOf(reply.status, reply.body);
    const auto json = jsonObject(reply.body);
    const auto profile = json ? UserProfile::fromJson(*json) : std::nullopt;
    if (!profile)
        throw HostedServiceError(u"The profile row could not be read"_s, HostedServiceError::Kind::noAnswer,
                                 reply.status);
    co_return *profile;
}

QCoro::Task<QJsonObject> HostedAuthClient::updateProfile(QString userId, QJsonObject values) {
    const AuthSession session = co_await currentSession();
    const QUrl url = endpoint(u"/rest/v1/profiles"_s, {{u"id"_s, u"eq."_s + userId}, {u"select"_s, u"*"_s}});
    // Makes the service send back the updated rows instead of an empty body.
    const QList<QPair<QByteArray, QByteArray>> headers{{"Prefer", "return=representation"}};
    const Reply reply = co_await send("PATCH", url, session.accessToken, toJsonBytes(values), headers);
    if (!succeeded(reply.status))
        throw failureOf(reply.status, reply.body);
    const QJsonDocument document = QJsonDocument::fromJson(reply.body);
    // The rows come as an array; when no row matched the filter, the result is an empty object,
    // not an error.
    if (document.isArray())
        co_return document.array().isEmpty() ? QJsonObject() : document.array().first().toObject();
    // A body that is not JSON, or not an object, also yields an empty object.
    co_return document.object();
}

QString HostedAuthClient::makeCodeVerifier() {
    std::array<quint32, 8> words{};
    // Eight 32-bit words give 32 bytes from the system generator; the byte order does not matter
    // for random data.
    QRandomGenerator::system()->fillRange(words.data(), static_cast<qsizetype>(words.size()));
    const QByteArray bytes(reinterpret_cast<const char*>(words.data()), static_cast<qsizetype>(sizeof(words)));
    // Base64url without padding turns 32 bytes into 43 characters (256 bits at 6 bits per
    // character, rounded up).
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString HostedAuthClient::codeChallenge(const QString& verifier) {
    // S256: the challenge is the unpadded base64url form of the SHA-256 digest of the verifier, 43
    // characters for a 32-byte digest.
    const QByteArray digest = QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

} // namespace pelio
