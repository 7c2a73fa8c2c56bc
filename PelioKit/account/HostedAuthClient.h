#pragma once

#include "AuthSession.h"
#include "HostedServiceError.h"
#include "PendingSignIn.h"
#include "SecretStore.h"
#include "app/UserProfile.h"
#include "core/Clock.h"
#include "core/OneShot.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QPair>
#include <QString>
#include <QUrl>

#include <optional>

namespace pelio {

// The few operations of the hosted auth/database service the application uses, spoken over its wire
// protocol (auth server under /auth/v1, REST layer under /rest/v1). Sign-ins use the authorisation-code
// flow with a proof key (PKCE); the session and the one pending sign-in live in a SecretStore and survive
// restarts. Every request carries "apikey" and an "Authorization" bearer (the public key, or the user's
// access token); redirects are never followed and answers are bounded in size. Failures of the service are
// HostedServiceError; failures of the store are SecretStoreError.
class HostedAuthClient {
public:
    static inline const QString sessionEntry = QStringLiteral("session");
    static inline const QString pendingSignInEntry = QStringLiteral("pending-sign-in");
    // Bigger answers are cut off and count as no answer.
    static constexpr qint64 maximumAnswerSize = 1024 * 1024;

    HostedAuthClient(QString serviceURL, QString anonKey, QNetworkAccessManager& network, SecretStore& store,
                     core::Clock& clock);

    // Exchanges the stored refresh token for a new session and stores it. Callers that ask while a refresh
    // runs share its outcome. When the stored session was replaced or removed while the service answered,
    // the answer is not stored and the refresh fails (kind noAnswer).
    QCoro::Task<AuthSession> refreshSession();
    // The stored session, as it is (no refresh); kind nothingStored when there is none.
    QCoro::Task<AuthSession> currentSession();
    // Ends the session on every device ("scope=global"); the service not knowing the token (401, 403, 404)
    // counts as done. The stored session and any pending sign-in are removed only when done.
    QCoro::Task<void> signOut();
    // Forgets the stored session, which the service refused, and asks the service to end it on every
    // device, as a sign-out would; that request may fail. The pending sign-in is left alone.
    QCoro::Task<void> discardRefusedSession();
    // Forgets the stored session without asking the service.
    QCoro::Task<void> discardSession();

    // Asks the service to e-mail a one-time sign-in link that leads to `redirect`; creates the user when
    // unknown. Starts the pending sign-in (replacing any earlier one).
    QCoro::Task<void> sendEmailLink(QString email, QString redirect);
    // The URL that starts a sign-in with `provider` ("google", "apple") in the browser. Starts the pending
    // sign-in (replacing any earlier one).
    QCoro::Task<QUrl> providerSignInURL(QString provider, std::optional<QString> redirect,
                                        QList<QPair<QString, QString>> queryParams);
    // The sign-in started here that still waits for its link, if any.
    QCoro::Task<std::optional<PendingSignIn>> pendingSignIn();

    // The session a callback link's authorisation code leads to, exchanged with the pending sign-in's
    // verifier; or the session a link's tokens make up, once the service has confirmed whose they are.
    // Kind nothingStored when no sign-in waits. The pending sign-in ends once the service has answered,
    // with a session or a refusal; without an answer it keeps waiting, for the same link to be tried
    // again. The session is not stored: adoptSession does that.
    QCoro::Task<AuthSession> exchangeCode(QString code);
    QCoro::Task<AuthSession> sessionFromTokens(QJsonObject tokenResponse);
    // Stores `session` as the signed-in one.
    QCoro::Task<void> adoptSession(AuthSession session);
    // Ends `session` alone on the service ("scope=local"), for a session taken from a link and then
    // refused. Failures are ignored.
    QCoro::Task<void> revokeSession(AuthSession session);

    // The profile row of `userId`.
    QCoro::Task<UserProfile> selectProfile(QString userId);
    // Updates the profile row of `userId` with `values` and returns the updated row as the service sent it.
    QCoro::Task<QJsonObject> updateProfile(QString userId, QJsonObject values);

    // RFC 7636: a verifier of 43 characters from 32 random bytes, and its S256 challenge.
    static QString makeCodeVerifier();
    static QString codeChallenge(const QString& verifier);

private:
    struct Reply {
        int status = 0;
        QByteArray body;
    };
    QCoro::Task<Reply> send(QByteArray method, QUrl url, std::optional<QString> bearer, QByteArray body,
                            QList<QPair<QByteArray, QByteArray>> extraHeaders = {});
    QCoro::Task<AuthSession> requestSession(QUrl url, QJsonObject body);
    QCoro::Task<void> storeSession(const AuthSession& session);
    QCoro::Task<QString> startPendingSignIn();
    QCoro::Task<void> endPendingSignIn();
    QCoro::Task<void> postLogout(QString accessToken, QString scope);
    QUrl endpoint(const QString& path, const QList<QPair<QString, QString>>& query = {}) const;
    qint64 nowSeconds() const;

    QString m_serviceURL;
    QString m_anonKey;
    QNetworkAccessManager& m_network;
    SecretStore& m_store;
    core::Clock& m_clock;
    bool m_refreshing = false;
    QList<core::OneShot<AuthSession>> m_refreshWaiters;
    // Counts every replacement and removal of the stored session, so that a refresh which was under way
    // meanwhile does not bring back what was removed or overwrite what replaced it.
    quint64 m_sessionEpoch = 0;
};

} // namespace pelio
