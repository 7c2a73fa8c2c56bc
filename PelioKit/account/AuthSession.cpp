/*
 * Converts between the JSON of a token-endpoint answer and an AuthSession. fromTokenResponse
 * checks the token members, turns the relative lifetime into an absolute expiry using the caller's
 * clock time, and takes the nested user through userFromJson. toJson writes the same members plus
 * "expires_at", so the stored form reads back through fromTokenResponse.
 */
#include "AuthSession.h"

#include <algorithm>
#include <cmath>

using namespace Qt::StringLiterals;

namespace pelio {

// An absent, non-string or empty id rejects the whole user. The email is kept only when it is a
// non-empty string, and user_metadata becomes an empty object when it is absent or not an object.
std::optional<AuthUser> AuthSession::userFromJson(const QJsonObject& json) {
    const QJsonValue id = json.value(u"id"_s);
    if (!id.isString() || id.toString().isEmpty())
        return std::nullopt;
    AuthUser user;
    user.id = id.toString();
    if (const QJsonValue email = json.value(u"email"_s); email.isString() && !email.toString().isEmpty())
        user.email = email.toString();
    user.userMetadata = json.value(u"user_metadata"_s).toObject();
    return user;
}

std::optional<AuthSession> AuthSession::fromTokenResponse(const QJsonObject& json, qint64 nowSeconds) {
    const QJsonValue access = json.value(u"access_token"_s);
    const QJsonValue refresh = json.value(u"refresh_token"_s);
    const QJsonValue expiresIn = json.value(u"expires_in"_s);
    // "expires_in" must be a JSON number; a numeric string is refused.
    if (!access.isString() || access.toString().isEmpty() || !refresh.isString() || refresh.toString().isEmpty() ||
        !expiresIn.isDouble())
        return std::nullopt;
    AuthSession session;
    session.accessToken = access.toString();
    session.refreshToken = refresh.toString();
    // The lifetime is what "expires_in" says, counted from now; an "expires_at" may shorten it, never
    // lengthen it (a link can carry any number there).
    const double given = expiresIn.toDouble();
    // Example: expires_in 3600 at now 1000 gives expiresAt 4600. A negative value gives a lifetime
    // of 0 (expiring now), and a value far beyond a week is cut to 604800 seconds.
    const double lifetime = std::isfinite(given) ? std::clamp(given, 0.0, double(maximumLifetimeSeconds)) : 0.0;
    session.expiresAt = nowSeconds + static_cast<qint64>(lifetime);
    if (const QJsonValue expiresAt = json.value(u"expires_at"_s); expiresAt.isDouble()) {
        const double at = expiresAt.toDouble();
        // Example: with expiresAt 4600, an expires_at of 4000 wins and 5000 is ignored; a negative
        // expires_at becomes 0, already expired.
        if (std::isfinite(at) && at < double(session.expiresAt))
            session.expiresAt = static_cast<qint64>(std::max(at, 0.0));
    }
    // A missing or invalid user leaves user.id empty; HostedAuthClient::requestSession refuses
    // such a session, while link tokens get their user filled in afterwards.
    if (auto user = userFromJson(json.value(u"user"_s).toObject()))
        session.user = *user;
    return session;
}

QJsonObject AuthSession::toJson(qint64 nowSeconds) const {
    QJsonObject userJson{{u"id"_s, user.id}, {u"user_metadata"_s, user.userMetadata}};
    if (user.email)
        userJson.insert(u"email"_s, *user.email);
    // expires_in is recounted from nowSeconds and never goes below 0, so an expired session stores
    // 0. Reading it back, the earlier expires_at restores the original expiry.
    return QJsonObject{{u"access_token"_s, accessToken},
                       {u"refresh_token"_s, refreshToken},
                       {u"token_type"_s, u"bearer"_s},
                       {u"expires_in"_s, static_cast<double>(std::max<qint64>(0, expiresAt - nowSeconds))},
                       {u"expires_at"_s, static_cast<double>(expiresAt)},
                       {u"user"_s, userJson}};
}

} // namespace pelio
