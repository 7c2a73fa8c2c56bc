#pragma once

#include "AuthSession.h"
#include "HostedServiceError.h"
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
// flow with a proof key (PKCE); the session and the pending code verifier live in a SecretStore and
// survive restarts. Every request carries "apikey" and an "Authorization" bearer (the public key, or the
// user's access token). Failures are HostedServiceError.
class HostedAuthClient {
public:
    static inline const QString sessionEntry = QStringLiteral("session");
    static inline const QString codeVerifierEntry = QStringLiteral("code-verifier");

    HostedAuthClient(QString serviceURL, QString anonKey, QNetworkAccessManager& network, SecretStore& store,
                     core::Clock& clock);

    // Exchanges the stored refresh token for a new session and stores it. Callers that ask while a refresh
    // runs share its outcome.
    QCoro::Task<AuthSession> refreshSession();
    // The stored session, as it is (no refresh).
    QCoro::Task<AuthSession> currentSession();
    // Ends the session on every device ("scope=global"); the service not knowing the token (401, 403, 404)
    // counts as done. The stored session is removed only when done.
    QCoro::Task<void> signOut();
    // Asks the service to e-mail a one-time sign-in link that leads to `redirect`; creates the user when unknown.
    QCoro::Task<void> sendEmailLink(QString email, QString redirect);
    // The URL that starts a sign-in with `provider` ("google", "apple") in the browser. A fresh code
    // verifier is stored for the exchange that follows.
    QCoro::Task<QUrl> providerSignInURL(QString provider, std::optional<QString> redirect,
                                        QList<QPair<QString, QString>> queryParams);
    // The session a callback link carries or leads to (code exchange with the stored verifier); stored.
    QCoro::Task<AuthSession> sessionFromLink(QUrl link);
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
    QCoro::Task<QString> freshCodeChallenge();
    QUrl endpoint(const QString& path, const QList<QPair<QString, QString>>& query = {}) const;
    qint64 nowSeconds() const;

    QString m_serviceURL;
    QString m_anonKey;
    QNetworkAccessManager& m_network;
    SecretStore& m_store;
    core::Clock& m_clock;
    bool m_refreshing = false;
    QList<core::OneShot<AuthSession>> m_refreshWaiters;
};

} // namespace pelio
