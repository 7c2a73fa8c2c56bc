/*
 * Builds and sends backend requests. makeRequest assembles the URL, headers and current bearer
 * token. send performs the exchange through transfer, refreshes the token and repeats once on a
 * first 401, and hands the final status to checkStatus, which turns every status but 200 into
 * apiError. sendJSON and sendDecodable then parse the returned body.
 */
#include "APIClient.h"

#include "AccessTokenSource.h"
#include "HttpExchange.h"
#include "platform/PlatformIdentity.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QNetworkRequest>
#include <QStringDecoder>

using namespace Qt::StringLiterals;

namespace pelio {

namespace {
QCoro::Task<std::optional<QString>> currentToken(AccessTokenSource* tokens) {
    // A null source means nobody is signed in: makeRequest fails only when auth is required, and a
    // retry in send fails with "Authentication expired".
    if (!tokens)
        co_return std::nullopt;
    co_return co_await tokens->currentAccessToken();
}

QCoro::Task<std::optional<QString>> refreshedToken(AccessTokenSource* tokens) {
    if (!tokens)
        co_return std::nullopt;
    co_return co_await tokens->refreshAccessToken();
}

QByteArray bearer(const QString& token) {
    return "Bearer " + token.toUtf8();
}

// The body as UTF-8 text; empty when it is not valid UTF-8.
QString utf8OrEmpty(const QByteArray& body) {
    // Stateless decoding with the error check makes any invalid byte yield an empty string instead
    // of partly replaced text.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(body);
    return decoder.hasError() ? QString() : text;
}
} // namespace

APIClient::APIClient(AccessTokenSource* tokens, AppConfiguration configuration, QObject* parent)
    : QObject(parent), m_tokens(tokens), m_configuration(std::move(configuration)), m_network(this) {
    // No cache is ever installed on this session; requests also ask for the network every time.
    m_network.setCache(nullptr);
}

QString APIClient::baseURL() const {
    return m_configuration.backendBaseURL();
}

QCoro::Task<APIRequest> APIClient::makeRequest(QString path, QByteArray method, bool requiresAuth,
                                               core::CancellationToken token) {
    // A caller cancelled before the request is built fails here without asking the token source.
    token.throwIfCancelled();
    const QString base = baseURL();
    if (base.isEmpty())
        throw PelioError::configMissing(u"API base URL not configured"_s);
    // The path is appended as given; a result that does not parse strictly, or has no scheme, is
    // rejected as configMissing.
    const QUrl url(base + path, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative())
        throw PelioError::configMissing(u"Invalid API URL: "_s + base + path);

    APIRequest request;
    request.url = url;
    request.method = std::move(method);
    request.timeout = requestTimeout;
    request.setHeader("Cache-Control", "no-cache");
    request.setHeader("Pragma", "no-cache");

    // The token is read even when auth is optional and attached whenever one exists.
    const std::optional<QString> accessToken = co_await currentToken(m_tokens);
    // Checked again because cancellation may arrive while the token is awaited.
    token.throwIfCancelled();
    if (accessToken)
        request.setHeader("Authorization", bearer(*accessToken));
    else if (requiresAuth)
        throw PelioError::configMissing(u"Not authenticated"_s);

    // Added after Authorization so the header order matches the documented one.
    request.setHeader("X-Client-Version", m_configuration.appVersion().toUtf8());
    request.setHeader("X-Client-Platform", platform::clientPlatformName.toUtf8());
    co_return request;
}

QCoro::Task<QJsonObject> APIClient::sendJSON(APIRequest request, core::CancellationToken token) {
    const QByteArray body = co_await send(std::move(request), token);
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        throw PelioError::apiError(u"Unexpected response format"_s);
    co_return document.object();
}

QCoro::Task<QByteArray> APIClient::send(APIRequest request, core::CancellationToken token) {
    // At most one refresh and two exchanges: a 401 on the repeat is checked like any other status.
    bool isRetry = false;
    for (;;) {
        if (isRetry) {
            // Only on the repeat after a 401: the refreshed token replaces the Authorization
            // header, and having none ends the send without a second exchange.
            const std::optional<QString> refreshed = co_await refreshedToken(m_tokens);
            token.throwIfCancelled();
            if (!refreshed)
                throw PelioError::apiError(u"Authentication expired — please sign in again"_s);
            request.setHeader("Authorization", bearer(*refreshed));
        }
        const HttpOutcome outcome = co_await transfer(request, token);
        // A transport failure becomes networkError; an outcome with neither failure nor status
        // becomes apiError.
        if (outcome.failure)
            throw PelioError::networkError(u"Network error: "_s + *outcome.failure);
        if (!outcome.status)
            throw PelioError::apiError(u"Invalid response"_s);
        // Trace: a first 401 refreshes and resends; a second 401 has isRetry set and goes to
        // checkStatus, which throws apiError.
        if (*outcome.status == 401 && !isRetry) {
            isRetry = true;
            continue;
        }
        checkStatus(*outcome.status, outcome.body);
        co_return outcome.body;
    }
}

QCoro::Task<HttpOutcome> APIClient::transfer(const APIRequest& request, core::CancellationToken token) {
    QNetworkRequest networkRequest(request.url);
    for (const auto& [name, value] : request.headers)
        networkRequest.setRawHeader(name, value);
    // The request's timeout in milliseconds, 30000 from makeRequest, bounds the transfer.
    networkRequest.setTransferTimeout(static_cast<int>(request.timeout.count()));
    disableCaching(networkRequest);
    // The exchange's task is returned without awaiting it here, so cancellation is handled inside
    // performExchange.
    return performExchange(m_network, networkRequest, request.method, request.body, std::move(token));
}

void APIClient::checkStatus(int status, const QByteArray& body) {
    if (status == 200)
        return;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    // A body {"error":"quota"} with status 500 throws apiError("quota"); a non-string "error"
    // falls through to the generic message.
    if (error.error == QJsonParseError::NoError && document.isObject()) {
        const QJsonValue message = document.object().value(u"error"_s);
        if (message.isString())
            throw PelioError::apiError(message.toString());
    }
    // A body that is not UTF-8 leaves the message as "Server error (502): " with nothing after it.
    throw PelioError::apiError(u"Server error ("_s + QString::number(status) + u"): "_s + utf8OrEmpty(body));
}

} // namespace pelio
