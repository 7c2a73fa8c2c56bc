#include "AuthStore.h"

#include "Secrets.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QTimeZone>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

using namespace Qt::StringLiterals;

namespace lb {
namespace {

QByteArray b64url(const QByteArray& bytes) {
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QString isoTime(qint64 seconds) {
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(Qt::ISODate);
}

int connectionCounter = 0;

} // namespace

AuthStore::AuthStore(QString databasePath, const Clock& clock, qint64 accessTokenLifetimeSeconds)
    : m_path(std::move(databasePath)), m_connectionName(u"lb-auth-%1"_s.arg(++connectionCounter)), m_clock(clock),
      m_accessLifetime(accessTokenLifetimeSeconds) {}

AuthStore::~AuthStore() {
    if (m_db.isValid()) {
        m_db.close();
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_connectionName);
    }
}

bool AuthStore::exec(const QString& sql, const QVariantList& values) {
    QSqlQuery query(m_db);
    if (!query.prepare(sql))
        return false;
    for (const QVariant& v : values)
        query.addBindValue(v);
    return query.exec();
}

bool AuthStore::open(QString* error) {
    m_db = QSqlDatabase::addDatabase(u"QSQLITE"_s, m_connectionName);
    m_db.setDatabaseName(m_path);
    if (!m_db.open()) {
        *error = m_db.lastError().text();
        return false;
    }
    if (m_path != u":memory:"_s)
        QFile::setPermissions(m_path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QStringList schema{
        u"PRAGMA foreign_keys = ON"_s,
        u"PRAGMA journal_mode = WAL"_s,
        u"PRAGMA synchronous = NORMAL"_s,
        u"CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value BLOB NOT NULL)"_s,
        u"CREATE TABLE IF NOT EXISTS users (id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE, "
        "user_metadata TEXT NOT NULL, created_at INTEGER NOT NULL)"_s,
        u"CREATE TABLE IF NOT EXISTS profiles (id TEXT PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE, "
        "display_name TEXT, avatar_url TEXT, native_language TEXT, country TEXT, updated_at TEXT)"_s,
        u"CREATE TABLE IF NOT EXISTS sessions (id TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id), "
        "provider TEXT NOT NULL, created_at INTEGER NOT NULL, revoked INTEGER NOT NULL DEFAULT 0)"_s,
        u"CREATE TABLE IF NOT EXISTS refresh_tokens (token_hash TEXT PRIMARY KEY, session_id TEXT NOT NULL "
        "REFERENCES sessions(id), revoked INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL)"_s,
        u"CREATE TABLE IF NOT EXISTS auth_codes (code_hash TEXT PRIMARY KEY, user_id TEXT NOT NULL, "
        "challenge TEXT NOT NULL, method TEXT NOT NULL, provider TEXT NOT NULL, created_at INTEGER NOT NULL)"_s,
        u"CREATE TABLE IF NOT EXISTS pending_sign_ins (id_hash TEXT PRIMARY KEY, kind TEXT NOT NULL, "
        "email TEXT NOT NULL, redirect_to TEXT NOT NULL, challenge TEXT NOT NULL, method TEXT NOT NULL, "
        "provider TEXT NOT NULL, created_at INTEGER NOT NULL)"_s,
    };
    for (const QString& statement : schema) {
        if (!exec(statement)) {
            *error = m_db.lastError().text();
            return false;
        }
    }
    QSqlQuery key(m_db);
    key.prepare(u"SELECT value FROM meta WHERE key = 'jwt_key'"_s);
    if (key.exec() && key.next()) {
        m_jwtKey = key.value(0).toByteArray();
    } else {
        m_jwtKey = randomBytes(32);
        if (!exec(u"INSERT INTO meta (key, value) VALUES ('jwt_key', ?)"_s, {m_jwtKey})) {
            *error = m_db.lastError().text();
            return false;
        }
    }
    return true;
}

std::optional<UserRecord> AuthStore::userWhere(const QString& column, const QString& value) {
    QSqlQuery query(m_db);
    query.prepare(u"SELECT id, email, user_metadata, created_at FROM users WHERE "_s + column + u" = ?"_s);
    query.addBindValue(value);
    if (!query.exec() || !query.next())
        return std::nullopt;
    UserRecord user;
    user.id = query.value(0).toString();
    user.email = query.value(1).toString();
    user.userMetadata = QJsonDocument::fromJson(query.value(2).toString().toUtf8()).object();
    user.createdAt = query.value(3).toLongLong();
    return user;
}

std::optional<UserRecord> AuthStore::userByEmail(const QString& email) {
    return userWhere(u"email"_s, email.trimmed().toLower());
}

std::optional<UserRecord> AuthStore::userById(const QString& id) { return userWhere(u"id"_s, id); }

UserRecord AuthStore::createUser(const QString& email, const QJsonObject& metadata) {
    UserRecord user;
    user.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    user.email = email.trimmed().toLower();
    user.userMetadata = metadata;
    user.createdAt = m_clock.nowSeconds();
    m_db.transaction();
    exec(u"INSERT INTO users (id, email, user_metadata, created_at) VALUES (?, ?, ?, ?)"_s,
         {user.id, user.email, QString::fromUtf8(QJsonDocument(metadata).toJson(QJsonDocument::Compact)),
          user.createdAt});
    const QJsonValue fullName = metadata.value(u"full_name"_s);
    exec(u"INSERT INTO profiles (id, display_name, updated_at) VALUES (?, ?, ?)"_s,
         {user.id, fullName.isString() ? QVariant(fullName.toString()) : QVariant(QMetaType(QMetaType::QString)),
          isoTime(user.createdAt)});
    m_db.commit();
    return user;
}

QString AuthStore::createOneTimeLink(const PendingSignIn& pending) {
    const QString token = randomToken();
    exec(u"DELETE FROM pending_sign_ins WHERE kind = 'otp' AND email = ?"_s, {pending.email});
    exec(u"INSERT INTO pending_sign_ins (id_hash, kind, email, redirect_to, challenge, method, provider, created_at) "
         "VALUES (?, 'otp', ?, ?, ?, ?, 'email', ?)"_s,
         {tokenHash(token), pending.email, pending.redirectTo, pending.codeChallenge, pending.codeChallengeMethod,
          m_clock.nowSeconds()});
    return token;
}

namespace {

std::optional<PendingSignIn> takePending(QSqlDatabase& db, const QString& kind, const QString& token,
                                         qint64 oldestAllowed) {
    QSqlQuery query(db);
    query.prepare(u"SELECT email, redirect_to, challenge, method, provider, created_at FROM pending_sign_ins "
                  "WHERE id_hash = ? AND kind = ?"_s);
    query.addBindValue(tokenHash(token));
    query.addBindValue(kind);
    if (!query.exec() || !query.next())
        return std::nullopt;
    PendingSignIn pending{query.value(0).toString(), query.value(1).toString(), query.value(2).toString(),
                          query.value(3).toString(), query.value(4).toString()};
    const qint64 created = query.value(5).toLongLong();
    query.finish();
    QSqlQuery remove(db);
    remove.prepare(u"DELETE FROM pending_sign_ins WHERE id_hash = ?"_s);
    remove.addBindValue(tokenHash(token));
    remove.exec();
    if (created < oldestAllowed)
        return std::nullopt;
    return pending;
}

} // namespace

std::optional<PendingSignIn> AuthStore::consumeOneTimeLink(const QString& token) {
    return takePending(m_db, u"otp"_s, token, m_clock.nowSeconds() - otpLifetimeSeconds);
}

QString AuthStore::createPendingAuthorize(const PendingSignIn& pending) {
    const QString id = randomToken();
    exec(u"DELETE FROM pending_sign_ins WHERE kind = 'authorize' AND created_at < ?"_s,
         {m_clock.nowSeconds() - pendingAuthorizeLifetimeSeconds});
    exec(u"INSERT INTO pending_sign_ins (id_hash, kind, email, redirect_to, challenge, method, provider, created_at) "
         "VALUES (?, 'authorize', '', ?, ?, ?, ?, ?)"_s,
         {tokenHash(id), pending.redirectTo, pending.codeChallenge, pending.codeChallengeMethod, pending.provider,
          m_clock.nowSeconds()});
    return id;
}

std::optional<PendingSignIn> AuthStore::consumePendingAuthorize(const QString& id) {
    return takePending(m_db, u"authorize"_s, id, m_clock.nowSeconds() - pendingAuthorizeLifetimeSeconds);
}

QString AuthStore::createAuthCode(const QString& userId, const QString& challenge, const QString& method,
                                  const QString& provider) {
    const QString code = QUuid::createUuid().toString(QUuid::WithoutBraces) + u"-"_s + randomToken(16);
    exec(u"DELETE FROM auth_codes WHERE created_at < ?"_s, {m_clock.nowSeconds() - authCodeLifetimeSeconds});
    exec(u"INSERT INTO auth_codes (code_hash, user_id, challenge, method, provider, created_at) "
         "VALUES (?, ?, ?, ?, ?, ?)"_s,
         {tokenHash(code), userId, challenge, method, provider, m_clock.nowSeconds()});
    return code;
}

std::optional<QString> AuthStore::consumeAuthCode(const QString& code, const QString& verifier, CodeError* error) {
    QSqlQuery query(m_db);
    query.prepare(u"SELECT user_id, challenge, method, created_at FROM auth_codes WHERE code_hash = ?"_s);
    query.addBindValue(tokenHash(code));
    if (!query.exec() || !query.next()) {
        *error = CodeError::notFound;
        return std::nullopt;
    }
    const QString userId = query.value(0).toString();
    const QByteArray challenge = query.value(1).toString().toLatin1();
    const QString method = query.value(2).toString();
    const qint64 created = query.value(3).toLongLong();
    query.finish();
    // Any attempt uses the code up, so a wrong verifier cannot be retried.
    exec(u"DELETE FROM auth_codes WHERE code_hash = ?"_s, {tokenHash(code)});
    if (created < m_clock.nowSeconds() - authCodeLifetimeSeconds) {
        *error = CodeError::expired;
        return std::nullopt;
    }
    const QByteArray expected = method == u"plain"_s
                                    ? verifier.toLatin1()
                                    : b64url(QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256));
    if (verifier.size() < 43 || verifier.size() > 128 || !constantTimeEquals(expected, challenge)) {
        *error = CodeError::badVerifier;
        return std::nullopt;
    }
    *error = CodeError::none;
    return userId;
}

QString AuthStore::signJwt(const QJsonObject& payload) const {
    const QByteArray header = b64url(R"({"alg":"HS256","typ":"JWT"})");
    const QByteArray body = b64url(QJsonDocument(payload).toJson(QJsonDocument::Compact));
    const QByteArray signingInput = header + '.' + body;
    const QByteArray signature =
        QMessageAuthenticationCode::hash(signingInput, m_jwtKey, QCryptographicHash::Sha256);
    return QString::fromLatin1(signingInput + '.' + b64url(signature));
}

IssuedSession AuthStore::issue(const UserRecord& user, const QString& sessionId) {
    const qint64 now = m_clock.nowSeconds();
    IssuedSession session;
    session.user = user;
    session.expiresIn = m_accessLifetime;
    session.expiresAt = now + m_accessLifetime;
    session.accessToken = signJwt(QJsonObject{{u"aud"_s, u"authenticated"_s},
                                              {u"exp"_s, session.expiresAt},
                                              {u"iat"_s, now},
                                              {u"sub"_s, user.id},
                                              {u"email"_s, user.email},
                                              {u"role"_s, u"authenticated"_s},
                                              {u"aal"_s, u"aal1"_s},
                                              {u"session_id"_s, sessionId},
                                              {u"is_anonymous"_s, false}});
    session.refreshToken = randomToken();
    exec(u"INSERT INTO refresh_tokens (token_hash, session_id, created_at) VALUES (?, ?, ?)"_s,
         {tokenHash(session.refreshToken), sessionId, now});
    return session;
}

IssuedSession AuthStore::createSession(const UserRecord& user, const QString& provider) {
    const QString sessionId = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    exec(u"INSERT INTO sessions (id, user_id, provider, created_at) VALUES (?, ?, ?, ?)"_s,
         {sessionId, user.id, provider, m_clock.nowSeconds()});
    return issue(user, sessionId);
}

std::optional<IssuedSession> AuthStore::refresh(const QString& refreshToken, RefreshError* error) {
    QSqlQuery query(m_db);
    query.prepare(u"SELECT r.session_id, r.revoked, s.user_id, s.revoked FROM refresh_tokens r "
                  "JOIN sessions s ON s.id = r.session_id WHERE r.token_hash = ?"_s);
    query.addBindValue(tokenHash(refreshToken));
    if (!query.exec() || !query.next()) {
        *error = RefreshError::notFound;
        return std::nullopt;
    }
    const QString sessionId = query.value(0).toString();
    const bool tokenRevoked = query.value(1).toInt() != 0;
    const QString userId = query.value(2).toString();
    const bool sessionRevoked = query.value(3).toInt() != 0;
    query.finish();
    if (sessionRevoked) {
        *error = RefreshError::notFound;
        return std::nullopt;
    }
    if (tokenRevoked) {
        // A rotated-out token came back: whoever holds it may have stolen it; end the whole session.
        exec(u"UPDATE sessions SET revoked = 1 WHERE id = ?"_s, {sessionId});
        *error = RefreshError::alreadyUsed;
        return std::nullopt;
    }
    const std::optional<UserRecord> user = userById(userId);
    if (!user) {
        *error = RefreshError::notFound;
        return std::nullopt;
    }
    exec(u"UPDATE refresh_tokens SET revoked = 1 WHERE token_hash = ?"_s, {tokenHash(refreshToken)});
    *error = RefreshError::none;
    return issue(*user, sessionId);
}

std::optional<AccessClaims> AuthStore::verifyAccessToken(const QString& token) {
    const QList<QByteArray> parts = token.toLatin1().split('.');
    if (parts.size() != 3 || token.size() > 8192)
        return std::nullopt;
    const QJsonObject header = QJsonDocument::fromJson(QByteArray::fromBase64(parts[0], QByteArray::Base64UrlEncoding)).object();
    if (header.value(u"alg"_s).toString() != u"HS256"_s)
        return std::nullopt;
    const QByteArray expected =
        b64url(QMessageAuthenticationCode::hash(parts[0] + '.' + parts[1], m_jwtKey, QCryptographicHash::Sha256));
    if (!constantTimeEquals(expected, parts[2]))
        return std::nullopt;
    const QJsonObject payload =
        QJsonDocument::fromJson(QByteArray::fromBase64(parts[1], QByteArray::Base64UrlEncoding)).object();
    const QJsonValue exp = payload.value(u"exp"_s);
    if (!exp.isDouble() || static_cast<qint64>(exp.toDouble()) <= m_clock.nowSeconds())
        return std::nullopt;
    AccessClaims claims{payload.value(u"sub"_s).toString(), payload.value(u"session_id"_s).toString(),
                        payload.value(u"email"_s).toString()};
    QSqlQuery query(m_db);
    query.prepare(u"SELECT revoked FROM sessions WHERE id = ? AND user_id = ?"_s);
    query.addBindValue(claims.sessionId);
    query.addBindValue(claims.userId);
    if (!query.exec() || !query.next() || query.value(0).toInt() != 0)
        return std::nullopt;
    return claims;
}

void AuthStore::signOut(const AccessClaims& claims, const QString& scope) {
    if (scope == u"local"_s)
        exec(u"UPDATE sessions SET revoked = 1 WHERE id = ?"_s, {claims.sessionId});
    else if (scope == u"others"_s)
        exec(u"UPDATE sessions SET revoked = 1 WHERE user_id = ? AND id <> ?"_s, {claims.userId, claims.sessionId});
    else
        exec(u"UPDATE sessions SET revoked = 1 WHERE user_id = ?"_s, {claims.userId});
}

std::optional<QJsonObject> AuthStore::profile(const QString& userId) {
    QSqlQuery query(m_db);
    query.prepare(u"SELECT id, display_name, avatar_url, native_language, country, updated_at FROM profiles WHERE id = ?"_s);
    query.addBindValue(userId);
    if (!query.exec() || !query.next())
        return std::nullopt;
    QJsonObject row;
    const QStringList columns{u"id"_s, u"display_name"_s, u"avatar_url"_s, u"native_language"_s, u"country"_s,
                              u"updated_at"_s};
    for (int i = 0; i < columns.size(); ++i) {
        const QVariant v = query.value(i);
        row.insert(columns[i], v.isNull() ? QJsonValue(QJsonValue::Null) : QJsonValue(v.toString()));
    }
    return row;
}

bool AuthStore::updateProfile(const QString& userId, const QJsonObject& values) {
    // Column names come from the caller's fixed list of updatable columns, never from the request as such.
    static const QStringList updatable{u"display_name"_s, u"avatar_url"_s, u"native_language"_s, u"country"_s,
                                       u"updated_at"_s};
    QStringList assignments;
    QVariantList binds;
    for (const QString& column : updatable) {
        if (!values.contains(column))
            continue;
        assignments.append(column + u" = ?"_s);
        const QJsonValue v = values.value(column);
        binds.append(v.isNull() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(v.toString()));
    }
    if (assignments.isEmpty())
        return true;
    binds.append(userId);
    return exec(u"UPDATE profiles SET "_s + assignments.join(u", "_s) + u" WHERE id = ?"_s, binds);
}

QJsonObject AuthStore::userJson(const UserRecord& user) const {
    const QString created = isoTime(user.createdAt);
    return QJsonObject{{u"id"_s, user.id},
                       {u"aud"_s, u"authenticated"_s},
                       {u"role"_s, u"authenticated"_s},
                       {u"email"_s, user.email},
                       {u"email_confirmed_at"_s, created},
                       {u"app_metadata"_s, QJsonObject{{u"provider"_s, u"email"_s},
                                                        {u"providers"_s, QJsonArray{u"email"_s}}}},
                       {u"user_metadata"_s, user.userMetadata},
                       {u"identities"_s, QJsonArray{}},
                       {u"created_at"_s, created},
                       {u"updated_at"_s, created},
                       {u"is_anonymous"_s, false}};
}

} // namespace lb
