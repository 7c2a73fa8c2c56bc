#include "LoopbackBackend.h"
#include "LoopbackHttpServer.h"
#include "ManualClock.h"
#include "TaskOutcome.h"
#include "TestLog.h"
#include "TestRegistry.h"

#include "account/AuthManager.h"
#include "account/FileSecretStore.h"
#include "account/SignInViewModel.h"
#include "app/Localization.h"
#include "backend/APIClient.h"
#include "platform/BrowserOpener.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

using namespace pelio;
using namespace pelio::test;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

const QString userId = u"5F0C3A1E-0000-4000-8000-00000000ABCD"_s;

class RecordingBrowser final : public platform::BrowserOpener {
public:
    bool openURL(const QUrl& url) override {
        opened.append(url);
        return true;
    }
    QList<QUrl> opened;
};

QByteArray json(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

QJsonObject userJson(const QString& fullName = u"Ada Lovelace"_s) {
    return {{u"id"_s, userId}, {u"email"_s, u"ada@example.com"_s}, {u"user_metadata"_s, QJsonObject{{u"full_name"_s, fullName}}}};
}

QByteArray tokenAnswer(const QString& access, const QString& refresh, int expiresIn = 3600) {
    return json({{u"access_token"_s, access},
                 {u"refresh_token"_s, refresh},
                 {u"expires_in"_s, expiresIn},
                 {u"token_type"_s, u"bearer"_s},
                 {u"user"_s, userJson()}});
}

QByteArray profileRow(const QJsonValue& displayName) {
    return json({{u"id"_s, userId.toLower()},
                 {u"display_name"_s, displayName},
                 {u"avatar_url"_s, QJsonValue()},
                 {u"native_language"_s, u"cantonese"_s},
                 {u"country"_s, u"HK"_s}});
}

QUrlQuery queryOf(const RecordedRequest& request) { return QUrlQuery(request.query); }

// A manager talking to a loopback stand-in of the auth service, with its secrets in a temporary folder.
struct Fixture {
    LoopbackHttpServer server;
    QTemporaryDir dir;
    FileSecretStore store{dir.filePath(u"secrets"_s)};
    QNetworkAccessManager network;
    RecordingBrowser browser;
    ManualClock clock;
    std::unique_ptr<AuthManager> auth;

    explicit Fixture(bool configured = true) {
        QJsonObject info{{u"SupabaseScheme"_s, u"http"_s},
                         {u"SupabaseURL"_s, server.hostAndPort()},
                         {u"SupabaseAnonKey"_s, u"public-anon-key"_s},
                         {u"PelioURLScheme"_s, u"pelio"_s},
                         {u"PelioAuthRedirectURL"_s, u"pelio://auth-callback"_s}};
        if (!configured)
            info.remove(u"SupabaseScheme"_s);
        auth = std::make_unique<AuthManager>(AppConfiguration(InfoDictionary(info)), network, store, browser, clock);
    }

    qint64 now() const { return clock.now().toSecsSinceEpoch(); }

    // A stored session that expires `expiresIn` seconds from now.
    void storeSession(const QString& access, const QString& refresh, qint64 expiresIn) {
        const QJsonObject session{{u"access_token"_s, access},
                                  {u"refresh_token"_s, refresh},
                                  {u"expires_in"_s, static_cast<double>(expiresIn)},
                                  {u"expires_at"_s, static_cast<double>(now() + expiresIn)},
                                  {u"user"_s, userJson()}};
        runToEnd(store.write(HostedAuthClient::sessionEntry, json(session)));
    }
    std::optional<QJsonObject> storedSession() {
        const auto bytes = runToEnd(store.read(HostedAuthClient::sessionEntry)).value;
        if (!bytes || !*bytes)
            return std::nullopt;
        return QJsonDocument::fromJson(**bytes).object();
    }
    // Signed in as at a start with a stored session: refreshed to "access-2", profile name "Ada".
    void signIn() {
        storeSession(u"access"_s, u"refresh"_s, 600);
        server.enqueue(ScriptedResponse::json(200, tokenAnswer(u"access-2"_s, u"refresh-2"_s)));
        server.enqueue(ScriptedResponse::json(200, profileRow(u"Ada"_s)));
        runToEnd(auth->restoreSession());
    }
    QList<QString> paths() const {
        QList<QString> result;
        for (const auto& request : server.requests())
            result << QString::fromLatin1(request.method) + u' ' + request.path;
        return result;
    }
};

} // namespace

class AuthSessionLifecycleTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void restoreWithAValidStoredSessionThenTheProfile() {
        Fixture f;
        f.storeSession(u"old-access"_s, u"old-refresh"_s, 600);
        f.server.enqueue(ScriptedResponse::json(200, tokenAnswer(u"new-access"_s, u"new-refresh"_s)));
        f.server.enqueue(ScriptedResponse::json(200, profileRow(u"Ada"_s)));
        QList<bool> loading;
        QObject::connect(f.auth.get(), &AuthManager::isLoadingChanged, [&] { loading << f.auth->isLoading(); });

        const auto outcome = runToEnd(f.auth->restoreSession());
        QVERIFY(outcome.succeeded());
        QCOMPARE(loading, (QList<bool>{true, false}));
        QVERIFY(f.auth->isAuthenticated());
        QCOMPARE(f.auth->currentUserId(), userId.toLower());
        QCOMPARE(f.auth->userEmail(), u"ada@example.com"_s);
        QCOMPARE(f.auth->displayName(), u"Ada"_s);
        QCOMPARE(f.auth->nativeLanguage(), u"cantonese"_s);
        QCOMPARE(f.auth->country(), u"HK"_s);

        QCOMPARE(f.paths(), (QList<QString>{u"POST /auth/v1/token"_s, u"GET /rest/v1/profiles"_s}));
        const RecordedRequest& refresh = f.server.requests()[0];
        QCOMPARE(queryOf(refresh).queryItemValue(u"grant_type"_s), u"refresh_token"_s);
        QCOMPARE(QJsonDocument::fromJson(refresh.body).object(), (QJsonObject{{u"refresh_token"_s, u"old-refresh"_s}}));
        QCOMPARE(refresh.header("apikey"), QByteArray("public-anon-key"));
        QCOMPARE(refresh.header("Authorization"), QByteArray("Bearer public-anon-key"));
        const RecordedRequest& profile = f.server.requests()[1];
        QCOMPARE(queryOf(profile).queryItemValue(u"id"_s), u"eq."_s + userId.toLower());
        QCOMPARE(profile.header("Accept"), QByteArray("application/vnd.pgrst.object+json"));
        QCOMPARE(profile.header("Authorization"), QByteArray("Bearer new-access"));
        QCOMPARE(profile.header("apikey"), QByteArray("public-anon-key"));
        QCOMPARE(f.storedSession()->value(u"refresh_token"_s).toString(), u"new-refresh"_s);
    }

    void restoreWithARejectedRefreshTokenSignsOut() {
        Fixture f;
        f.storeSession(u"old-access"_s, u"revoked"_s, 600);
        f.server.enqueue(ScriptedResponse::json(
            400, R"({"error":"invalid_grant","error_description":"Invalid Refresh Token: Already Used"})"));
        f.server.enqueue(ScriptedResponse::json(204, {}));
        runToEnd(f.auth->restoreSession());
        QVERIFY(!f.auth->isAuthenticated());
        QVERIFY(!f.auth->isLoading());
        QCOMPARE(f.auth->currentUserId(), std::nullopt);
        QCOMPARE(f.paths(), (QList<QString>{u"POST /auth/v1/token"_s, u"POST /auth/v1/logout"_s}));
        QCOMPARE(queryOf(f.server.requests()[1]).queryItemValue(u"scope"_s), u"global"_s);
        QCOMPARE(f.server.requests()[1].header("Authorization"), QByteArray("Bearer old-access"));
        QCOMPARE(f.storedSession(), std::nullopt);
    }

    void restoreWhileTheServiceIsUnreachableKeepsTheSession_data() {
        QTest::addColumn<bool>("dropConnection");
        QTest::newRow("server error") << false;
        QTest::newRow("connection dropped") << true;
    }
    void restoreWhileTheServiceIsUnreachableKeepsTheSession() {
        QFETCH(bool, dropConnection);
        Fixture f;
        f.storeSession(u"old-access"_s, u"still-good"_s, 20);
        if (dropConnection) {
            // The network stack tries a dropped request once more on a new connection.
            f.server.enqueue(ScriptedResponse::disconnect());
            f.server.enqueue(ScriptedResponse::disconnect());
        } else {
            f.server.enqueue(ScriptedResponse::json(503, R"({"message":"upstream down"})"));
        }
        runToEnd(f.auth->restoreSession());
        QVERIFY(f.auth->isAuthenticated());
        QVERIFY(!f.auth->isLoading());
        QCOMPARE(f.auth->currentUserId(), userId.toLower());
        QCOMPARE(f.auth->displayName(), u"Ada Lovelace"_s);
        QVERIFY(!f.paths().contains(u"POST /auth/v1/logout"_s));
        QCOMPARE(f.storedSession()->value(u"refresh_token"_s).toString(), u"still-good"_s);

        // Back online: the next token request refreshes the kept session.
        f.server.enqueue(ScriptedResponse::json(200, tokenAnswer(u"fresh-access"_s, u"fresh-refresh"_s)));
        const auto token = runToEnd(f.auth->currentAccessToken());
        QCOMPARE(token.value, std::optional<std::optional<QString>>(u"fresh-access"_s));
        QCOMPARE(QJsonDocument::fromJson(f.server.requests().last().body).object().value(u"refresh_token"_s),
                 QJsonValue(u"still-good"_s));
    }

    void accessTokenIsRefreshedWithinThirtySecondsOfExpiry_data() {
        QTest::addColumn<int>("secondsLeft");
        QTest::addColumn<bool>("refreshes");
        QTest::newRow("29 s left") << 29 << true;
        QTest::newRow("30 s left") << 30 << false;
        QTest::newRow("31 s left") << 31 << false;
        QTest::newRow("already expired") << -5 << true;
    }
    void accessTokenIsRefreshedWithinThirtySecondsOfExpiry() {
        QFETCH(int, secondsLeft);
        QFETCH(bool, refreshes);
        Fixture f;
        f.storeSession(u"stored-access"_s, u"refresh-1"_s, 3600);
        f.clock.advance(std::chrono::seconds(3600 - secondsLeft));
        f.server.enqueue(ScriptedResponse::json(200, tokenAnswer(u"new-access"_s, u"refresh-2"_s)));
        const auto token = runToEnd(f.auth->currentAccessToken());
        QCOMPARE(*token.value, std::optional(refreshes ? u"new-access"_s : u"stored-access"_s));
        QCOMPARE(f.server.requestCount(), refreshes ? 1 : 0);
    }

    void concurrentTokenRequestsShareOneRefresh() {
        Fixture f;
        f.storeSession(u"stored-access"_s, u"single-use"_s, 10);
        f.server.enqueue(ScriptedResponse::json(200, tokenAnswer(u"new-access"_s, u"rotated"_s)));
        auto first = startTask(f.auth->currentAccessToken());
        auto second = startTask(f.auth->refreshAccessToken());
        QVERIFY(spinUntil([&] { return first->done && second->done; }));
        QCOMPARE(f.server.requestCount(), 1);
        QCOMPARE(*first->value, std::optional(u"new-access"_s));
        QCOMPARE(*second->value, std::optional(u"new-access"_s));
    }

    void tokensAreAbsentWithoutASession() {
        Fixture f;
        QCOMPARE(*runToEnd(f.auth->currentAccessToken()).value, std::nullopt);
        QCOMPARE(*runToEnd(f.auth->refreshAccessToken()).value, std::nullopt);
        QCOMPARE(f.server.requestCount(), 0);
    }

    void failingSignOutKeepsTheUserSignedIn() {
        Fixture f;
        f.signIn();
        f.server.enqueue(ScriptedResponse::json(500, R"({"message":"database unavailable"})"));
        const auto outcome = runToEnd(f.auth->signOut());
        QCOMPARE(outcome.otherError, u"database unavailable"_s);
        QVERIFY(f.auth->isAuthenticated());
        QVERIFY(f.storedSession().has_value());
    }

    void signOutCountsAnUnknownTokenAsDone_data() {
        QTest::addColumn<int>("status");
        for (int status : {204, 401, 403, 404})
            QTest::newRow(QByteArray::number(status).constData()) << status;
    }
    void signOutCountsAnUnknownTokenAsDone() {
        QFETCH(int, status);
        Fixture f;
        f.storeSession(u"access"_s, u"refresh"_s, 600);
        f.server.enqueue(ScriptedResponse::json(status, {}));
        QVERIFY(runToEnd(f.auth->signOut()).succeeded());
        QVERIFY(!f.auth->isAuthenticated());
        QCOMPARE(f.storedSession(), std::nullopt);
    }
};
PELIO_TEST(AuthSessionLifecycleTests)

// The backend client takes its bearer tokens from the signed-in session, and a 401 makes the session
// refresh once.
class BackendTokenTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void backendRequestsCarryTheSessionsTokenAndRefreshAfterA401() {
        Fixture f;
        f.signIn();
        LoopbackHttpServer backend;
        APIClient api(f.auth.get(), loopbackBackendConfiguration(backend));
        backend.enqueue(ScriptedResponse::json(401, R"({"error":"token expired"})"));
        backend.enqueue(ScriptedResponse::json(200, R"({"text":"ok"})"));
        f.server.enqueue(ScriptedResponse::json(200, tokenAnswer(u"access-3"_s, u"refresh-3"_s)));

        const auto outcome = runToEnd([&]() -> QCoro::Task<QJsonObject> {
            APIRequest request = co_await api.makeRequest(u"/api/text/process"_s, "POST", true);
            co_return co_await api.sendJSON(std::move(request));
        }());
        QVERIFY(outcome.succeeded());
        QCOMPARE(backend.requestCount(), 2);
        QCOMPARE(backend.requests()[0].header("Authorization"), QByteArray("Bearer access-2"));
        QCOMPARE(backend.requests()[1].header("Authorization"), QByteArray("Bearer access-3"));
        const RecordedRequest& refresh = f.server.requests().last();
        QCOMPARE(QJsonDocument::fromJson(refresh.body).object().value(u"refresh_token"_s), QJsonValue(u"refresh-2"_s));
    }
};
PELIO_TEST(BackendTokenTests)

class AuthSignInTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void providerSignInCompletedByItsCallbackLink() {
        Fixture f;
        auto signIn = startTask(f.auth->signInWithOAuth(SignInProvider::google, {{u"prompt"_s, u"select_account"_s}}));
        QVERIFY(spinUntil([&] { return !f.browser.opened.isEmpty(); }));
        QVERIFY(f.auth->isLoading());
        const QUrl opened = f.browser.opened.first();
        QCOMPARE(opened.path(), u"/auth/v1/authorize"_s);
        const QUrlQuery query(opened);
        QCOMPARE(query.queryItemValue(u"provider"_s), u"google"_s);
        QCOMPARE(query.queryItemValue(u"redirect_to"_s, QUrl::FullyDecoded), u"pelio://auth-callback"_s);
        QCOMPARE(query.queryItemValue(u"code_challenge_method"_s), u"s256"_s);
        QCOMPARE(query.queryItemValue(u"prompt"_s), u"select_account"_s);

        f.server.enqueue(ScriptedResponse::json(200, tokenAnswer(u"access"_s, u"refresh"_s)));
        f.server.enqueue(ScriptedResponse::json(200, profileRow(QJsonValue())));
        runToEnd(f.auth->handleCallback(QUrl(u"pelio://auth-callback?code=the-code"_s)));
        QVERIFY(spinUntil([&] { return signIn->done; }));
        QVERIFY(signIn->succeeded());
        QVERIFY(f.auth->isAuthenticated());
        QVERIFY(!f.auth->isLoading());

        // The exchange proves the browser's sign-in with the verifier behind the challenge.
        const RecordedRequest& exchange = f.server.requests()[0];
        QCOMPARE(queryOf(exchange).queryItemValue(u"grant_type"_s), u"pkce"_s);
        const QJsonObject body = QJsonDocument::fromJson(exchange.body).object();
        QCOMPARE(body.value(u"auth_code"_s).toString(), u"the-code"_s);
        QCOMPARE(HostedAuthClient::codeChallenge(body.value(u"code_verifier"_s).toString()),
                 query.queryItemValue(u"code_challenge"_s));
        // A profile row without a name clears the name of the account's metadata.
        QCOMPARE(f.auth->displayName(), std::nullopt);
    }

    void providerSignInFailedByAnErrorLink() {
        Fixture f;
        auto signIn = startTask(f.auth->signInWithOAuth(SignInProvider::apple, {}));
        QVERIFY(spinUntil([&] { return !f.browser.opened.isEmpty(); }));
        runToEnd(f.auth->handleCallback(
            QUrl(u"pelio://auth-callback?error=access_denied&error_description=The+user+cancelled"_s)));
        QVERIFY(spinUntil([&] { return signIn->done; }));
        QCOMPARE(signIn->otherError, u"The user cancelled"_s);
        QVERIFY(!f.auth->isLoading());
        QVERIFY(!f.auth->isAuthenticated());
        QCOMPARE(f.server.requestCount(), 0);
    }

    void linkArrivingAfterTheWaitRanOutStillSignsIn() {
        Fixture f;
        auto signIn = startTask(f.auth->signInWithOAuth(SignInProvider::google, {}));
        QVERIFY(spinUntil([&] { return !f.browser.opened.isEmpty(); }));
        f.clock.advance(299s);
        QVERIFY(!signIn->done);
        f.clock.advance(1s);
        QVERIFY(spinUntil([&] { return signIn->done; }));
        QVERIFY(signIn->cancelled);
        QVERIFY(!f.auth->isLoading());

        f.clock.advance(1s);
        f.server.enqueue(ScriptedResponse::json(200, tokenAnswer(u"access"_s, u"refresh"_s)));
        f.server.enqueue(ScriptedResponse::json(200, profileRow(u"Ada"_s)));
        runToEnd(f.auth->handleCallback(QUrl(u"pelio://auth-callback?code=late"_s)));
        QVERIFY(f.auth->isAuthenticated());
    }

    void magicLinkCallbackWithNobodyWaiting() {
        Fixture f;
        f.server.enqueue(ScriptedResponse::json(200, "{}"));
        QVERIFY(runToEnd(f.auth->sendMagicLink(u"ada@example.com"_s)).succeeded());
        const RecordedRequest& otp = f.server.requests()[0];
        QCOMPARE(otp.path, u"/auth/v1/otp"_s);
        QCOMPARE(queryOf(otp).queryItemValue(u"redirect_to"_s, QUrl::FullyDecoded), u"pelio://auth-callback"_s);
        const QJsonObject body = QJsonDocument::fromJson(otp.body).object();
        QCOMPARE(body.value(u"email"_s).toString(), u"ada@example.com"_s);
        QCOMPARE(body.value(u"create_user"_s), QJsonValue(true));
        QVERIFY(!f.auth->isLoading());

        f.server.enqueue(ScriptedResponse::json(200, tokenAnswer(u"access"_s, u"refresh"_s)));
        f.server.enqueue(ScriptedResponse::json(200, profileRow(u"Ada"_s)));
        runToEnd(f.auth->handleCallback(QUrl(u"pelio://auth-callback?code=from-mail"_s)));
        QVERIFY(f.auth->isAuthenticated());
        const QJsonObject exchange = QJsonDocument::fromJson(f.server.requests()[1].body).object();
        QCOMPARE(HostedAuthClient::codeChallenge(exchange.value(u"code_verifier"_s).toString()),
                 body.value(u"code_challenge"_s).toString());
    }

    void failedLinkWithNobodyWaitingChangesNothing() {
        Fixture f;
        runToEnd(f.auth->handleCallback(QUrl(u"pelio://auth-callback?error=otp_expired"_s)));
        QVERIFY(!f.auth->isAuthenticated());
        QVERIFY(!f.auth->isLoading());
    }

    void notConfigured() {
        TestLog log;
        Fixture f(false);
        const auto signIn = runToEnd(f.auth->signInWithOAuth(SignInProvider::google, {}));
        QCOMPARE(signIn.error, std::optional(PelioError::configMissing(u"Supabase not configured"_s)));
        QCOMPARE(runToEnd(f.auth->sendMagicLink(u"a@b.c"_s)).error,
                 std::optional(PelioError::configMissing(u"Supabase not configured"_s)));
        runToEnd(f.auth->restoreSession());
        QCOMPARE(*runToEnd(f.auth->currentAccessToken()).value, std::nullopt);
        QCOMPARE(log.lines(), QStringList{u"[AuthManager] Supabase not configured — check xcconfig"_s});
        QVERIFY(!f.auth->isLoading());
    }
};
PELIO_TEST(AuthSignInTests)

class AuthProfileTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void updateSendsNullsAndTheTimeInUtc() {
        Fixture f;
        f.signIn();
        f.server.enqueue(ScriptedResponse::json(200, QByteArray("[") + profileRow(u"Countess"_s) + "]"));
        f.server.enqueue(ScriptedResponse::json(200, profileRow(u"Countess"_s)));
        QVERIFY(runToEnd(f.auth->updateProfile(u"Countess"_s, std::nullopt, u"GB"_s)).succeeded());

        const RecordedRequest& patch = f.server.requests()[2];
        QCOMPARE(patch.method, QByteArray("PATCH"));
        QCOMPARE(patch.path, u"/rest/v1/profiles"_s);
        QCOMPARE(queryOf(patch).queryItemValue(u"id"_s), u"eq."_s + userId.toLower());
        QCOMPARE(patch.header("Prefer"), QByteArray("return=representation"));
        const QJsonObject body = QJsonDocument::fromJson(patch.body).object();
        QCOMPARE(body.value(u"display_name"_s), QJsonValue(u"Countess"_s));
        QVERIFY(body.contains(u"native_language"_s) && body.value(u"native_language"_s).isNull());
        QCOMPARE(body.value(u"country"_s), QJsonValue(u"GB"_s));
        QCOMPARE(body.value(u"updated_at"_s).toString(), u"2026-01-01T09:00:00Z"_s);
        QCOMPARE(f.auth->displayName(), u"Countess"_s);
    }

    void failedUpdateLeavesTheStateAsItWas() {
        Fixture f;
        f.signIn();
        f.server.enqueue(ScriptedResponse::json(403, R"({"message":"permission denied for table profiles"})"));
        const auto outcome = runToEnd(f.auth->updateProfile(u"Other"_s, u"english"_s, std::nullopt));
        QCOMPARE(outcome.otherError, u"permission denied for table profiles"_s);
        QCOMPARE(f.auth->displayName(), u"Ada"_s);
        QCOMPARE(f.auth->nativeLanguage(), u"cantonese"_s);
    }
};
PELIO_TEST(AuthProfileTests)

class SignInViewModelTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void emailIsSentTrimmedAndConfirmed() {
        Fixture f;
        int signedIn = 0;
        SignInViewModel view(*f.auth, [&] { ++signedIn; });
        QCOMPARE(view.sendButtonTitle(), u"Send Sign-In Link"_s);
        f.server.enqueue(ScriptedResponse::json(200, "{}"));
        view.setEmail(u"  ada@example.com \n"_s);
        view.sendMagicLink();
        QVERIFY(spinUntil([&] { return view.magicLinkSent(); }));
        QCOMPARE(QJsonDocument::fromJson(f.server.requests()[0].body).object().value(u"email"_s).toString(),
                 u"ada@example.com"_s);
        QCOMPARE(view.statusMessage(), localized(u"auth.magicLinkSent"_s));
        QCOMPARE(view.sendButtonTitle(), u"Resend Sign-In Link"_s);
        QCOMPARE(view.errorMessage(), std::nullopt);
        QCOMPARE(signedIn, 0);
    }

    void failedSendShowsTheServicesWords() {
        Fixture f;
        SignInViewModel view(*f.auth, [] {});
        f.server.enqueue(ScriptedResponse::json(429, R"({"msg":"For security purposes, you can only request this after 60 seconds."})"));
        view.setEmail(u"ada@example.com"_s);
        view.sendMagicLink();
        QVERIFY(spinUntil([&] { return view.errorMessage().has_value(); }));
        QCOMPARE(view.errorMessage(), u"For security purposes, you can only request this after 60 seconds."_s);
        QVERIFY(!view.magicLinkSent());
    }

    void providerButtonsAndTheTimeout() {
        Fixture f;
        SignInViewModel view(*f.auth, [] {});
        view.continueWithGoogle();
        QVERIFY(spinUntil([&] { return !f.browser.opened.isEmpty(); }));
        QCOMPARE(QUrlQuery(f.browser.opened[0]).queryItemValue(u"prompt"_s), u"select_account"_s);
        f.clock.advance(300s);
        QVERIFY(spinUntil([&] { return !f.auth->isLoading(); }));
        drainEvents();
        QCOMPARE(view.errorMessage(), std::nullopt); // a wait that ran out shows nothing

        view.continueWithApple();
        QVERIFY(spinUntil([&] { return f.browser.opened.size() == 2; }));
        QVERIFY(!QUrlQuery(f.browser.opened[1]).hasQueryItem(u"prompt"_s));
        runToEnd(f.auth->handleCallback(QUrl(u"pelio://auth-callback?error_description=Access+denied"_s)));
        QVERIFY(spinUntil([&] { return view.errorMessage().has_value(); }));
        QCOMPARE(view.errorMessage(), u"Access denied"_s);
    }

    void signedInIsReportedOnce() {
        Fixture f;
        int signedIn = 0;
        SignInViewModel view(*f.auth, [&] { ++signedIn; });
        view.appeared();
        QCOMPARE(signedIn, 0);
        f.storeSession(u"access"_s, u"refresh"_s, 600);
        f.server.enqueue(ScriptedResponse::json(200, tokenAnswer(u"access-2"_s, u"refresh-2"_s)));
        f.server.enqueue(ScriptedResponse::json(200, profileRow(u"Ada"_s)));
        auto restore = startTask(f.auth->restoreSession());
        QVERIFY(spinUntil([&] { return restore->done; }));
        QCOMPARE(signedIn, 1); // not while loading: once loading ended
        view.appeared();
        f.server.enqueue(ScriptedResponse::json(200, tokenAnswer(u"access-3"_s, u"refresh-3"_s)));
        runToEnd(f.auth->refreshAccessToken());
        QCOMPARE(signedIn, 1);
    }
};
PELIO_TEST(SignInViewModelTests)

#include "tst_AuthManager.moc"
