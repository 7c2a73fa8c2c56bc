#include "LocalBackendFixture.h"
#include "TestRegistry.h"

#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QUrlQuery>

using namespace Qt::StringLiterals;
using lbtest::Fixture;
using lbtest::Pkce;

namespace {

QByteArray json(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

std::unique_ptr<lb::RecognizerFactory> script() {
    return std::make_unique<lbtest::ScriptRecognizerFactory>(QStringList{u"hello"_s});
}

QString lastLink(Fixture& f) {
    QFile outbox(f.backend->outboxPath());
    if (!outbox.open(QIODevice::ReadOnly))
        return {};
    const QList<QByteArray> lines = outbox.readAll().trimmed().split('\n');
    return QJsonDocument::fromJson(lines.last()).object().value(u"link"_s).toString();
}

QString sendOtp(Fixture& f, const QString& email, const Pkce& pkce, const QString& redirect = u"pelio%3A%2F%2Fauth-callback"_s) {
    f.auth("POST", u"/auth/v1/otp?redirect_to="_s + redirect,
           json({{u"email"_s, email}, {u"create_user"_s, true}, {u"code_challenge"_s, pkce.challenge},
                 {u"code_challenge_method"_s, u"s256"_s}, {u"data"_s, QJsonObject{}}}));
    return lastLink(f);
}

QString codeFrom(const lbtest::HttpResult& redirect) {
    return QUrlQuery(QUrl(QString::fromUtf8(redirect.header("Location")))).queryItemValue(u"code"_s);
}

lbtest::HttpResult exchange(Fixture& f, const QString& code, const QString& verifier) {
    return f.auth("POST", u"/auth/v1/token?grant_type=pkce"_s,
                  json({{u"auth_code"_s, code}, {u"code_verifier"_s, verifier}}));
}

} // namespace

class AuthServiceTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void oneTimeLinkSignInWithPkce() {
        Fixture f({}, script());
        QVERIFY2(f.started, qPrintable(f.startError));
        const Pkce pkce = Pkce::make();
        const QString link = sendOtp(f, u"  New.User@Example.com"_s, pkce);
        QVERIFY(link.startsWith(f.backend->authUrl() + u"/auth/v1/verify?"_s));
        QVERIFY(std::any_of(f.log.begin(), f.log.end(), [&](const QString& l) { return l.contains(link); }));
        QCOMPARE(QFile(f.backend->outboxPath()).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), QFileDevice::Permissions());

        const auto verified = f.request("GET", link);
        QCOMPARE(verified.status, 303);
        QVERIFY(verified.header("Location").startsWith("pelio://auth-callback?code="));
        const auto token = exchange(f, codeFrom(verified), pkce.verifier);
        QCOMPARE(token.status, 200);
        const QJsonObject session = token.json();
        QCOMPARE(session.value(u"token_type"_s).toString(), u"bearer"_s);
        QCOMPARE(session.value(u"expires_in"_s).toInt(), 3600);
        QCOMPARE(qint64(session.value(u"expires_at"_s).toDouble()), f.clock.nowSeconds() + 3600);
        const QJsonObject user = session.value(u"user"_s).toObject();
        QCOMPARE(user.value(u"email"_s).toString(), u"new.user@example.com"_s);
        QVERIFY(QRegularExpression(u"^[0-9a-f-]{36}$"_s).match(user.value(u"id"_s).toString()).hasMatch());
        QCOMPARE(session.value(u"access_token"_s).toString().count(u'.'), 2);

        // The link and the code each work once.
        QVERIFY(f.request("GET", link).header("Location").contains("error_code=otp_expired"));
        QCOMPARE(exchange(f, codeFrom(verified), pkce.verifier).status, 404);
    }

    void pkceFailures() {
        Fixture f({}, script());
        const Pkce pkce = Pkce::make();
        const QString code = codeFrom(f.request("GET", sendOtp(f, u"p@example.com"_s, pkce)));
        const auto wrong = exchange(f, code, Pkce::make().verifier);
        QCOMPARE(wrong.status, 403);
        QCOMPARE(wrong.json().value(u"error_code"_s).toString(), u"bad_code_verifier"_s);
        // A failed attempt uses the code up.
        QCOMPARE(exchange(f, code, pkce.verifier).status, 404);

        const Pkce late = Pkce::make();
        const QString lateCode = codeFrom(f.request("GET", sendOtp(f, u"p@example.com"_s, late)));
        f.clock.advanceSeconds(lb::AuthStore::authCodeLifetimeSeconds + 1);
        QCOMPARE(exchange(f, lateCode, late.verifier).json().value(u"error_code"_s).toString(), u"flow_state_expired"_s);

        const QString oldLink = sendOtp(f, u"p@example.com"_s, late);
        f.clock.advanceSeconds(lb::AuthStore::otpLifetimeSeconds + 1);
        QVERIFY(f.request("GET", oldLink).header("Location").contains("error_code=otp_expired"));
        QCOMPARE(exchange(f, QString(), late.verifier).status, 400);
    }

    void newerLinkReplacesOlder() {
        Fixture f({}, script());
        const Pkce pkce = Pkce::make();
        const QString first = sendOtp(f, u"twice@example.com"_s, pkce);
        const QString second = sendOtp(f, u"twice@example.com"_s, pkce);
        QVERIFY(f.request("GET", first).header("Location").contains("error_code=otp_expired"));
        QVERIFY(!codeFrom(f.request("GET", second)).isEmpty());
    }

    void redirectMustBeAllowed() {
        Fixture f({}, script());
        const Pkce pkce = Pkce::make();
        const QString link = sendOtp(f, u"r@example.com"_s, pkce, u"https%3A%2F%2Fevil.example%2Fsteal"_s);
        const auto verified = f.request("GET", link);
        QVERIFY(verified.header("Location").startsWith("pelio://auth-callback?code="));
    }

    void otpRequestValidation_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("errorCode");
        QTest::newRow("not JSON") << QByteArray("{email") << 400 << u"bad_json"_s;
        QTest::newRow("no email") << QByteArray("{}") << 400 << u"validation_failed"_s;
        QTest::newRow("bad email") << QByteArray(R"({"email":"no-at-sign"})") << 400 << u"email_address_invalid"_s;
        QTest::newRow("email a number") << QByteArray(R"({"email":5})") << 400 << u"validation_failed"_s;
        QTest::newRow("unknown user, no sign-up") << QByteArray(R"({"email":"x@example.com","create_user":false})") << 422 << u"otp_disabled"_s;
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

    void apiKeyRequired() {
        Fixture f({}, script());
        QCOMPARE(f.request("POST", f.backend->authUrl() + u"/auth/v1/otp"_s, json({{u"email"_s, u"a@b.co"_s}})).status, 401);
        QCOMPARE(f.request("POST", f.backend->authUrl() + u"/auth/v1/otp"_s, json({{u"email"_s, u"a@b.co"_s}}),
                           {{"apikey", "wrong"}}).status, 401);
        QCOMPARE(f.request("GET", f.backend->authUrl() + u"/rest/v1/profiles"_s).status, 401);
    }

    void refreshRotatesAndDetectsReuse() {
        Fixture f({}, script());
        const QJsonObject session = f.signIn(u"rot@example.com"_s);
        const QString first = session.value(u"refresh_token"_s).toString();
        const auto refreshed = f.auth("POST", u"/auth/v1/token?grant_type=refresh_token"_s, json({{u"refresh_token"_s, first}}));
        QCOMPARE(refreshed.status, 200);
        const QString second = refreshed.json().value(u"refresh_token"_s).toString();
        QVERIFY(!second.isEmpty() && second != first);
        const QString access = refreshed.json().value(u"access_token"_s).toString();

        const auto reused = f.auth("POST", u"/auth/v1/token?grant_type=refresh_token"_s, json({{u"refresh_token"_s, first}}));
        QCOMPARE(reused.status, 400);
        QCOMPARE(reused.json().value(u"error_code"_s).toString(), u"refresh_token_already_used"_s);
        // Reuse ends the session: the newest tokens die with it.
        QCOMPARE(f.auth("POST", u"/auth/v1/token?grant_type=refresh_token"_s, json({{u"refresh_token"_s, second}})).status, 400);
        QCOMPARE(f.auth("GET", u"/auth/v1/user"_s, {}, access).status, 401);
        QCOMPARE(f.auth("POST", u"/auth/v1/token?grant_type=refresh_token"_s, json({{u"refresh_token"_s, u"nope"_s}}))
                     .json().value(u"error_code"_s).toString(), u"refresh_token_not_found"_s);
        QCOMPARE(f.auth("POST", u"/auth/v1/token?grant_type=password"_s, json({})).status, 400);
    }

    void refreshOutlivesAccessToken() {
        Fixture f({}, script());
        const QJsonObject session = f.signIn(u"long@example.com"_s);
        f.clock.advanceSeconds(3600);
        QCOMPARE(f.auth("GET", u"/auth/v1/user"_s, {}, session.value(u"access_token"_s).toString()).status, 401);
        const auto refreshed = f.auth("POST", u"/auth/v1/token?grant_type=refresh_token"_s,
                                      json({{u"refresh_token"_s, session.value(u"refresh_token"_s)}}));
        QCOMPARE(refreshed.status, 200);
        QCOMPARE(f.auth("GET", u"/auth/v1/user"_s, {}, refreshed.json().value(u"access_token"_s).toString()).json()
                     .value(u"email"_s).toString(), u"long@example.com"_s);
    }

    void signOutScopes() {
        Fixture f({}, script());
        const QJsonObject a = f.signIn(u"s@example.com"_s);
        const QJsonObject b = f.signIn(u"s@example.com"_s);
        const QString tokenA = a.value(u"access_token"_s).toString();
        const QString tokenB = b.value(u"access_token"_s).toString();
        QCOMPARE(f.auth("POST", u"/auth/v1/logout?scope=local"_s, {}, tokenA).status, 204);
        QCOMPARE(f.auth("GET", u"/auth/v1/user"_s, {}, tokenA).status, 401);
        QCOMPARE(f.auth("GET", u"/auth/v1/user"_s, {}, tokenB).status, 200);
        QCOMPARE(f.auth("POST", u"/auth/v1/logout"_s, {}, tokenB).status, 204);
        QCOMPARE(f.auth("POST", u"/auth/v1/token?grant_type=refresh_token"_s, json({{u"refresh_token"_s, b.value(u"refresh_token"_s)}})).status, 400);
        QCOMPARE(f.auth("POST", u"/auth/v1/logout"_s, {}, tokenB).status, 401);
        QCOMPARE(f.auth("POST", u"/auth/v1/logout?scope=everything"_s, {}, f.signIn(u"s@example.com"_s).value(u"access_token"_s).toString()).status, 400);
    }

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
        QCOMPARE(f.auth("GET", u"/rest/v1/users"_s, {}, token).status, 404);
    }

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
};

PELIO_TEST(AuthServiceTest)
#include "tst_AuthService.moc"
