#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

namespace pelio {

// The signed-in user as the auth service describes them.
struct AuthUser {
    QString id; // UUID
    std::optional<QString> email;
    QJsonObject userMetadata;

    bool operator==(const AuthUser&) const = default;
};

// A signed-in session of the hosted auth service: the tokens and the user they belong to.
struct AuthSession {
    QString accessToken;
    QString refreshToken;
    qint64 expiresAt = 0; // seconds since 1970-01-01 UTC
    AuthUser user;

    bool operator==(const AuthSession&) const = default;

    // No session is taken to last longer than this, whatever an answer or a link says.
    static constexpr qint64 maximumLifetimeSeconds = 7 * 24 * 3600;

    // Reads a token-endpoint answer (or a stored session). A session needs "access_token", "refresh_token"
    // and "expires_in"; it expires "expires_in" seconds (at most a week) after `nowSeconds`, or at
    // "expires_at" when that is earlier. The user comes from "user" when present ("id", "email",
    // "user_metadata"). Absent when the tokens are missing or mistyped.
    static std::optional<AuthSession> fromTokenResponse(const QJsonObject& json, qint64 nowSeconds);
    // Reads a user object ("id" required).
    static std::optional<AuthUser> userFromJson(const QJsonObject& json);

    // The stored form: the token-endpoint members plus "expires_at".
    QJsonObject toJson(qint64 nowSeconds) const;
};

} // namespace pelio
