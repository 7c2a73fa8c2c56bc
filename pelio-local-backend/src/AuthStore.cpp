/*
 * Keeps accounts, profiles, sessions and short-lived sign-in secrets in one SQLite connection, and
 * issues and checks HS256 access tokens. Every statement goes through run, which prepares the SQL,
 * binds values by position, executes it and throws StoreError on any failure. nextRow does the
 * same for row reads, and writes that take several statements sit inside a Transaction guard that
 * rolls back if an exception leaves its scope. open must succeed before any other call, because it
 * creates the schema and loads or creates the signing key in m_jwtKey. Links, codes and refresh
 * tokens are stored only through tokenHash and are found again by hashing what the caller
 * presents.
 */
#include "AuthStore.h"

#include "Secrets.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <QSqlError>
#include <QTimeZone>
#include <QUuid>

using namespace Qt::StringLiterals;

namespace lb {
namespace {

// Unpadded base64url is the form of every JWT segment and of the strings unsealSuccessor produces;
// for example, 32 bytes encode to 43 characters.
QByteArray b64url(const QByteArray& bytes) {
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// Formats in UTC to the second, so 0 becomes "1970-01-01T00:00:00Z".
QString isoTime(qint64 seconds) {
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(Qt::ISODate);
}

// A NULL text value for binding (a null QString would bind as NULL too, but silently).
QVariant nullText() { return QVariant(QMetaType(QMetaType::QString)); }

// Prefixes the driver's message with what was being attempted, giving text such as "running a
// statement: <driver text>". It never returns, so callers need no value after calling it.
[[noreturn]] void fail(const QString& what, const QSqlError& error) {
    throw StoreError(u"%1: %2"_s.arg(what, error.text()).toStdString());
}

// Reads the next row of a query; a failed step is an error, not the end of the rows.
bool nextRow(QSqlQuery& query) {
    if (query.next())
        return true;
    // QSqlQuery::next returns false both at the end of the rows and on an error; only lastError
    // tells the two apart.
    if (query.lastError().isValid())
        fail(u"reading a row"_s, query.lastError());
    return false;
}

// Rolled back unless committed, so a failed statement leaves the store as it was before the operation.
class Transaction {
public:
    // The transaction begins in the constructor, so the guard covers everything until commit or
    // the end of the scope. A failed begin throws before any statement runs.
    explicit Transaction(QSqlDatabase& db) : m_db(db) {
        if (!m_db.transaction())
            fail(u"beginning a transaction"_s, m_db.lastError());
    }
    // Rolls back whenever commit was not reached, including when a run call threw partway. The
    // result of rollback is ignored, so the destructor itself never throws.
    ~Transaction() {
        if (!m_committed)
            m_db.rollback();
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit() {
        if (!m_db.commit())
            fail(u"committing"_s, m_db.lastError());
        // This flag is set only after commit succeeds, so a failed commit is still followed by a
        // rollback in the destructor.
        m_committed = true;
    }

private:
    QSqlDatabase& m_db;
    bool m_committed = false;
};

// A refresh token is 32 random bytes in base64url. When it is rotated, its successor is kept sealed with a
// key only the rotated token's holder has (the store keeps just its hash), so a racing second refresh can be
// given the successor while the database alone reveals no usable token.
QByteArray successorMask(const QString& parentToken) {
    // HMAC-SHA256 with the fixed label as the message and the parent token as the key. The 32-byte
    // result matches the length of a raw successor, so each byte of the successor is masked
    // exactly once.
    return QMessageAuthenticationCode::hash("refresh token successor", parentToken.toUtf8(), QCryptographicHash::Sha256);
}

// XORs a with b repeated to a's length; b must not be empty. Applying the same b twice restores a,
// which is how unsealSuccessor reverses sealSuccessor.
QByteArray xorBytes(QByteArray a, const QByteArray& b) {
    for (qsizetype i = 0; i < a.size(); ++i)
        a[i] = static_cast<char>(a[i] ^ b[i % b.size()]);
    return a;
}

// The successor is decoded to raw bytes before masking. For a successor made from
// refreshTokenBytes random bytes, the stored blob is 32 bytes long, which is the size
// currentRefreshToken checks.
QByteArray sealSuccessor(const QString& successor, const QString& parentToken) {
    return xorBytes(QByteArray::fromBase64(successor.toLatin1(), QByteArray::Base64UrlEncoding),
                    successorMask(parentToken));
}

// Re-encodes the bytes as unpadded base64url, so a successor that was produced that way comes back
// as the same string and its tokenHash matches the stored row.
QString unsealSuccessor(const QByteArray& sealed, const QString& parentToken) {
    return QString::fromLatin1(b64url(xorBytes(sealed, successorMask(parentToken))));
}

// Used both to generate refresh tokens and to check the length of a sealed successor.
constexpr qsizetype refreshTokenBytes = 32;
// Bounds the walk from a reused token to the session's current one.
constexpr int maxSuccessorHops = 32;

// Gives each store its own Qt connection name, because addDatabase with a name already in use
// replaces that connection.
int connectionCounter = 0;

} // namespace

// Only records the settings; nothing is opened until open. The clock is held by reference and must
// outlive the store.
AuthStore::AuthStore(QString databasePath, const Clock& clock, qint64 accessTokenLifetimeSeconds)
    : m_path(std::move(databasePath)), m_connectionName(u"lb-auth-%1"_s.arg(++connectionCounter)), m_clock(clock),
      m_accessLifetime(accessTokenLifetimeSeconds) {}

// m_db is released before removeDatabase because Qt expects no QSqlDatabase handle to still refer
// to a connection when it is removed. isValid is false when open was never called.
AuthStore::~AuthStore() {
    if (m_db.isValid()) {
        m_db.close();
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_connectionName);
    }
}

// Values are bound in order to the ? placeholders. The executed query is returned so that SELECT
// callers can read its rows.
QSqlQuery AuthStore::run(const QString& sql, const QVariantList& values) {
    QSqlQuery query(m_db);
    if (!query.prepare(sql))
        fail(u"preparing a statement"_s, query.lastError());
    for (const QVariant& v : values)
        query.addBindValue(v);
    if (!query.exec())
        fail(u"running a statement"_s, query.lastError());
    return query;
}

void AuthStore::addColumnIfMissing(const QString& table, const QString& column, const QString& type) {
    QSqlQuery columns = run(u"PRAGMA table_info("_s + table + u")"_s);
    while (nextRow(columns)) {
        if (columns.value(1).toString() == column)
            return;
    }
    columns.finish();
    run(u"ALTER TABLE "_s + table + u" ADD COLUMN "_s + column + u" "_s + type);
}

// On failure, the message goes to *error, which must not be null, and the method returns false.
bool AuthStore::open(QString* error) {
    m_db = QSqlDatabase::addDatabase(u"QSQLITE"_s, m_connectionName);
    m_db.setDatabaseName(m_path);
    if (!m_db.open()) {
        *error = m_db.lastError().text();
        return false;
    }
    // Restricts the file to owner read and write; ":memory:" has no file to restrict.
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
        // rotated_at (ms) and successor (sealed) are set when the token is rotated.
        u"CREATE TABLE IF NOT EXISTS refresh_tokens (token_hash TEXT PRIMARY KEY, session_id TEXT NOT NULL "
        "REFERENCES sessions(id), revoked INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, "
        "rotated_at INTEGER, successor BLOB)"_s,
        u"CREATE TABLE IF NOT EXISTS auth_codes (code_hash TEXT PRIMARY KEY, user_id TEXT NOT NULL, "
        "challenge TEXT NOT NULL, method TEXT NOT NULL, provider TEXT NOT NULL, created_at INTEGER NOT NULL)"_s,
        u"CREATE TABLE IF NOT EXISTS pending_sign_ins (id_hash TEXT PRIMARY KEY, kind TEXT NOT NULL, "
        "email TEXT NOT NULL, redirect_to TEXT NOT NULL, challenge TEXT NOT NULL, method TEXT NOT NULL, "
        "provider TEXT NOT NULL, created_at INTEGER NOT NULL)"_s,
    };
    try {
        for (const QString& statement : schema)
            run(statement);
        // Stores written before tokens were rotated with a successor.
        addColumnIfMissing(u"refresh_tokens"_s, u"rotated_at"_s, u"INTEGER"_s);
        addColumnIfMissing(u"refresh_tokens"_s, u"successor"_s, u"BLOB"_s);
        // The signing key is made once per database file and reused on later opens, so access
        // tokens stay valid across restarts. A fresh file makes every earlier token fail
        // verification.
        QSqlQuery key = run(u"SELECT value FROM meta WHERE key = 'jwt_key'"_s);
        if (nextRow(key)) {
            m_jwtKey = key.value(0).toByteArray();
        } else {
            // Releases the empty SELECT before the INSERT writes to the same table.
            key.finish();
            m_jwtKey = randomBytes(32);
            run(u"INSERT INTO meta (key, value) VALUES ('jwt_key', ?)"_s, {m_jwtKey});
        }
    } catch (const StoreError& e) {
        *error = QString::fromStdString(e.what());
        return false;
    }
    return true;
}

// column is spliced into the SQL, and the only values passed are "email" and "id". Metadata text
// that does not parse as a JSON object yields an empty object.
std::optional<UserRecord> AuthStore::userWhere(const QString& column, const QString& value) {
    QSqlQuery query = run(u"SELECT id, email, user_metadata, created_at FROM users WHERE "_s + column + u" = ?"_s, {value});
    if (!nextRow(query))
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

// Both inserts run in one transaction, so a user never exists without a profile row. A duplicate
// email breaks the UNIQUE constraint, throws StoreError and leaves nothing written.
UserRecord AuthStore::createUser(const QString& email, const QJsonObject& metadata) {
    UserRecord user;
    user.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    user.email = email.trimmed().toLower();
    user.userMetadata = metadata;
    user.createdAt = m_clock.nowSeconds();
    Transaction transaction(m_db);
    run(u"INSERT INTO users (id, email, user_metadata, created_at) VALUES (?, ?, ?, ?)"_s,
        {user.id, user.email, QString::fromUtf8(QJsonDocument(metadata).toJson(QJsonDocument::Compact)),
         user.createdAt});
    const QJsonValue fullName = metadata.value(u"full_name"_s);
    // display_name is taken from metadata full_name only when that is a string; otherwise it is
    // NULL. updated_at is the creation time in ISO form.
    run(u"INSERT INTO profiles (id, display_name, updated_at) VALUES (?, ?, ?)"_s,
        {user.id, fullName.isString() ? QVariant(fullName.toString()) : nullText(), isoTime(user.createdAt)});
    transaction.commit();
    return user;
}

// The email is compared exactly as passed, matching how createOneTimeLink stores it. For example,
// with the newest link at 1000 and now at 1030, the wait is 1000+60-1030 = 30; at 1070 it clamps
// to 0. With no links, MAX returns a single NULL row, and the wait is 0.
qint64 AuthStore::linkWaitSeconds(const QString& email) {
    QSqlQuery newest = run(u"SELECT MAX(created_at) FROM pending_sign_ins WHERE kind = 'otp' AND email = ?"_s, {email});
    if (!nextRow(newest) || newest.value(0).isNull())
        return 0;
    return std::max<qint64>(0, newest.value(0).toLongLong() + linkIntervalSeconds - m_clock.nowSeconds());
}

QString AuthStore::createOneTimeLink(const PendingSignIn& pending) {
    const QString token = randomToken();
    Transaction transaction(m_db);
    // Deleting the address's earlier otp rows in the same transaction as the insert keeps at most
    // one live link per address. Only the hash is stored; the plain token is returned to the
    // caller just this once.
    run(u"DELETE FROM pending_sign_ins WHERE kind = 'otp' AND email = ?"_s, {pending.email});
    run(u"INSERT INTO pending_sign_ins (id_hash, kind, email, redirect_to, challenge, method, provider, created_at) "
        "VALUES (?, 'otp', ?, ?, ?, ?, ?, ?)"_s,
        {tokenHash(token), pending.email, pending.redirectTo, pending.codeChallenge, pending.codeChallengeMethod,
         pending.provider.isEmpty() ? u"email"_s : pending.provider, m_clock.nowSeconds()});
    transaction.commit();
    return token;
}

// A row matches only when both its hash and its kind match, so an otp token cannot be used as an
// authorize id. The row is deleted even when it has expired, so each token works at most once. For
// example, with a lifetime of 3600 and creation at 1000, the token still works at now 4600 (1000 <
// 1000 is false) but not at 4601.
std::optional<PendingSignIn> AuthStore::takePending(const QString& kind, const QString& token, qint64 lifetimeSeconds) {
    QSqlQuery query = run(u"SELECT email, redirect_to, challenge, method, provider, created_at FROM pending_sign_ins "
                          "WHERE id_hash = ? AND kind = ?"_s,
                          {tokenHash(token), kind});
    if (!nextRow(query))
        return std::nullopt;
    PendingSignIn pending{query.value(0).toString(), query.value(1).toString(), query.value(2).toString(),
                          query.value(3).toString(), query.value(4).toString()};
    const qint64 created = query.value(5).toLongLong();
    // Releases the SELECT before the DELETE touches the same row.
    query.finish();
    run(u"DELETE FROM pending_sign_ins WHERE id_hash = ?"_s, {tokenHash(token)});
    if (created < m_clock.nowSeconds() - lifetimeSeconds)
        return std::nullopt;
    return pending;
}

std::optional<PendingSignIn> AuthStore::consumeOneTimeLink(const QString& token) {
    return takePending(u"otp"_s, token, otpLifetimeSeconds);
}

// Each creation first prunes expired authorize rows; unlike links, there is no per-address limit.
// The email is stored empty because it is not known yet.
QString AuthStore::createPendingAuthorize(const PendingSignIn& pending) {
    const QString id = randomToken();
    Transaction transaction(m_db);
    run(u"DELETE FROM pending_sign_ins WHERE kind = 'authorize' AND created_at < ?"_s,
        {m_clock.nowSeconds() - pendingAuthorizeLifetimeSeconds});
    run(u"INSERT INTO pending_sign_ins (id_hash, kind, email, redirect_to, challenge, method, provider, created_at) "
        "VALUES (?, 'authorize', '', ?, ?, ?, ?, ?)"_s,
        {tokenHash(id), pending.redirectTo, pending.codeChallenge, pending.codeChallengeMethod, pending.provider,
         m_clock.nowSeconds()});
    transaction.commit();
    return id;
}

std::optional<PendingSignIn> AuthStore::consumePendingAuthorize(const QString& id) {
    return takePending(u"authorize"_s, id, pendingAuthorizeLifetimeSeconds);
}

QString AuthStore::createAuthCode(const QString& userId, const QString& challenge, const QString& method,
                                  const QString& provider) {
    // The code is a UUID followed by a random suffix. Only its hash is stored, and codes past
    // their lifetime are pruned each time a new one is created.
    const QString code = QUuid::createUuid().toString(QUuid::WithoutBraces) + u"-"_s + randomToken(16);
    Transaction transaction(m_db);
    run(u"DELETE FROM auth_codes WHERE created_at < ?"_s, {m_clock.nowSeconds() - authCodeLifetimeSeconds});
    run(u"INSERT INTO auth_codes (code_hash, user_id, challenge, method, provider, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?)"_s,
        {tokenHash(code), userId, challenge, method, provider, m_clock.nowSeconds()});
    transaction.commit();
    return code;
}

// error must not be null; it is set on every return path.
std::optional<QString> AuthStore::consumeAuthCode(const QString& code, const QString& verifier, CodeError* error) {
    QSqlQuery query = run(u"SELECT user_id, challenge, method, created_at FROM auth_codes WHERE code_hash = ?"_s,
                          {tokenHash(code)});
    if (!nextRow(query)) {
        *error = CodeError::notFound;
        return std::nullopt;
    }
    const QString userId = query.value(0).toString();
    const QByteArray challenge = query.value(1).toString().toLatin1();
    const QString method = query.value(2).toString();
    const qint64 created = query.value(3).toLongLong();
    query.finish();
    // Any attempt uses the code up, so a wrong verifier cannot be retried.
    run(u"DELETE FROM auth_codes WHERE code_hash = ?"_s, {tokenHash(code)});
    if (created < m_clock.nowSeconds() - authCodeLifetimeSeconds) {
        *error = CodeError::expired;
        return std::nullopt;
    }
    // With "plain", the verifier itself is compared. Any other method is compared as base64url of
    // SHA-256, which is 43 characters for the 32-byte digest.
    const QByteArray expected = method == u"plain"_s
                                    ? verifier.toLatin1()
                                    : b64url(QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256));
    // The 43–128 character length rule applies to both methods. An unknown code, an expired code
    // and a wrong verifier each give a different CodeError.
    if (verifier.size() < 43 || verifier.size() > 128 || !constantTimeEquals(expected, challenge)) {
        *error = CodeError::badVerifier;
        return std::nullopt;
    }
    *error = CodeError::none;
    return userId;
}

// All three segments are unpadded base64url. The signature is HMAC-SHA256 over "header.body" with
// m_jwtKey, which is exactly what verifyAccessToken recomputes.
QString AuthStore::signJwt(const QJsonObject& payload) const {
    const QByteArray header = b64url(R"({"alg":"HS256","typ":"JWT"})");
    const QByteArray body = b64url(QJsonDocument(payload).toJson(QJsonDocument::Compact));
    const QByteArray signingInput = header + '.' + body;
    const QByteArray signature =
        QMessageAuthenticationCode::hash(signingInput, m_jwtKey, QCryptographicHash::Sha256);
    return QString::fromLatin1(signingInput + '.' + b64url(signature));
}

// verifyAccessToken checks session_id and sub against the sessions table, so revoking the session
// rejects the token before exp.
QString AuthStore::accessToken(const UserRecord& user, const QString& sessionId, qint64 expiresAt) const {
    return signJwt(QJsonObject{{u"aud"_s, u"authenticated"_s},
                               {u"exp"_s, expiresAt},
                               {u"iat"_s, m_clock.nowSeconds()},
                               {u"sub"_s, user.id},
                               {u"email"_s, user.email},
                               {u"role"_s, u"authenticated"_s},
                               {u"aal"_s, u"aal1"_s},
                               {u"session_id"_s, sessionId},
                               {u"is_anonymous"_s, false}});
}

// Signs a fresh access token on every call and writes nothing. expiresAt is now plus the lifetime;
// for example, 1000 + 3600 gives 4600.
IssuedSession AuthStore::sessionWith(const UserRecord& user, const QString& sessionId,
                                     const QString& refreshToken) const {
    IssuedSession session;
    session.user = user;
    session.expiresIn = m_accessLifetime;
    session.expiresAt = m_clock.nowSeconds() + m_accessLifetime;
    session.accessToken = accessToken(user, sessionId, session.expiresAt);
    session.refreshToken = refreshToken;
    return session;
}

IssuedSession AuthStore::createSession(const UserRecord& user, const QString& provider) {
    const QString sessionId = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    const QString refreshToken = randomToken(refreshTokenBytes);
    // The session and its first refresh token are written together, so neither exists without the
    // other.
    Transaction transaction(m_db);
    run(u"INSERT INTO sessions (id, user_id, provider, created_at) VALUES (?, ?, ?, ?)"_s,
        {sessionId, user.id, provider, m_clock.nowSeconds()});
    run(u"INSERT INTO refresh_tokens (token_hash, session_id, created_at) VALUES (?, ?, ?)"_s,
        {tokenHash(refreshToken), sessionId, m_clock.nowSeconds()});
    transaction.commit();
    return sessionWith(user, sessionId, refreshToken);
}

// Walks the chain of rotated tokens: each revoked row's successor is unsealed with the token just
// presented, and that successor is looked up in turn. The walk stops at the first unrevoked row of
// the same session. A row from another session, a sealed blob of the wrong length, or running out
// of maxSuccessorHops gives nullopt.
std::optional<QString> AuthStore::currentRefreshToken(const QString& reused, const QString& sessionId) {
    QString token = reused;
    for (int hop = 0; hop < maxSuccessorHops; ++hop) {
        QSqlQuery row = run(u"SELECT session_id, revoked, successor FROM refresh_tokens WHERE token_hash = ?"_s,
                            {tokenHash(token)});
        if (!nextRow(row) || row.value(0).toString() != sessionId)
            return std::nullopt;
        if (row.value(1).toInt() == 0)
            return token;
        const QByteArray sealed = row.value(2).toByteArray();
        if (sealed.size() != refreshTokenBytes)
            return std::nullopt;
        token = unsealSuccessor(sealed, token);
    }
    return std::nullopt;
}

// error must not be null. A revoked session or a missing user is reported as notFound, the same as
// an unknown token.
std::optional<IssuedSession> AuthStore::refresh(const QString& refreshToken, RefreshError* error) {
    QSqlQuery query = run(u"SELECT r.session_id, r.revoked, r.rotated_at, s.user_id, s.revoked FROM refresh_tokens r "
                          "JOIN sessions s ON s.id = r.session_id WHERE r.token_hash = ?"_s,
                          {tokenHash(refreshToken)});
    if (!nextRow(query)) {
        *error = RefreshError::notFound;
        return std::nullopt;
    }
    const QString sessionId = query.value(0).toString();
    const bool tokenRevoked = query.value(1).toInt() != 0;
    const QVariant rotatedAt = query.value(2);
    const QString userId = query.value(3).toString();
    const bool sessionRevoked = query.value(4).toInt() != 0;
    query.finish();
    if (sessionRevoked) {
        *error = RefreshError::notFound;
        return std::nullopt;
    }
    const std::optional<UserRecord> user = userById(userId);
    if (!user) {
        *error = RefreshError::notFound;
        return std::nullopt;
    }
    if (tokenRevoked) {
        // rotated_at is in milliseconds. For example, a token rotated at 50 000 and presented at
        // 58 000 is 8 000 ms old, under 10 000, so it is answered; at 61 000 it is late. A NULL
        // rotated_at always counts as late.
        const bool lately = !rotatedAt.isNull() && m_clock.nowMs() - rotatedAt.toLongLong() < refreshReuseIntervalMs;
        if (lately) {
            // Answering with the current token instead of rotating again lets racing refreshes end
            // up with the same token. If the chain cannot be followed, the code falls through and
            // ends the session.
            if (const auto current = currentRefreshToken(refreshToken, sessionId)) {
                *error = RefreshError::none;
                return sessionWith(*user, sessionId, *current);
            }
        }
        // A rotated-out token came back late: whoever holds it may have stolen it; end the whole session.
        run(u"UPDATE sessions SET revoked = 1 WHERE id = ?"_s, {sessionId});
        *error = RefreshError::alreadyUsed;
        return std::nullopt;
    }
    const QString successor = randomToken(refreshTokenBytes);
    // Marking the old row and inserting its successor commit together, so a failure leaves the
    // presented token still usable.
    Transaction transaction(m_db);
    run(u"UPDATE refresh_tokens SET revoked = 1, rotated_at = ?, successor = ? WHERE token_hash = ?"_s,
        {m_clock.nowMs(), sealSuccessor(successor, refreshToken), tokenHash(refreshToken)});
    run(u"INSERT INTO refresh_tokens (token_hash, session_id, created_at) VALUES (?, ?, ?)"_s,
        {tokenHash(successor), sessionId, m_clock.nowSeconds()});
    transaction.commit();
    *error = RefreshError::none;
    return sessionWith(*user, sessionId, successor);
}

// The checks run in order: three segments and at most 8192 characters, alg HS256, a signature
// recomputed over the first two segments as received, exp strictly in the future, and finally an
// existing, unrevoked session for the same user.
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
    // exp must be a JSON number, and an exp equal to now already counts as expired.
    if (!exp.isDouble() || static_cast<qint64>(exp.toDouble()) <= m_clock.nowSeconds())
        return std::nullopt;
    AccessClaims claims{payload.value(u"sub"_s).toString(), payload.value(u"session_id"_s).toString(),
                        payload.value(u"email"_s).toString()};
    QSqlQuery query = run(u"SELECT revoked FROM sessions WHERE id = ? AND user_id = ?"_s, {claims.sessionId, claims.userId});
    if (!nextRow(query) || query.value(0).toInt() != 0)
        return std::nullopt;
    return claims;
}

// Any scope other than "local" or "others", empty included, revokes every session of the user.
// Only the session flag changes; refresh and verifyAccessToken both consult it.
void AuthStore::signOut(const AccessClaims& claims, const QString& scope) {
    if (scope == u"local"_s)
        run(u"UPDATE sessions SET revoked = 1 WHERE id = ?"_s, {claims.sessionId});
    else if (scope == u"others"_s)
        run(u"UPDATE sessions SET revoked = 1 WHERE user_id = ? AND id <> ?"_s, {claims.userId, claims.sessionId});
    else
        run(u"UPDATE sessions SET revoked = 1 WHERE user_id = ?"_s, {claims.userId});
}

// The returned object always has all six keys, with each value as a string or JSON null.
std::optional<QJsonObject> AuthStore::profile(const QString& userId) {
    QSqlQuery query = run(
        u"SELECT id, display_name, avatar_url, native_language, country, updated_at FROM profiles WHERE id = ?"_s,
        {userId});
    if (!nextRow(query))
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

// Sets only the keys present in values. A JSON null stores NULL; any other value is stored through
// toString, so a number becomes an empty string. If no key matches, no statement runs. A user
// without a profile row is updated silently.
void AuthStore::updateProfile(const QString& userId, const QJsonObject& values) {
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
        binds.append(v.isNull() ? nullText() : QVariant(v.toString()));
    }
    if (assignments.isEmpty())
        return;
    // The user id is bound last, matching the final ? in WHERE.
    binds.append(userId);
    run(u"UPDATE profiles SET "_s + assignments.join(u", "_s) + u" WHERE id = ?"_s, binds);
}

// email_confirmed_at, created_at and updated_at all report the account's creation time, and the
// provider is reported as "email" whatever the session's provider was.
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
