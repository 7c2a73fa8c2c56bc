#include "LocalBackendFixture.h"
#include "TestRegistry.h"

#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrlQuery>

#include <functional>

using namespace Qt::StringLiterals;
using lbtest::Fixture;
using lbtest::Pkce;

namespace {

// Compact output keeps each request body on a single line. Every JSON body built in this file goes
// through here.
QByteArray json(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

// Every Fixture here takes a recogniser factory. These tests only call the auth and profile
// endpoints, so one word of script is enough.
std::unique_ptr<lb::RecognizerFactory> script() {
    return std::make_unique<lbtest::ScriptRecognizerFactory>(QStringList{u"hello"_s});
}

// Returns the link of the newest mail. The outbox is trimmed first, so the trailing newline does
// not leave an empty last element. The result is empty if the outbox cannot be opened. A last line
// that is not JSON parses to an empty object, which also gives an empty link.
QString lastLink(Fixture& f) {
    QFile outbox(f.backend->outboxPath());
    if (!outbox.open(QIODevice::ReadOnly))
        return {};
    const QList<QByteArray> lines = outbox.readAll().trimmed().split('\n');
    return QJsonDocument::fromJson(lines.last()).object().value(u"link"_s).toString();
}

// The redirect is passed already percent-encoded; by default it is the app's callback scheme. The
// reply is ignored and the newest outbox link is returned. A refused request, such as a
// rate-limited one, therefore yields the previous newest link rather than an empty string.
QString sendOtp(Fixture& f, const QString& email, const Pkce& pkce, const QString& redirect = u"pelio%3A%2F%2Fauth-callback"_s) {
    f.auth("POST", u"/auth/v1/otp?redirect_to="_s + redirect,
           json({{u"email"_s, email}, {u"create_user"_s, true}, {u"code_challenge"_s, pkce.challenge},
                 {u"code_challenge_method"_s, u"s256"_s}, {u"data"_s, QJsonObject{}}}));
    return lastLink(f);
}

// Reads the code query item from the Location header. A reply with no Location or no code gives an
// empty string, which the tests use to tell a refused link from a redeemed one.
QString codeFrom(const lbtest::HttpResult& redirect) {
    return QUrlQuery(QUrl(QString::fromUtf8(redirect.header("Location")))).queryItemValue(u"code"_s);
}

// Redeems a code with the PKCE grant. The verifier must hash to the challenge the link or page was
// made with.
lbtest::HttpResult exchange(Fixture& f, const QString& code, const QString& verifier) {
    return f.auth("POST", u"/auth/v1/token?grant_type=pkce"_s,
                  json({{u"auth_code"_s, code}, {u"code_verifier"_s, verifier}}));
}

// Always uses the refresh_token grant with just the token; the caller checks the status or the
// rotated token.
lbtest::HttpResult refreshWith(Fixture& f, const QString& refreshToken) {
    return f.auth("POST", u"/auth/v1/token?grant_type=refresh_token"_s, json({{u"refresh_token"_s, refreshToken}}));
}

// The same body sendOtp builds, but without data. It is for requests whose reply is checked
// directly rather than through the outbox.
QByteArray otpBody(const QString& email, const Pkce& pkce) {
    return json({{u"email"_s, email}, {u"create_user"_s, true}, {u"code_challenge"_s, pkce.challenge},
                 {u"code_challenge_method"_s, u"s256"_s}});
}

// Every link the outbox holds for one address, oldest first.
QStringList linksTo(Fixture& f, const QString& email) {
    QFile outbox(f.backend->outboxPath());
    QStringList links;
    if (!outbox.open(QIODevice::ReadOnly))
        return links;
    // Empty or non-JSON lines, including the one after the final newline, parse to empty objects
    // whose "to" is empty. They match none of the addresses used here, so no trimming is needed.
    for (const QByteArray& line : outbox.readAll().split('\n')) {
        const QJsonObject mail = QJsonDocument::fromJson(line).object();
        // Exact comparison. The outbox records the normalised address: a request for a mixed-case
        // address is found under its lower-case form in oneTimeLinksAreRateLimitedPerAddress.
        if (mail.value(u"to"_s).toString() == email)
            links.append(mail.value(u"link"_s).toString());
    }
    return links;
}

// A session without a user object gives an empty string, for example the result of a failed
// sign-in.
QString userIdOf(const QJsonObject& session) { return session.value(u"user"_s).toObject().value(u"id"_s).toString(); }

// The provider sign-in page driven as any local program can: open it with a proof key, submit an address.
lbtest::HttpResult submitProviderPage(Fixture& f, const Pkce& pkce, const QString& email) {
    // Opens the google authorize page with the app callback. The hidden request value is scraped
    // from the HTML and posted back together with the typed address.
    const auto page = f.request("GET", f.backend->authUrl() +
                                           u"/auth/v1/authorize?provider=google&redirect_to=pelio%3A%2F%2Fauth-callback"
                                           "&code_challenge_method=s256&code_challenge="_s + pkce.challenge);
    // If the page has no such field, captured(1) is empty and the POST carries an empty request
    // value, which the service refuses.
    const auto match = QRegularExpression(u"name=\"request\" value=\"([^\"]+)\""_s).match(QString::fromUtf8(page.body));
    const QByteArray form = "request=" + QUrl::toPercentEncoding(match.captured(1)) +
                            "&email=" + QUrl::toPercentEncoding(email) + "&name=Someone";
    // Posted as a URL-encoded form, the way a browser submits it. The display name is always the
    // same here.
    return f.request("POST", f.backend->authUrl() + u"/auth/v1/authorize"_s, form,
                     {{"Content-Type", "application/x-www-form-urlencoded"}});
}

// Makes every `event` ("INSERT", "UPDATE", "DELETE") on one table of the stand-in's database fail, as a full
// disk or a damaged file would, for as long as it lives. Works through a second connection to the real file.
class StatementFault {
public:
    // Each instance opens its own named connection (fault-1, fault-2 and so on) alongside the
    // service's connection to the same file. The trigger runs BEFORE the given event on the table
    // and aborts the statement with the message the tests later look for in the log. armed stays
    // false if the file cannot be opened or the trigger cannot be created, for instance when a
    // trigger of the same fixed name already exists.
    StatementFault(const QString& databasePath, const QString& table, const QString& event)
        : m_name(u"fault-%1"_s.arg(++s_count)) {
        QSqlDatabase db = QSqlDatabase::addDatabase(u"QSQLITE"_s, m_name);
        db.setDatabaseName(databasePath);
        m_armed = db.open() && QSqlQuery(db).exec(u"CREATE TRIGGER injected_fault BEFORE %1 ON %2 BEGIN "
                                                  "SELECT RAISE(ABORT, 'injected fault'); END"_s.arg(event, table));
    }
    // The handle lives in an inner scope so it is gone before removeDatabase runs. Dropping the
    // trigger restores normal writes for the checks that follow on the same store.
    ~StatementFault() {
        {
            QSqlDatabase db = QSqlDatabase::database(m_name);
            QSqlQuery(db).exec(u"DROP TRIGGER IF EXISTS injected_fault"_s);
            db.close();
        }
        QSqlDatabase::removeDatabase(m_name);
    }
    StatementFault(const StatementFault&) = delete;
    StatementFault& operator=(const StatementFault&) = delete;
    bool armed() const { return m_armed; }

private:
    // Shared by all instances to keep connection names unique. It is never reset, so names keep
    // growing for the life of the process.
    static inline int s_count = 0;
    QString m_name;
    bool m_armed = false;
};

// What the store-failure cases start from: a signed-in user and links and a code waiting to be used.
struct FaultScene {
    // Default settings. Declared first because the constructor body uses the fixture to fill in
    // the rest.
    Fixture f{{}, script()};
    QJsonObject session;
    Pkce waitingPkce = Pkce::make();
    QString waitingLink;
    QString newcomerLink;
    Pkce coderPkce = Pkce::make();
    QString code;

    // Prepares one target for each fault case. There is a session for the refresh, sign-out and
    // profile cases, an unused link for an address that already has one, a link for an address
    // with no account yet, and a verified code waiting for exchange.
    FaultScene() {
        session = f.signIn(u"fault@example.com"_s);
        waitingLink = sendOtp(f, u"waiting@example.com"_s, waitingPkce);
        newcomerLink = sendOtp(f, u"newcomer@example.com"_s, Pkce::make());
        // Opening the link redeems it at once. Only the code from the redirect is kept, and it is
        // bound to coderPkce's challenge.
        code = codeFrom(f.request("GET", sendOtp(f, u"coder@example.com"_s, coderPkce)));
        f.clock.advanceSeconds(lb::AuthStore::linkIntervalSeconds);
    }
    QString access() const { return session.value(u"access_token"_s).toString(); }
    QString refreshToken() const { return session.value(u"refresh_token"_s).toString(); }
    // The exact file the service writes. The fault connection must open this path for its trigger
    // to affect the service's statements.
    QString databasePath() const { return f.backend->settings().dataDir + u"/auth.sqlite"_s; }
};

// One row of storeFailuresAreAnswered: name is the data tag, and table and event choose where the
// trigger fires.
struct StoreFaultCase {
    const char* name;
    QString table;
    QString event;
    bool restApi; // the profile API answers in its own error shape
    // Runs while the trigger is armed; its reply is the one checked for status and error shape.
    std::function<lbtest::HttpResult(FaultScene&)> attempt;
    // After the fault is gone: true when the failed request left everything as it was.
    std::function<bool(FaultScene&)> untouched;
};

// A function-local static, so the _data slot and the test body index the same list in the same
// order.
const std::vector<StoreFaultCase>& storeFaultCases() {
    static const std::vector<StoreFaultCase> cases{
        {"one-time link", u"pending_sign_ins"_s, u"INSERT"_s, false,
         [](FaultScene& s) {
             // A new link for an address that already holds waitingLink. The aborted INSERT must
             // not cost that address its earlier link.
             return s.f.auth("POST", u"/auth/v1/otp"_s, otpBody(u"waiting@example.com"_s, Pkce::make()));
         },
         // The address's earlier link still works.
         [](FaultScene& s) { return !codeFrom(s.f.request("GET", s.waitingLink)).isEmpty(); }},
        {"account from a link", u"profiles"_s, u"INSERT"_s, false,
         [](FaultScene& s) { return s.f.request("GET", s.newcomerLink); },
         [](FaultScene& s) { return !s.f.backend->authStore().userByEmail(u"newcomer@example.com"_s); }},
        {"provider sign-in page", u"pending_sign_ins"_s, u"INSERT"_s, false,
         [](FaultScene& s) {
             // No redirect_to is given. Opening the page alone needs a pending sign-in row, so the
             // GET itself fails. Nothing is checked afterwards.
             return s.f.request("GET", s.f.backend->authUrl() + u"/auth/v1/authorize?provider=apple&code_challenge="_s +
                                           s.coderPkce.challenge + u"&code_challenge_method=s256"_s);
         },
         [](FaultScene&) { return true; }},
        {"code exchange", u"sessions"_s, u"INSERT"_s, false,
         [](FaultScene& s) { return exchange(s.f, s.code, s.coderPkce.verifier); },
         [](FaultScene&) { return true; }},
        {"refresh", u"refresh_tokens"_s, u"INSERT"_s, false,
         [](FaultScene& s) { return refreshWith(s.f, s.refreshToken()); },
         // The token was not rotated away: it still refreshes.
         [](FaultScene& s) { return refreshWith(s.f, s.refreshToken()).status == 200; }},
        {"sign-out", u"sessions"_s, u"UPDATE"_s, false,
         [](FaultScene& s) { return s.f.auth("POST", u"/auth/v1/logout"_s, {}, s.access()); },
         // Not signed out, and not told so.
         [](FaultScene& s) { return s.f.auth("GET", u"/auth/v1/user"_s, {}, s.access()).status == 200; }},
        {"profile update", u"profiles"_s, u"UPDATE"_s, true,
         [](FaultScene& s) {
             // The UPDATE on profiles is aborted. Afterwards display_name must still be null, as
             // it is for a new profile.
             return s.f.auth("PATCH", u"/rest/v1/profiles?id=eq."_s + userIdOf(s.session),
                             json({{u"display_name"_s, u"Lost"_s}}), s.access());
         },
         [](FaultScene& s) {
             // profile() is dereferenced directly, since the signed-in user's row exists from
             // sign-in.
             return s.f.backend->authStore().profile(userIdOf(s.session))->value(u"display_name"_s).isNull();
         }},
    };
    return cases;
}

} // namespace

// Each slot builds a fresh Fixture, so no sessions, links or clock time carry over from one test
// to the next.
class AuthServiceTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The address has surrounding spaces and mixed case. The user's email shows that the service
    // trims and lower-cases it.
    void oneTimeLinkSignInWithPkce() {
        Fixture f({}, script());
        QVERIFY2(f.started, qPrintable(f.startError));
        const Pkce pkce = Pkce::make();
        const QString link = sendOtp(f, u"  New.User@Example.com"_s, pkce);
        QVERIFY(link.startsWith(f.backend->authUrl() + u"/auth/v1/verify?"_s));
        // The link is also written to the console log, not only to the outbox.
        QVERIFY(std::any_of(f.log.begin(), f.log.end(), [&](const QString& l) { return l.contains(link); }));
        // With the group and others read bits masked, nothing may remain: the outbox is private to
        // its owner.
        QCOMPARE(QFile(f.backend->outboxPath()).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), QFileDevice::Permissions());

        const auto verified = f.request("GET", link);
        QCOMPARE(verified.status, 303);
        // A 303 to the app callback whose query carries the code. This is the redirect_to that
        // sendOtp passed, decoded.
        QVERIFY(verified.header("Location").startsWith("pelio://auth-callback?code="));
        const auto token = exchange(f, codeFrom(verified), pkce.verifier);
        QCOMPARE(token.status, 200);
        const QJsonObject session = token.json();
        QCOMPARE(session.value(u"token_type"_s).toString(), u"bearer"_s);
        QCOMPARE(session.value(u"expires_in"_s).toInt(), 3600);
        // expires_at is the fixture clock plus expires_in. With the clock at 1000 s it must be
        // 4600.
        QCOMPARE(qint64(session.value(u"expires_at"_s).toDouble()), f.clock.nowSeconds() + 3600);
        const QJsonObject user = session.value(u"user"_s).toObject();
        QCOMPARE(user.value(u"email"_s).toString(), u"new.user@example.com"_s);
        // Thirty-six characters of hex digits and hyphens, the textual UUID form.
        QVERIFY(QRegularExpression(u"^[0-9a-f-]{36}$"_s).match(user.value(u"id"_s).toString()).hasMatch());
        // Two dots: the access token has three dot-separated parts.
        QCOMPARE(session.value(u"access_token"_s).toString().count(u'.'), 2);

        // The link and the code each work once.
        QVERIFY(f.request("GET", link).header("Location").contains("error_code=otp_expired"));
        // A spent code is not found at all (404), rather than refused for a bad verifier.
        QCOMPARE(exchange(f, codeFrom(verified), pkce.verifier).status, 404);
    }

    // Walks the failure paths in order on one address. The clock moves past the link interval
    // before each new link, so the rate limit does not decide the outcome.
    void pkceFailures() {
        Fixture f({}, script());
        const Pkce pkce = Pkce::make();
        const QString code = codeFrom(f.request("GET", sendOtp(f, u"p@example.com"_s, pkce)));
        // The verifier of an unrelated key pair does not match the challenge. The answer is 403
        // with bad_code_verifier.
        const auto wrong = exchange(f, code, Pkce::make().verifier);
        QCOMPARE(wrong.status, 403);
        QCOMPARE(wrong.json().value(u"error_code"_s).toString(), u"bad_code_verifier"_s);
        // A failed attempt uses the code up.
        QCOMPARE(exchange(f, code, pkce.verifier).status, 404);

        f.clock.advanceSeconds(lb::AuthStore::linkIntervalSeconds);
        const Pkce late = Pkce::make();
        const QString lateCode = codeFrom(f.request("GET", sendOtp(f, u"p@example.com"_s, late)));
        // One second past authCodeLifetimeSeconds, a code that was never tried is refused as
        // flow_state_expired.
        f.clock.advanceSeconds(lb::AuthStore::authCodeLifetimeSeconds + 1);
        QCOMPARE(exchange(f, lateCode, late.verifier).json().value(u"error_code"_s).toString(), u"flow_state_expired"_s);

        const QString oldLink = sendOtp(f, u"p@example.com"_s, late);
        // A link left unopened for longer than otpLifetimeSeconds redirects with otp_expired
        // instead of a code.
        f.clock.advanceSeconds(lb::AuthStore::otpLifetimeSeconds + 1);
        QVERIFY(f.request("GET", oldLink).header("Location").contains("error_code=otp_expired"));
        // An empty code is a malformed request (400), not an unknown one (404).
        QCOMPARE(exchange(f, QString(), late.verifier).status, 400);
    }

    // The same address and challenge are used twice, with a wait to stay clear of the rate limit.
    // The first link is dead even though it was never opened.
    void newerLinkReplacesOlder() {
        Fixture f({}, script());
        const Pkce pkce = Pkce::make();
        const QString first = sendOtp(f, u"twice@example.com"_s, pkce);
        f.clock.advanceSeconds(lb::AuthStore::linkIntervalSeconds);
        const QString second = sendOtp(f, u"twice@example.com"_s, pkce);
        QVERIFY(f.request("GET", first).header("Location").contains("error_code=otp_expired"));
        QVERIFY(!codeFrom(f.request("GET", second)).isEmpty());
    }

    // A redirect_to outside the allowed callback is not refused. The link still sends its code to
    // the app's own callback.
    void redirectMustBeAllowed() {
        Fixture f({}, script());
        const Pkce pkce = Pkce::make();
        const QString link = sendOtp(f, u"r@example.com"_s, pkce, u"https%3A%2F%2Fevil.example%2Fsteal"_s);
        const auto verified = f.request("GET", link);
        QVERIFY(verified.header("Location").startsWith("pelio://auth-callback?code="));
    }

    // Each row gives a bad request body with its expected status and error_code, and every reply
    // must also carry a string msg. A non-string email is validation_failed, while a string
    // without an at sign is email_address_invalid. create_user false for an unknown address is 422
    // otp_disabled, even with a valid challenge.
    void otpRequestValidation_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("errorCode");
        QTest::newRow("not JSON") << QByteArray("{email") << 400 << u"bad_json"_s;
        QTest::newRow("no email") << QByteArray("{}") << 400 << u"validation_failed"_s;
        QTest::newRow("bad email") << QByteArray(R"({"email":"no-at-sign"})") << 400 << u"email_address_invalid"_s;
        QTest::newRow("email a number") << QByteArray(R"({"email":5})") << 400 << u"validation_failed"_s;
        QTest::newRow("unknown user, no sign-up") << QByteArray(R"({"email":"x@example.com","create_user":false,"code_challenge":"E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM","code_challenge_method":"s256"})") << 422 << u"otp_disabled"_s;
        QTest::newRow("odd challenge method") << QByteArray(R"({"email":"x@example.com","code_challenge":"abc","code_challenge_method":"md5"})") << 400 << u"validation_failed"_s;
    }
    void otpRequestValidation() {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QString, errorCode);
        Fixture f({}, script());
        const auto reply = f.auth("POST", u"/auth/v1/otp"_s, body);
        QCOMPARE(reply.status, status);
        QCOMPARE(reply.json().value(u"error_code"_s).toString(), errorCode);
        QVERIFY(reply.json().value(u"msg"_s).isString());
    }

    // Plain f.request sends only the headers it is given. Without an apikey, or with a wrong one,
    // both the auth and REST endpoints answer 401.
    void apiKeyRequired() {
        Fixture f({}, script());
        QCOMPARE(f.request("POST", f.backend->authUrl() + u"/auth/v1/otp"_s, json({{u"email"_s, u"a@b.co"_s}})).status, 401);
        QCOMPARE(f.request("POST", f.backend->authUrl() + u"/auth/v1/otp"_s, json({{u"email"_s, u"a@b.co"_s}}),
                           {{"apikey", "wrong"}}).status, 401);
        QCOMPARE(f.request("GET", f.backend->authUrl() + u"/rest/v1/profiles"_s).status, 401);
    }

    // A refresh hands out a different refresh token. Reusing the first one once the reuse interval
    // has passed is refused and ends the whole session: the successor token and the access token
    // from that refresh stop working.
    void refreshRotatesAndDetectsReuse() {
        Fixture f({}, script());
        const QJsonObject session = f.signIn(u"rot@example.com"_s);
        const QString first = session.value(u"refresh_token"_s).toString();
        const auto refreshed = f.auth("POST", u"/auth/v1/token?grant_type=refresh_token"_s, json({{u"refresh_token"_s, first}}));
        QCOMPARE(refreshed.status, 200);
        const QString second = refreshed.json().value(u"refresh_token"_s).toString();
        QVERIFY(!second.isEmpty() && second != first);
        const QString access = refreshed.json().value(u"access_token"_s).toString();

        // The interval is in milliseconds; integer division turns 10000 into 10 s. Reaching the
        // interval exactly already counts as too late, as the 10 s row of refreshTokenReuse also
        // shows.
        f.clock.advanceSeconds(lb::AuthStore::refreshReuseIntervalMs / 1000);
        const auto reused = f.auth("POST", u"/auth/v1/token?grant_type=refresh_token"_s, json({{u"refresh_token"_s, first}}));
        QCOMPARE(reused.status, 400);
        QCOMPARE(reused.json().value(u"error_code"_s).toString(), u"refresh_token_already_used"_s);
        // Reuse ends the session: the newest tokens die with it.
        QCOMPARE(f.auth("POST", u"/auth/v1/token?grant_type=refresh_token"_s, json({{u"refresh_token"_s, second}})).status, 400);
        QCOMPARE(f.auth("GET", u"/auth/v1/user"_s, {}, access).status, 401);
        // An unknown token gets a different error_code from a reused one.
        QCOMPARE(f.auth("POST", u"/auth/v1/token?grant_type=refresh_token"_s, json({{u"refresh_token"_s, u"nope"_s}}))
                     .json().value(u"error_code"_s).toString(), u"refresh_token_not_found"_s);
        // Any grant type other than the supported ones is 400.
        QCOMPARE(f.auth("POST", u"/auth/v1/token?grant_type=password"_s, json({})).status, 400);
    }

    void refreshOutlivesAccessToken() {
        Fixture f({}, script());
        const QJsonObject session = f.signIn(u"long@example.com"_s);
        // Exactly 3600 s, the expires_in given at sign-in, is already too late for the access
        // token. The refresh token still works, and its new access token resolves to the same
        // address.
        f.clock.advanceSeconds(3600);
        QCOMPARE(f.auth("GET", u"/auth/v1/user"_s, {}, session.value(u"access_token"_s).toString()).status, 401);
        const auto refreshed = f.auth("POST", u"/auth/v1/token?grant_type=refresh_token"_s,
                                      json({{u"refresh_token"_s, session.value(u"refresh_token"_s)}}));
        QCOMPARE(refreshed.status, 200);
        QCOMPARE(f.auth("GET", u"/auth/v1/user"_s, {}, refreshed.json().value(u"access_token"_s).toString()).json()
                     .value(u"email"_s).toString(), u"long@example.com"_s);
    }

    // Two sessions for one address. scope=local ends only the session of the token used. The call
    // without a scope then ends the other session and its refresh token, and a token from an ended
    // session gets 401. An unknown scope is 400.
    void signOutScopes() {
        Fixture f({}, script());
        const QJsonObject a = f.signIn(u"s@example.com"_s);
        // Keeps the second sign-in of the same address clear of the per-address link interval.
        f.clock.advanceSeconds(lb::AuthStore::linkIntervalSeconds);
        const QJsonObject b = f.signIn(u"s@example.com"_s);
        const QString tokenA = a.value(u"access_token"_s).toString();
        const QString tokenB = b.value(u"access_token"_s).toString();
        QCOMPARE(f.auth("POST", u"/auth/v1/logout?scope=local"_s, {}, tokenA).status, 204);
        QCOMPARE(f.auth("GET", u"/auth/v1/user"_s, {}, tokenA).status, 401);
        QCOMPARE(f.auth("GET", u"/auth/v1/user"_s, {}, tokenB).status, 200);
        QCOMPARE(f.auth("POST", u"/auth/v1/logout"_s, {}, tokenB).status, 204);
        QCOMPARE(f.auth("POST", u"/auth/v1/token?grant_type=refresh_token"_s, json({{u"refresh_token"_s, b.value(u"refresh_token"_s)}})).status, 400);
        QCOMPARE(f.auth("POST", u"/auth/v1/logout"_s, {}, tokenB).status, 401);
        f.clock.advanceSeconds(lb::AuthStore::linkIntervalSeconds);
        // The interval again, before a third sign-in whose token is used with an unknown scope.
        QCOMPARE(f.auth("POST", u"/auth/v1/logout?scope=everything"_s, {}, f.signIn(u"s@example.com"_s).value(u"access_token"_s).toString()).status, 400);
    }

    // The page is HTML sent with X-Frame-Options DENY, and extra parameters such as prompt are
    // accepted. The posted name becomes user_metadata.full_name and the new profile's
    // display_name.
    void providerSignInPage() {
        Fixture f({}, script());
        const Pkce pkce = Pkce::make();
        const QString authorize = f.backend->authUrl() + u"/auth/v1/authorize?provider=google&redirect_to=pelio%3A%2F%2Fauth-callback"
                                                         "&code_challenge="_s + pkce.challenge + u"&code_challenge_method=s256&prompt=select_account"_s;
        const auto page = f.request("GET", authorize);
        QCOMPARE(page.status, 200);
        QVERIFY(page.header("Content-Type").startsWith("text/html"));
        QCOMPARE(page.header("X-Frame-Options"), QByteArray("DENY"));
        const auto match = QRegularExpression(u"name=\"request\" value=\"([^\"]+)\""_s).match(QString::fromUtf8(page.body));
        QVERIFY(match.hasMatch());
        const QByteArray form = "request=" + QUrl::toPercentEncoding(match.captured(1)) + "&email=g%40example.com&name=Grace+Hopper";
        const QList<QPair<QByteArray, QByteArray>> formType{{"Content-Type", "application/x-www-form-urlencoded"}};
        const auto submitted = f.request("POST", f.backend->authUrl() + u"/auth/v1/authorize"_s, form, formType);
        QCOMPARE(submitted.status, 303);
        const auto token = exchange(f, codeFrom(submitted), pkce.verifier);
        QCOMPARE(token.status, 200);
        const QJsonObject user = token.json().value(u"user"_s).toObject();
        QCOMPARE(user.value(u"user_metadata"_s).toObject().value(u"full_name"_s).toString(), u"Grace Hopper"_s);
        // The new account's profile row starts with that name.
        const auto profile = f.auth("GET", u"/rest/v1/profiles?select=*&id=eq."_s + user.value(u"id"_s).toString(), {},
                                    token.json().value(u"access_token"_s).toString(),
                                    {{"Accept", "application/vnd.pgrst.object+json"}});
        QCOMPARE(profile.json().value(u"display_name"_s).toString(), u"Grace Hopper"_s);
        // The form works once, and not without its request value.
        QCOMPARE(f.request("POST", f.backend->authUrl() + u"/auth/v1/authorize"_s, form, formType).status, 400);
        QCOMPARE(f.request("POST", f.backend->authUrl() + u"/auth/v1/authorize"_s, "email=g%40example.com", formType).status, 400);
        QCOMPARE(f.request("GET", f.backend->authUrl() + u"/auth/v1/authorize?provider=github"_s).status, 400);
    }

    // The object Accept header asks for a single row as a bare object instead of an array. Prefer
    // return=representation makes the PATCH answer 200 with the row; without it the answer is 204
    // with no body. A JSON null clears a column, and select limits the columns returned.
    void profileSelectAndUpdate() {
        Fixture f({}, script());
        const QJsonObject session = f.signIn(u"prof@example.com"_s);
        const QString token = session.value(u"access_token"_s).toString();
        const QString id = session.value(u"user"_s).toObject().value(u"id"_s).toString();
        const QList<QPair<QByteArray, QByteArray>> single{{"Accept", "application/vnd.pgrst.object+json"}};

        const auto row = f.auth("GET", u"/rest/v1/profiles?select=*&id=eq."_s + id, {}, token, single);
        QCOMPARE(row.status, 200);
        QCOMPARE(row.json().value(u"id"_s).toString(), id);
        QVERIFY(row.json().value(u"display_name"_s).isNull());

        const QByteArray patch = json({{u"display_name"_s, u"Ada"_s}, {u"native_language"_s, u"cantonese"_s},
                                       {u"country"_s, u"HK"_s}, {u"updated_at"_s, u"2026-12-13T00:00:00Z"_s}});
        auto headers = single;
        headers.append(qMakePair(QByteArray("Prefer"), QByteArray("return=representation")));
        const auto updated = f.auth("PATCH", u"/rest/v1/profiles?id=eq."_s + id + u"&select=*"_s, patch, token, headers);
        QCOMPARE(updated.status, 200);
        QCOMPARE(updated.json().value(u"native_language"_s).toString(), u"cantonese"_s);
        QCOMPARE(f.auth("PATCH", u"/rest/v1/profiles?id=eq."_s + id, json({{u"country"_s, QJsonValue()}}), token).status, 204);

        const auto list = f.auth("GET", u"/rest/v1/profiles?select=display_name,country&id=eq."_s + id, {}, token);
        const QJsonArray rows = QJsonDocument::fromJson(list.body).array();
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first().toObject(), (QJsonObject{{u"display_name"_s, u"Ada"_s}, {u"country"_s, QJsonValue()}}));
    }

    // Rows are filtered by the caller. Another user's id gives zero rows, which the single-object
    // Accept turns into 406 and a plain GET into an empty array. A PATCH on another user's row
    // changes nothing; its status is not checked.
    void profilesAreIsolated() {
        Fixture f({}, script());
        const QJsonObject alice = f.signIn(u"alice@example.com"_s);
        const QJsonObject bob = f.signIn(u"bob@example.com"_s);
        const QString aliceId = alice.value(u"user"_s).toObject().value(u"id"_s).toString();
        const QString bobToken = bob.value(u"access_token"_s).toString();
        const QList<QPair<QByteArray, QByteArray>> single{{"Accept", "application/vnd.pgrst.object+json"}};
        QCOMPARE(f.auth("GET", u"/rest/v1/profiles?id=eq."_s + aliceId, {}, bobToken, single).status, 406);
        QCOMPARE(f.auth("GET", u"/rest/v1/profiles?id=eq."_s + aliceId, {}, bobToken).body, QByteArray("[]"));
        f.auth("PATCH", u"/rest/v1/profiles?id=eq."_s + aliceId, json({{u"display_name"_s, u"Mallory"_s}}), bobToken);
        const auto aliceRow = f.auth("GET", u"/rest/v1/profiles?id=eq."_s + aliceId, {}, alice.value(u"access_token"_s).toString(), single);
        QVERIFY(aliceRow.json().value(u"display_name"_s).isNull());
        // Anonymous (the public key as bearer) sees nothing.
        QCOMPARE(f.auth("GET", u"/rest/v1/profiles"_s, {}, u"pelio-local-anon-key"_s).body, QByteArray("[]"));
    }

    // Each row gives the method, query, body, expected status and the code field of the error. The
    // 3000-character country is over the column's length limit and gives 22001.
    void profileBadInput_data() {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("code");
        QTest::newRow("unknown column in body") << QByteArray("PATCH") << u""_s << QByteArray(R"({"is_admin":"yes"})") << 400 << u"PGRST204"_s;
        QTest::newRow("value not text") << QByteArray("PATCH") << u""_s << QByteArray(R"({"country":7})") << 400 << u"22P02"_s;
        QTest::newRow("body not JSON") << QByteArray("PATCH") << u""_s << QByteArray("x") << 400 << u"PGRST102"_s;
        QTest::newRow("changing the id") << QByteArray("PATCH") << u""_s << QByteArray(R"({"id":"00000000-0000-0000-0000-000000000000"})") << 403 << u"42501"_s;
        QTest::newRow("value too long") << QByteArray("PATCH") << u""_s << json({{u"country"_s, QString(3000, u'x')}}) << 400 << u"22001"_s;
        QTest::newRow("unknown filter column") << QByteArray("GET") << u"?password=eq.x"_s << QByteArray() << 400 << u"42703"_s;
        QTest::newRow("unsupported operator") << QByteArray("GET") << u"?id=like.*"_s << QByteArray() << 400 << u"PGRST100"_s;
        QTest::newRow("unknown select column") << QByteArray("GET") << u"?select=secret"_s << QByteArray() << 400 << u"42703"_s;
        QTest::newRow("delete") << QByteArray("DELETE") << u""_s << QByteArray() << 405 << u"PGRST117"_s;
    }
    void profileBadInput() {
        QFETCH(QByteArray, method);
        QFETCH(QString, query);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QString, code);
        Fixture f({}, script());
        const QString token = f.signIn(u"bad@example.com"_s).value(u"access_token"_s).toString();
        const auto reply = f.auth(method, u"/rest/v1/profiles"_s + query, body, token);
        QCOMPARE(reply.status, status);
        QCOMPARE(reply.json().value(u"code"_s).toString(), code);
        // Another table name is not found, even with a valid token.
        QCOMPARE(f.auth("GET", u"/rest/v1/users"_s, {}, token).status, 404);
    }

    // The first fixture is destroyed before the file is read, so the store is closed. The raw
    // bytes must not contain the refresh token, yet a second fixture on the same data directory
    // accepts it. Neither the file nor the log holds the token itself. The earlier schema below
    // keys refresh_tokens by token_hash.
    void storeSurvivesRestartWithoutSecretsInTheClear() {
        QTemporaryDir dir;
        lb::LocalBackendSettings settings;
        settings.dataDir = dir.path();
        QString refresh;
        {
            Fixture f(settings, script());
            refresh = f.signIn(u"keep@example.com"_s).value(u"refresh_token"_s).toString();
        }
        QFile db(dir.filePath(u"auth.sqlite"_s));
        QVERIFY(db.open(QIODevice::ReadOnly));
        QVERIFY(!db.readAll().contains(refresh.toLatin1()));
        QCOMPARE(db.permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), QFileDevice::Permissions());
        Fixture again(settings, script());
        QCOMPARE(again.auth("POST", u"/auth/v1/token?grant_type=refresh_token"_s, json({{u"refresh_token"_s, refresh}})).status, 200);
        for (const QString& line : std::as_const(again.log))
            QVERIFY(!line.contains(refresh));
    }

    // A database written before rotated tokens kept their successor gains the columns and keeps working.
    void storeFromAnEarlierVersionIsUpgraded() {
        // Creates only refresh_tokens, with the older column set, through a separately named
        // connection. That connection is closed and removed before the service opens the file.
        QTemporaryDir dir;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(u"QSQLITE"_s, u"earlier-version"_s);
            db.setDatabaseName(dir.filePath(u"auth.sqlite"_s));
            QVERIFY(db.open());
            QVERIFY(QSqlQuery(db).exec(u"CREATE TABLE refresh_tokens (token_hash TEXT PRIMARY KEY, session_id TEXT "
                                       "NOT NULL REFERENCES sessions(id), revoked INTEGER NOT NULL DEFAULT 0, "
                                       "created_at INTEGER NOT NULL)"_s));
            db.close();
        }
        QSqlDatabase::removeDatabase(u"earlier-version"_s);
        lb::LocalBackendSettings settings;
        settings.dataDir = dir.path();
        Fixture f(settings, script());
        QVERIFY2(f.started, qPrintable(f.startError));
        const QString original = f.signIn(u"upgrade@example.com"_s).value(u"refresh_token"_s).toString();
        const auto rotated = refreshWith(f, original);
        QCOMPARE(rotated.status, 200);
        // Reusing the original token inside the reuse window must return the same successor the
        // first rotation produced, which works only if that successor is recorded.
        QCOMPARE(refreshWith(f, original).json().value(u"refresh_token"_s), rotated.json().value(u"refresh_token"_s));
    }

    // The provider page proves nothing about who submits it, so it must not hand out existing accounts.
    void providerPageNeverSignsInAnExistingAccount_data() {
        // Rows vary only in case and surrounding spaces, all of which normalise to the registered
        // address.
        QTest::addColumn<QString>("typed");
        QTest::newRow("as registered") << u"victim@example.com"_s;
        QTest::newRow("other case") << u"Victim@Example.COM"_s;
        QTest::newRow("surrounding spaces") << u"  victim@example.com "_s;
    }
    // The page's reply is 200 with no redirect, no code and no token. Instead the owner of the
    // address is mailed a link. The page's challenge stays pending, so the owner who opens that
    // link and exchanges it with the page's verifier lands in the existing account.
    void providerPageNeverSignsInAnExistingAccount() {
        QFETCH(QString, typed);
        Fixture f({}, script());
        const QString victimId = userIdOf(f.signIn(u"victim@example.com"_s));
        QVERIFY(!victimId.isEmpty());
        // Moves past the link interval, so the page's mail to this address is not rate limited.
        f.clock.advanceSeconds(lb::AuthStore::linkIntervalSeconds);
        const qsizetype mailsBefore = linksTo(f, u"victim@example.com"_s).size();

        const Pkce page = Pkce::make();
        const auto submitted = submitProviderPage(f, page, typed);
        QCOMPARE(submitted.status, 200);
        QVERIFY(submitted.header("Location").isEmpty());
        QVERIFY(!submitted.body.contains("code="));
        QVERIFY(!submitted.body.contains("token"));

        // The address's owner was sent a link (console and outbox) ...
        const QStringList links = linksTo(f, u"victim@example.com"_s);
        QCOMPARE(links.size(), mailsBefore + 1);
        QVERIFY(std::any_of(f.log.begin(), f.log.end(), [&](const QString& l) { return l.contains(links.last()); }));
        // ... and at once a second page gets neither a session nor another link.
        const auto again = submitProviderPage(f, Pkce::make(), typed);
        // The per-address limit also covers the page. A second submission at once is 429 and sends
        // nothing.
        QCOMPARE(again.status, 429);
        QVERIFY(again.header("Location").isEmpty());
        QCOMPARE(linksTo(f, u"victim@example.com"_s).size(), mailsBefore + 1);

        // Opening the link finishes the sign-in the page began, into the existing account.
        const auto token = exchange(f, codeFrom(f.request("GET", links.last())), page.verifier);
        QCOMPARE(token.status, 200);
        QCOMPARE(userIdOf(token.json()), victimId);
    }

    // Three bodies miss a usable challenge (absent, empty, or not text), and the provider page is
    // opened without one.
    void signInWithoutPkceIsRefused_data() {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("link, no challenge") << QByteArray("POST") << u"/auth/v1/otp"_s
                                            << QByteArray(R"({"email":"w@example.com","create_user":true})");
        QTest::newRow("link, empty challenge")
            << QByteArray("POST") << u"/auth/v1/otp"_s
            << QByteArray(R"({"email":"w@example.com","code_challenge":"","code_challenge_method":"s256"})");
        QTest::newRow("link, challenge not text")
            << QByteArray("POST") << u"/auth/v1/otp"_s
            << QByteArray(R"({"email":"w@example.com","code_challenge":7,"code_challenge_method":"s256"})");
        QTest::newRow("provider page, no challenge")
            << QByteArray("GET") << u"/auth/v1/authorize?provider=google&redirect_to=pelio%3A%2F%2Fauth-callback"_s
            << QByteArray();
    }
    // Each refusal is 400 validation_failed with a msg that mentions PKCE. The address's earlier
    // link must remain the only one in the outbox.
    void signInWithoutPkceIsRefused() {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        Fixture f({}, script());
        const Pkce pkce = Pkce::make();
        const QString earlier = sendOtp(f, u"w@example.com"_s, pkce);
        // Moves past the link interval, so a refusal could not be the rate limit answering
        // instead.
        f.clock.advanceSeconds(lb::AuthStore::linkIntervalSeconds);

        const auto reply = f.auth(method, path, body);
        QCOMPARE(reply.status, 400);
        QCOMPARE(reply.json().value(u"error_code"_s).toString(), u"validation_failed"_s);
        QVERIFY(reply.json().value(u"msg"_s).toString().contains(u"PKCE"_s));
        QCOMPARE(linksTo(f, u"w@example.com"_s), QStringList{earlier});
        // The refused request did not cost the address its earlier link.
        QCOMPARE(exchange(f, codeFrom(f.request("GET", earlier)), pkce.verifier).status, 200);
    }

    // A failed statement is an error answer, and leaves nothing half done.
    void storeFailuresAreAnswered_data() {
        // Rows are indices into storeFaultCases, tagged with each case's name.
        QTest::addColumn<int>("index");
        for (int i = 0; i < int(storeFaultCases().size()); ++i)
            QTest::newRow(storeFaultCases()[size_t(i)].name) << i;
    }
    void storeFailuresAreAnswered() {
        QFETCH(int, index);
        const StoreFaultCase& c = storeFaultCases()[size_t(index)];
        // The scene is built before the fault exists, so its sign-ins and links succeed.
        FaultScene scene;
        QVERIFY(!scene.session.isEmpty() && !scene.code.isEmpty());
        lbtest::HttpResult reply;
        {
            StatementFault fault(scene.databasePath(), c.table, c.event);
            QVERIFY(fault.armed());
            reply = c.attempt(scene);
        }
        QCOMPARE(reply.status, 500);
        // The profile API answers in its own error shape with code XX000; the auth endpoints use
        // error_code unexpected_failure.
        if (c.restApi)
            QCOMPARE(reply.json().value(u"code"_s).toString(), u"XX000"_s);
        else
            QCOMPARE(reply.json().value(u"error_code"_s).toString(), u"unexpected_failure"_s);
        // The trigger's abort message reaches the service log.
        QVERIFY(std::any_of(scene.f.log.begin(), scene.f.log.end(),
                            [](const QString& l) { return l.contains(u"injected fault"_s); }));
        QVERIFY(c.untouched(scene));
    }

    // Two refreshes racing with one token, or a retry whose answer was lost, must not sign the user out;
    // a rotated token coming back later is taken as stolen and ends the session.
    void refreshTokenReuse_data() {
        // The window runs up to, but not including, 10 s. A reuse at 9 s is tolerated, and so is
        // one at 5 s after two rotations. A reuse at 10 s or later ends the session.
        QTest::addColumn<int>("rotations");
        QTest::addColumn<int>("reusedAfterSeconds");
        QTest::addColumn<bool>("tolerated");
        QTest::newRow("racing refresh") << 1 << 0 << true;
        QTest::newRow("retried 9 s later") << 1 << 9 << true;
        QTest::newRow("after two rotations") << 2 << 5 << true;
        QTest::newRow("10 s later") << 1 << 10 << false;
        QTest::newRow("a day later") << 1 << 86400 << false;
    }
    void refreshTokenReuse() {
        QFETCH(int, rotations);
        QFETCH(int, reusedAfterSeconds);
        QFETCH(bool, tolerated);
        Fixture f({}, script());
        const QString original = f.signIn(u"race@example.com"_s).value(u"refresh_token"_s).toString();
        QString newest = original;
        QString winnerAccess;
        // Each rotation refreshes with the latest token. newest ends as the token from the last
        // rotation, and winnerAccess as its access token.
        for (int i = 0; i < rotations; ++i) {
            const auto rotated = refreshWith(f, newest);
            QCOMPARE(rotated.status, 200);
            newest = rotated.json().value(u"refresh_token"_s).toString();
            winnerAccess = rotated.json().value(u"access_token"_s).toString();
        }
        f.clock.advanceSeconds(reusedAfterSeconds);

        // Inside the window the reused original gets back the current newest token rather than a
        // fresh one. Both clients then share one chain, and the winner's tokens stay valid.
        // Outside the window the reuse is refused and the newest tokens die with the session.
        const auto reused = refreshWith(f, original);
        if (tolerated) {
            QCOMPARE(reused.status, 200);
            QCOMPARE(reused.json().value(u"refresh_token"_s).toString(), newest);
            QCOMPARE(f.auth("GET", u"/auth/v1/user"_s, {}, reused.json().value(u"access_token"_s).toString()).status, 200);
            QCOMPARE(f.auth("GET", u"/auth/v1/user"_s, {}, winnerAccess).status, 200);
            QCOMPARE(refreshWith(f, newest).status, 200);
        } else {
            QCOMPARE(reused.status, 400);
            QCOMPARE(reused.json().value(u"error_code"_s).toString(), u"refresh_token_already_used"_s);
            QCOMPARE(refreshWith(f, newest).status, 400);
            QCOMPARE(f.auth("GET", u"/auth/v1/user"_s, {}, winnerAccess).status, 401);
        }
    }

    // Rows sit on either side of the interval. A wait of 59 s is still refused and a wait of 60 s
    // is allowed.
    void oneTimeLinksAreRateLimitedPerAddress_data() {
        QTest::addColumn<int>("waited");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("at once") << 0 << false;
        QTest::newRow("59 s later") << 59 << false;
        QTest::newRow("60 s later") << 60 << true;
    }
    void oneTimeLinksAreRateLimitedPerAddress() {
        QFETCH(int, waited);
        QFETCH(bool, allowed);
        Fixture f({}, script());
        const Pkce pkce = Pkce::make();
        const QString first = sendOtp(f, u"limit@example.com"_s, pkce);
        f.clock.advanceSeconds(waited);

        // A mixed-case form of the address counts against the same limit.
        const auto again = f.auth("POST", u"/auth/v1/otp?redirect_to=pelio%3A%2F%2Fauth-callback"_s,
                                  otpBody(u"Limit@Example.com"_s, Pkce::make()));
        if (allowed) {
            QCOMPARE(again.status, 200);
            QCOMPARE(linksTo(f, u"limit@example.com"_s).size(), 2);
        } else {
            QCOMPARE(again.status, 429);
            QCOMPARE(again.json().value(u"error_code"_s).toString(), u"over_email_send_rate_limit"_s);
            // Retry-After is the remaining wait. With 59 s waited and the 60 s interval the rows
            // imply, it is 1.
            QCOMPARE(again.header("Retry-After").toInt(), lb::AuthStore::linkIntervalSeconds - waited);
            QCOMPARE(linksTo(f, u"limit@example.com"_s), QStringList{first});
            // The refused request leaves the first link redeemable.
            QCOMPARE(exchange(f, codeFrom(f.request("GET", first)), pkce.verifier).status, 200);
        }
        // Other addresses are not held up.
        QCOMPARE(f.auth("POST", u"/auth/v1/otp"_s, otpBody(u"other@example.com"_s, Pkce::make())).status, 200);
    }

    // Accepted rows are full date-times with a zone, either Z or a numeric offset, with or without
    // a fraction. Refused rows include impossible days, hour 24, an offset beyond 24 hours,
    // non-ASCII digits, words, markup and the empty string.
    void profileTimestamps_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("UTC, seconds") << u"2026-12-13T00:00:00Z"_s << true;
        QTest::newRow("fraction") << u"2026-12-13T00:00:00.123Z"_s << true;
        QTest::newRow("offset") << u"2026-12-13T02:00:00+02:00"_s << true;
        QTest::newRow("no zone") << u"2026-12-13T00:00:00"_s << false;
        QTest::newRow("date only") << u"2026-12-13"_s << false;
        QTest::newRow("no such day") << u"2026-02-30T00:00:00Z"_s << false;
        QTest::newRow("hour 24") << u"2026-12-13T24:00:00Z"_s << false;
        QTest::newRow("offset 25 h") << u"2026-12-13T00:00:00+25:00"_s << false;
        QTest::newRow("words") << u"yesterday"_s << false;
        QTest::newRow("empty") << u""_s << false;
        QTest::newRow("markup") << u"<b>2026-12-13T00:00:00Z</b>"_s << false;
        QTest::newRow("other digits") << u"\u0662\u0660\u0662\u0666-12-13T00:00:00Z"_s << false;
    }
    // The same value is sent in a PATCH and used as an eq. filter. On refusal both answer 22007,
    // and the failed PATCH leaves the row as it was, including the country sent with it. An
    // accepted value is stored exactly as given, offset included.
    void profileTimestamps() {
        QFETCH(QString, value);
        QFETCH(bool, accepted);
        Fixture f({}, script());
        const QJsonObject session = f.signIn(u"time@example.com"_s);
        const QString token = session.value(u"access_token"_s).toString();
        const QString id = userIdOf(session);
        // Read straight from the store, so the check does not depend on the REST API.
        const QString before = f.backend->authStore().profile(id)->value(u"updated_at"_s).toString();

        const auto patched = f.auth("PATCH", u"/rest/v1/profiles?id=eq."_s + id,
                                    json({{u"country"_s, u"NZ"_s}, {u"updated_at"_s, value}}), token);
        // Percent-encoded, so a plus sign in an offset survives the query string and is not read
        // as a space.
        const QString filter = u"/rest/v1/profiles?id=eq."_s + id + u"&updated_at=eq."_s +
                               QString::fromLatin1(QUrl::toPercentEncoding(value));
        const auto filtered = f.auth("GET", filter, {}, token);
        const QJsonObject row = *f.backend->authStore().profile(id);
        if (accepted) {
            QCOMPARE(patched.status, 204);
            QCOMPARE(row.value(u"updated_at"_s).toString(), value);
            QCOMPARE(filtered.status, 200);
            QCOMPARE(QJsonDocument::fromJson(filtered.body).array().size(), 1);
        } else {
            QCOMPARE(patched.status, 400);
            QCOMPARE(patched.json().value(u"code"_s).toString(), u"22007"_s);
            QCOMPARE(row.value(u"updated_at"_s).toString(), before);
            QVERIFY(row.value(u"country"_s).isNull());
            QCOMPARE(filtered.status, 400);
            QCOMPARE(filtered.json().value(u"code"_s).toString(), u"22007"_s);
        }
    }
};

PELIO_TEST(AuthServiceTest)
#include "tst_AuthService.moc"
