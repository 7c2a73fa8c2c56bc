#pragma once

#include "Clock.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

#include <optional>
#include <stdexcept>

namespace lb {

// A statement of the store failed (disk full, locked, corrupt file). Every store operation throws it instead
// of answering as if it had worked; what it did inside its transaction is rolled back.
class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct UserRecord {
    QString id; // lower-case UUID
    QString email;
    QJsonObject userMetadata;
    qint64 createdAt = 0;
};

struct IssuedSession {
    QString accessToken;
    QString refreshToken;
    qint64 expiresIn = 0;
    qint64 expiresAt = 0;
    UserRecord user;
};

struct AccessClaims {
    QString userId;
    QString sessionId;
    QString email;
};

// What a one-time link or a provider sign-in carried until the user completes it.
struct PendingSignIn {
    QString email;
    QString redirectTo;
    QString codeChallenge;
    QString codeChallengeMethod; // "s256", "plain" or empty (no PKCE)
    QString provider;
};

// Accounts, profile rows, sessions with rotating refresh tokens, PKCE codes and one-time links, kept in
// SQLite. Tokens, codes and links are stored only as SHA-256 hashes; access tokens are HS256 JWTs signed
// with a per-installation random key and are also checked against their session, so sign-out revokes them.
// Every operation throws StoreError when a statement fails.
class AuthStore {
public:
    static constexpr qint64 authCodeLifetimeSeconds = 300;
    static constexpr qint64 otpLifetimeSeconds = 3600;
    static constexpr qint64 pendingAuthorizeLifetimeSeconds = 600;
    // One one-time link per address per interval: limits mail floods and the killing of a user's link by
    // someone who keeps requesting new ones.
    static constexpr qint64 linkIntervalSeconds = 60;
    // A rotated refresh token presented again within this time (two refreshes racing, a retried request
    // whose answer was lost) gets the session's current tokens; later it counts as theft and ends the session.
    static constexpr qint64 refreshReuseIntervalMs = 10'000;

    AuthStore(QString databasePath, const Clock& clock, qint64 accessTokenLifetimeSeconds);
    ~AuthStore();
    AuthStore(const AuthStore&) = delete;
    AuthStore& operator=(const AuthStore&) = delete;

    bool open(QString* error);

    std::optional<UserRecord> userByEmail(const QString& email);
    std::optional<UserRecord> userById(const QString& id);
    // Creates the account and, as hosted projects do, its row in "profiles".
    UserRecord createUser(const QString& email, const QJsonObject& metadata);

    // One-time sign-in links. The returned token goes into the link; any older link of the address dies.
    // Callers first ask how long the address must wait for its next link (0: it may have one now).
    qint64 linkWaitSeconds(const QString& email);
    QString createOneTimeLink(const PendingSignIn& pending);
    std::optional<PendingSignIn> consumeOneTimeLink(const QString& token);

    // A provider sign-in waiting on the local sign-in page; the id doubles as the form's anti-forgery value.
    QString createPendingAuthorize(const PendingSignIn& pending);
    std::optional<PendingSignIn> consumePendingAuthorize(const QString& id);

    // PKCE authorisation codes: single use, five minutes.
    QString createAuthCode(const QString& userId, const QString& challenge, const QString& method,
                           const QString& provider);
    enum class CodeError { none, notFound, expired, badVerifier };
    std::optional<QString> consumeAuthCode(const QString& code, const QString& verifier, CodeError* error);

    IssuedSession createSession(const UserRecord& user, const QString& provider);
    enum class RefreshError { none, notFound, alreadyUsed };
    // Rotates the refresh token. One rotated less than refreshReuseIntervalMs ago answers with the session's
    // current refresh token (not rotated again) and a new access token; one rotated earlier ends the session.
    std::optional<IssuedSession> refresh(const QString& refreshToken, RefreshError* error);
    std::optional<AccessClaims> verifyAccessToken(const QString& token);
    // scope "global": every session of the user; "local": this one; "others": all but this one.
    void signOut(const AccessClaims& claims, const QString& scope);

    std::optional<QJsonObject> profile(const QString& userId);
    void updateProfile(const QString& userId, const QJsonObject& values);

    QJsonObject userJson(const UserRecord& user) const;

private:
    QString accessToken(const UserRecord& user, const QString& sessionId, qint64 expiresAt) const;
    IssuedSession sessionWith(const UserRecord& user, const QString& sessionId, const QString& refreshToken) const;
    QString signJwt(const QJsonObject& payload) const;
    QSqlQuery run(const QString& sql, const QVariantList& values = {});
    void addColumnIfMissing(const QString& table, const QString& column, const QString& type);
    std::optional<PendingSignIn> takePending(const QString& kind, const QString& token, qint64 lifetimeSeconds);
    std::optional<QString> currentRefreshToken(const QString& reused, const QString& sessionId);
    std::optional<UserRecord> userWhere(const QString& column, const QString& value);

    QString m_path;
    QString m_connectionName;
    const Clock& m_clock;
    qint64 m_accessLifetime;
    QByteArray m_jwtKey;
    QSqlDatabase m_db;
};

} // namespace lb
