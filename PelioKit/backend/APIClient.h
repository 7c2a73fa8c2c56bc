#pragma once

#include "APIRequest.h"
#include "app/AppConfiguration.h"
#include "app/PelioError.h"
#include "core/Cancellation.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>

#include <chrono>
#include <optional>

namespace pelio {

class AccessTokenSource;
struct HttpOutcome;

// The product backend over HTTP: builds requests with the backend's header set and the signed-in user's
// bearer token, performs them on one network session, repeats once with a refreshed token after a 401, and
// turns every failure into a PelioError whose message can be shown. A cancelled caller's exchange is
// aborted and the caller gets CancellationError, never a PelioError.
//
// Lives on the main thread and is called there; the token source is asked on that thread too. Holds no state
// beyond its configuration, so one instance serves every caller.
class APIClient : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds requestTimeout{30000};

    // `tokens` may be null: nobody is ever signed in. It must outlive the client.
    explicit APIClient(AccessTokenSource* tokens, AppConfiguration configuration = AppConfiguration(),
                       QObject* parent = nullptr);

    // PelioAPIScheme + "://" + PelioAPIBaseURL, or empty when either is missing or empty.
    QString baseURL() const;

    // A request for base URL + `path` (appended verbatim) with `method`, the timeout, no local caching and
    // the headers "Cache-Control", "Pragma", "Authorization" (with a token), "X-Client-Version" and
    // "X-Client-Platform", in that order. Fails with configMissing when the base URL is missing, when the
    // URL does not parse, or when `requiresAuth` and nobody is signed in.
    QCoro::Task<APIRequest> makeRequest(QString path, QByteArray method, bool requiresAuth,
                                        core::CancellationToken token = {});

    // Sends the request; a 200 response's body must be one JSON object, which is returned.
    QCoro::Task<QJsonObject> sendJSON(APIRequest request, core::CancellationToken token = {});

    // Sends the request and decodes a 200 response's body with `Record::decode(QByteArray)`, which answers
    // std::optional<Record>; nothing there fails with apiError "Unexpected response format".
    template <typename Record>
    QCoro::Task<Record> sendDecodable(APIRequest request, core::CancellationToken token = {}) {
        const QByteArray body = co_await send(std::move(request), token);
        std::optional<Record> record = Record::decode(body);
        if (!record)
            throw PelioError::apiError(QStringLiteral("Unexpected response format"));
        co_return std::move(*record);
    }

private:
    // The exchange with the single repeat after a 401, and the status check; the body of a 200 response.
    QCoro::Task<QByteArray> send(APIRequest request, core::CancellationToken token);
    // One exchange.
    QCoro::Task<HttpOutcome> transfer(const APIRequest& request, core::CancellationToken token);
    // Passes a 200; fails with apiError for every other status.
    static void checkStatus(int status, const QByteArray& body);

    AccessTokenSource* m_tokens;
    AppConfiguration m_configuration;
    QNetworkAccessManager m_network;
};

} // namespace pelio
