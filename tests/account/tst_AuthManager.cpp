/*
 * Exercises the sign-in and session manager end to end, against a loopback HTTP server that plays
 * both the auth service and the profiles table. It also uses a keyring whose failures a test can
 * script, a browser that only records URLs, and a clock that moves only when told. Each test
 * builds a Fixture and queues the server's answers in the order the manager is expected to ask. It
 * then either runs a manager coroutine to its end, or starts it and spins the event loop until a
 * condition holds. The checks cover the manager's state, the secrets left in the store, the log,
 * and the method, path, query, headers and body of each recorded request. Because answers are
 * queued in order, the expected sequence of calls is part of what each test checks.
 */
#include "LoopbackBackend.h"
#include "ScriptedKeyring.h"
#include "LoopbackHttpServer.h"
#include "ManualClock.h"
#include "TaskOutcome.h"
#include "TestLog.h"
#include "TestRegistry.h"

#include "account/AuthManager.h"
#include "account/FileSecretStore.h"
#include "account/KeychainSecretStore.h"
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

// The id is upper case here, while the tests expect currentUserId and the profile query's id
// filter in lower case, so every check against the manager's id compares with userId.toLower().
const QString userId = u"5F0C3A1E-0000-4000-8000-00000000ABCD"_s;

// Stands in for the system browser. Each URL the manager asks to open is appended to opened and
// reported as opened, so a provider sign-in goes on to wait for its callback link. Tests detect
// that a sign-in has started by opened growing.
class RecordingBrowser final : public platform::BrowserOpener {
public:
    bool openURL(const QUrl& url) override {
        opened.append(url);
        return true;
    }
    // Kept in call order, so opened[1] is the authorize URL of the second sign-in a test starts;
    // the exchange's verifier is compared against the code_challenge in that URL.
    QList<QUrl> opened;
};

// The compact form serves both as scripted response bodies and as the session written straight
// into the store.
QByteArray json(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

// The "user" object the service returns with tokens. Its metadata full name is what displayName
// falls back to when no profile row could be read, as the unreachable-service test checks. Its id
// is the upper-case userId.
QJsonObject userJson(const QString& fullName = u"Ada Lovelace"_s) {
    return {{u"id"_s, userId}, {u"email"_s, u"ada@example.com"_s}, {u"user_metadata"_s, QJsonObject{{u"full_name"_s, fullName}}}};
}

// A token grant answer. expiresIn defaults to 3600 seconds, so a session from signIn() has an hour
// left on the manual clock until a test advances it.
QByteArray tokenAnswer(const QString& access, const QString& refresh, int expiresIn = 3600) {
    return json({{u"access_token"_s, access},
                 {u"refresh_token"_s, refresh},
                 {u"expires_in"_s, expiresIn},
                 {u"token_type"_s, u"bearer"_s},
                 {u"user"_s, userJson()}});
}

// A single profile row, as the REST endpoint returns it under the single-object Accept header.
// displayName is a QJsonValue so a test can pass a null and see the name cleared. The id is
// already lower case, unlike userId.
QByteArray profileRow(const QJsonValue& displayName) {
    return json({{u"id"_s, userId.toLower()},
                 {u"display_name"_s, displayName},
                 {u"avatar_url"_s, QJsonValue()},
                 {u"native_language"_s, u"cantonese"_s},
                 {u"country"_s, u"HK"_s}});
}

// Parses the raw query string the server recorded, so items can be read by name.
QUrlQuery queryOf(const RecordedRequest& request) { return QUrlQuery(request.query); }

// A manager talking to a loopback stand-in of the auth service, with its secrets in a keyring that a test
// can lock and the private file of a temporary folder.
struct Fixture {
    // Declared first, so it is destroyed after every other member, including the network manager
    // and the manager that talk to it.
    LoopbackHttpServer server;
    // Holds the file store's secrets. It must be declared before store, because store's
    // initializer calls dir.filePath and members are built in declaration order.
    QTemporaryDir dir;
    // Shared with the ScriptedKeyring that the store owns, so a test can switch the keyring's mode
    // or read its entries directly, bypassing the store.
    std::shared_ptr<ScriptedKeyring::Shared> keyring = std::make_shared<ScriptedKeyring::Shared>();
    // The store the manager is given: the scripted keyring plus a file in the temporary folder.
    // While the keyring works, the session lands in the keyring's entries, which the
    // unreadable-store test reads back unchanged.
    KeychainSecretStore store{std::make_unique<ScriptedKeyring>(keyring),
                              std::make_unique<FileSecretStore>(dir.filePath(u"secrets"_s))};
    QNetworkAccessManager network;
    RecordingBrowser browser;
    // Time moves only through advance(). The 30-second refresh margin, the 300-second wait for a
    // sign-in link and every expires_at the tests compute all follow this clock.
    ManualClock clock;
    // Kept so restart() can build a manager from the same configuration.
    QJsonObject info;
    std::unique_ptr<AuthManager> auth;

    // With configured false only SupabaseScheme is removed. The notConfigured test expects that
    // one missing key to make every sign-in call fail with configMissing.
    explicit Fixture(bool configured = true) {
        info = QJsonObject{{u"SupabaseScheme"_s, u"http"_s},
                           {u"SupabaseURL"_s, server.hostAndPort()},
                           {u"SupabaseAnonKey"_s, u"public-anon-key"_s},
                           {u"PelioURLScheme"_s, u"pelio"_s},
                           {u"PelioAuthRedirectURL"_s, u"pelio://auth-callback"_s}};
        if (!configured)
            info.remove(u"SupabaseScheme"_s);
        // Built last in the body, after info holds its final keys, since the configuration is
        // taken from info at this point.
        auth = std::make_unique<AuthManager>(AppConfiguration(InfoDictionary(info)), network, store, browser, clock);
    }
    // The manager is destroyed and queued events are let run while the server, network manager and
    // store it used still exist; the remaining members are destroyed only after this body.
    ~Fixture() {
        auth.reset();
        settleEvents();
    }

    // The program started again: a new manager on the same stored secrets.
    void restart() {
        // The old manager goes first, so two managers never use the store at once. The store,
        // keyring and temporary folder stay, so the new manager sees the secrets the old one left,
        // such as a pending e-mail sign-in.
        auth.reset();
        settleEvents();
        auth = std::make_unique<AuthManager>(AppConfiguration(InfoDictionary(info)), network, store, browser, clock);
    }

    // Whole seconds of the manual clock, the unit of expires_at in stored sessions.
    qint64 now() const { return clock.now().toSecsSinceEpoch(); }

    // A stored session that expires `expiresIn` seconds from now.
    void storeSession(const QString& access, const QString& refresh, qint64 expiresIn) {
        // Writes through the store directly, so the manager learns of the session only on
        // restoreSession or a token request. Both forms of the expiry are written: with expiresIn
        // 600 at clock second T, expires_in is 600 and expires_at is T + 600. JSON numbers are
        // doubles, hence the casts.
        const QJsonObject session{{u"access_token"_s, access},
                                  {u"refresh_token"_s, refresh},
                                  {u"expires_in"_s, static_cast<double>(expiresIn)},
                                  {u"expires_at"_s, static_cast<double>(now() + expiresIn)},
                                  {u"user"_s, userJson()}};
        runToEnd(store.write(HostedAuthClient::sessionEntry, json(session)));
    }
    // The outer optional is empty when the read did not finish with a value, as with a refusing
    // keyring; the inner one is empty when the entry is absent. Both give nullopt here, so this
    // helper cannot tell a locked store from an empty one.
    std::optional<QJsonObject> storedSession() {
        const auto bytes = runToEnd(store.read(HostedAuthClient::sessionEntry)).value;
        if (!bytes || !*bytes)
            return std::nullopt;
        return QJsonDocument::fromJson(**bytes).object();
    }
    // Reads the pending sign-in entry the same way, folds the two levels of optional into one and
    // returns the bytes unparsed.
    std::optional<QByteArray> pendingSignIn() {
        return runToEnd(store.read(HostedAuthClient::pendingSignInEntry)).value.value_or(std::nullopt);
    }
    // Signed in as at a start with a stored session: refreshed to "access-2", profile name "Ada" (or, when
    // the profile cannot be read, the name of the account's metadata and no profile).
    void signIn(bool profileReadable = true) {
        // Six hundred seconds left would not make a token request refresh, yet restoreSession
        // refreshes at the start anyway, as the first lifecycle test shows. The two queued answers
        // serve that refresh and the profile read, leaving access-2 and refresh-2 valid for 3600
        // seconds.
        storeSession(u"access"_s, u"refresh"_s, 600);
        server.enqueue(ScriptedResponse::json(200, tokenAnswer(u"access-2"_s, u"refresh-2"_s)));
        if (profileReadable)
            server.enqueue(ScriptedResponse::json(200, profileRow(u"Ada"_s)));
        else
            server.enqueue(ScriptedResponse::json(503, R"({"message":"upstream down"})"));
        runToEnd(auth->restoreSession());
    }
    // A provider sign-in that waits for its link.
    std::shared_ptr<TaskOutcome<void>> startProviderSignIn(SignInProvider provider = SignInProvider::google) {
        // Counting before the start lets a second sign-in be detected while the first one's URL is
        // still in the list.
        const qsizetype opened = browser.opened.size();
        // Started rather than run to its end: the task ends only when a link arrives, the wait
        // runs out or another sign-in replaces it.
        auto signIn = startTask(auth->signInWithOAuth(provider, {}));
        // Also stops when the task ended without opening the browser, for example when the start
        // was refused, so the helper never spins on a sign-in that cannot happen.
        spinUntil([&] { return browser.opened.size() > opened || signIn->done; });
        return signIn;
    }
    // The last request to `path` with `method`.
    std::optional<RecordedRequest> lastRequest(const QByteArray& method, const QString& path) const {
        // Walks from the newest request back, so the first match is the last one sent.
        for (auto it = server.requests().crbegin(); it != server.requests().crend(); ++it) {
            if (it->method == method && it->path == path)
                return *it;
        }
        return std::nullopt;
    }
    // Each request becomes "METHOD path", so a test can compare the whole sequence of calls at
    // once.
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
    // A restore with a stored session refreshes it, then reads the profile with the new access
    // token. isLoading goes up and down exactly once around the restore.
    void restoreWithAValidStoredSessionThenTheProfile() {
        Fixture f;
        f.storeSession(u"old-access"_s, u"old-refresh"_s, 600);
        f.server.enqueue(ScriptedResponse::json(200, tokenAnswer(u"new-access"_s, u"new-refresh"_s)));
        f.server.enqueue(ScriptedResponse::json(200, profileRow(u"Ada"_s)));
        QList<bool> loading;
        QObject::connect(f.auth.get(), &AuthManager::isLoadingChanged, [&] { loading << f.auth->isLoading(); });

        const auto outcome = runToEnd(f.auth->restoreSession());
        QVERIFY(outcome.succeeded());
        // Only true and then false: no repeated or nested loading changes across the two requests.
        QCOMPARE(loading, (QList<bool>{true, false}));
        QVERIFY(f.auth->isAuthenticated());
        QCOMPARE(f.auth->currentUserId(), userId.toLower());
        QCOMPARE(f.auth->userEmail(), u"ada@example.com"_s);
        QCOMPARE(f.auth->displayName(), u"Ada"_s);
        QCOMPARE(f.auth->nativeLanguage(), u"cantonese"_s);
        QCOMPARE(f.auth->country(), u"HK"_s);

        QCOMPARE(f.paths(), (QList<QString>{u"POST /auth/v1/token"_s, u"GET /rest/v1/profiles"_s}));
        // The token endpoint gets the public key both as apikey and as the bearer, not the stored
        // access token. The body carries only the refresh token.
        const RecordedRequest& refresh = f.server.requests()[0];
        QCOMPARE(queryOf(refresh).queryItemValue(u"grant_type"_s), u"refresh_token"_s);
        QCOMPARE(QJsonDocument::fromJson(refresh.body).object(), (QJsonObject{{u"refresh_token"_s, u"old-refresh"_s}}));
        QCOMPARE(refresh.header("apikey"), QByteArray("public-anon-key"));
        QCOMPARE(refresh.header("Authorization"), QByteArray("Bearer public-anon-key"));
        const RecordedRequest& profile = f.server.requests()[1];
        // The profile is filtered by the lower-case id, and the Accept header asks for one object
        // instead of an array.
        QCOMPARE(queryOf(profile).queryItemValue(u"id"_s), u"eq."_s + userId.toLower());
        QCOMPARE(profile.header("Accept"), QByteArray("application/vnd.pgrst.object+json"));
        QCOMPARE(profile.header("Authorization"), QByteArray("Bearer new-access"));
        QCOMPARE(profile.header("apikey"), QByteArray("public-anon-key"));
        // The rotated refresh token is written back, so a later start refreshes with new-refresh.
        QCOMPARE(f.storedSession()->value(u"refresh_token"_s).toString(), u"new-refresh"_s);
    }

    // An invalid_grant refusal ends the session. The manager calls logout with scope global, using
    // the stored access token, then deletes the stored session. The 204 queued second answers that
    // logout.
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
    // Either a 503, or a connection dropped on both tries, keeps the session. Storing it with 20
    // seconds left places it inside the 30-second margin, which is what makes the later token
    // request refresh instead of returning old-access.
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
        // Without a profile row, the name comes from the account metadata in the stored user
        // object.
        QCOMPARE(f.auth->displayName(), u"Ada Lovelace"_s);
        QVERIFY(!f.paths().contains(u"POST /auth/v1/logout"_s));
        QCOMPARE(f.storedSession()->value(u"refresh_token"_s).toString(), u"still-good"_s);

        QCOMPARE(f.auth->cachedProfile(), std::nullopt);

        // Back online: the next token request refreshes the kept session, and the profile that could not be
        // read at the start is read now.
        f.server.enqueue(ScriptedResponse::json(200, tokenAnswer(u"fresh-access"_s, u"fresh-refresh"_s)));
        f.server.enqueue(ScriptedResponse::json(200, profileRow(u"Ada"_s)));
        // Only 20 seconds were left when the session was stored and the clock has not moved, which
        // is below the 30-second margin. This call therefore refreshes, using the refresh token
        // the failed restore kept.
        const auto token = runToEnd(f.auth->currentAccessToken());
        // The outer optional says the task finished with a value; the inner one says whether a
        // token came back.
        QCOMPARE(token.value, std::optional<std::optional<QString>>(u"fresh-access"_s));
        QCOMPARE(QJsonDocument::fromJson(f.lastRequest("POST", u"/auth/v1/token"_s)->body).object().value(u"refresh_token"_s),
                 QJsonValue(u"still-good"_s));
        // currentAccessToken does not wait for the profile read, so the test spins until its
        // result lands.
        QVERIFY(spinUntil([&] { return f.auth->cachedProfile().has_value(); }));
        QCOMPARE(f.auth->nativeLanguage(), u"cantonese"_s);
        QCOMPARE(f.auth->country(), u"HK"_s);
        QCOMPARE(f.auth->displayName(), u"Ada"_s);
        // The late profile read uses the token from this refresh.
        QCOMPARE(f.lastRequest("GET", u"/rest/v1/profiles"_s)->header("Authorization"), QByteArray("Bearer fresh-access"));
    }

    // Only a refusal of the refresh token by the service ends the session, at the start or at any later
    // refresh; any other answer keeps it (in the state and in the store alike) and it is refreshed again
    // later with the same refresh token.
    void onlyARefusalEndsTheSession_data() {
        // Each row gives the moment of the refresh, the answer's status, type and body, and
        // whether it redirects to the portal. It also gives whether the connection drops, whether
        // the session must end, and the logout answer queued when it does.
        QTest::addColumn<QString>("when");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("toPortal");
        QTest::addColumn<bool>("dropped");
        QTest::addColumn<bool>("refused");
        // logoutStatus is 503 in the first refusal row, so the session must end even when the
        // logout call itself fails. Rows that keep the session queue no logout answer and carry 0.
        QTest::addColumn<int>("logoutStatus");
        const QByteArray json = "application/json";
        const QByteArray html = "text/html";
        const QByteArray page = "<html><body>Sign in to the hotel network</body></html>";
        // Every answer is tried on three paths: at the start through restoreSession, on an
        // explicit refresh, and on a token request close to expiry.
        for (const QString& when : {u"at the start"_s, u"at a refresh"_s, u"near expiry"_s}) {
            // QTest::newRow returns a stream by reference. The lambda hands back its address so a
            // row can be filled through *row(...), and the moment in the name keeps the rows of
            // the three passes unique.
            auto row = [&](const char* name) { return &QTest::newRow(qPrintable(when + u": "_s + QLatin1StringView(name))); };
            // The service's own refusals of a refresh token, as current and older versions word them. The
            // session also goes when the service cannot be told about it.
            *row("400 invalid_grant") << when << 400 << json
                                      << QByteArray(R"({"error":"invalid_grant","error_description":"Invalid Refresh Token: Refresh Token Not Found"})")
                                      << false << false << true << 503;
            *row("400 refresh_token_not_found")
                << when << 400 << json
                << QByteArray(R"({"code":400,"error_code":"refresh_token_not_found","msg":"Invalid Refresh Token: Refresh Token Not Found"})")
                << false << false << true << 204;
            *row("400 refresh_token_already_used")
                << when << 400 << json
                << QByteArray(R"({"code":400,"error_code":"refresh_token_already_used","msg":"Invalid Refresh Token: Already Used"})")
                << false << false << true << 204;
            *row("403 session_expired") << when << 403 << json
                                        << QByteArray(R"({"code":403,"error_code":"session_expired","msg":"Session Expired"})")
                                        << false << false << true << 204;
            // Everything else keeps the session.
            *row("400 without a token error") << when << 400 << json
                                              << QByteArray(R"({"code":400,"error_code":"validation_failed","msg":"Refresh token is required"})")
                                              << false << false << false << 0;
            *row("400 page of a proxy") << when << 400 << html << page << false << false << false << 0;
            *row("401 wrong public key") << when << 401 << json << QByteArray(R"({"message":"Invalid API key"})") << false
                                         << false << false << 0;
            *row("404 no route") << when << 404 << json << QByteArray(R"({"message":"no route matched with those values"})")
                                 << false << false << false << 0;
            *row("407 proxy authentication") << when << 407 << html << page << false << false << false << 0;
            *row("408 request timeout") << when << 408 << json
                                        << QByteArray(R"({"code":408,"error_code":"request_timeout","msg":"Processing this request timed out"})")
                                        << false << false << false << 0;
            *row("429 rate limit") << when << 429 << json
                                   << QByteArray(R"({"code":429,"error_code":"over_request_rate_limit","msg":"Request rate limit reached"})")
                                   << false << false << false << 0;
            *row("302 to a captive portal") << when << 302 << html << QByteArray() << true << false << false << 0;
            *row("200 page of a captive portal") << when << 200 << html << page << false << false << false << 0;
            *row("200 without tokens") << when << 200 << json << QByteArray(R"({"message":"ok"})") << false << false
                                       << false << 0;
            *row("503") << when << 503 << json << QByteArray(R"({"message":"upstream down"})") << false << false << false
                        << 0;
            *row("no answer") << when << 0 << json << QByteArray() << false << true << false << 0;
        }
    }
    void onlyARefusalEndsTheSession() {
        QFETCH(QString, when);
        QFETCH(int, status);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(bool, toPortal);
        QFETCH(bool, dropped);
        QFETCH(bool, refused);
        QFETCH(int, logoutStatus);
        Fixture f;
        // The handler serves /portal with a sign-in page and any other path with a 404. A followed
        // redirect would therefore reach a real page and show up among the recorded requests,
        // which the test rules out below.
        f.server.setHandler([](const RecordedRequest& request) {
            if (request.path == u"/portal"_s)
                return ScriptedResponse::text(200, "<html>Sign in to the hotel network</html>", "text/html");
            return ScriptedResponse::json(404, R"({"message":"no route matched with those values"})");
        });
        QList<bool> signedIn;
        // Every change of the signed-in flag is recorded, so the last entry tells how the step
        // ended.
        QObject::connect(f.auth.get(), &AuthManager::isAuthenticatedChanged, [&] { signedIn << f.auth->isAuthenticated(); });
        // At the start the session is only stored. At the other two moments it was restored first,
        // so the tokens in force are access-2 and refresh-2.
        if (when == u"at the start"_s)
            f.storeSession(u"access"_s, u"refresh"_s, 600);
        else
            f.signIn();
        // Kept to compare against the store afterwards, and to check which tokens the logout and
        // the later retry carry.
        const auto stored = f.storedSession();
        const QString accessToken = stored->value(u"access_token"_s).toString();
        const QString refreshToken = stored->value(u"refresh_token"_s).toString();

        if (dropped) {
            // The network stack tries a dropped request once more on a new connection.
            f.server.enqueue(ScriptedResponse::disconnect());
            f.server.enqueue(ScriptedResponse::disconnect());
        } else {
            // Sent as raw text with the row's content type, so HTML and JSON bodies reach the
            // manager exactly as scripted.
            ScriptedResponse answer = ScriptedResponse::text(status, body, contentType);
            if (toPortal)
                answer.withHeader("Location", f.server.url(u"/portal"_s).toEncoded());
            f.server.enqueue(answer);
        }
        // Queued after the refresh answer, because the logout request comes second.
        if (refused)
            f.server.enqueue(ScriptedResponse::json(logoutStatus, {}));
        // Later checks look only at requests made from here on, not at those of signIn().
        const int requestsBefore = f.server.requestCount();

        if (when == u"at the start"_s) {
            runToEnd(f.auth->restoreSession());
        } else if (when == u"at a refresh"_s) {
            // Dereferencing the outer optional requires the task to have finished with a value. A
            // failed or refused refresh yields no token rather than an error.
            QCOMPARE(*runToEnd(f.auth->refreshAccessToken()).value, std::nullopt);
        } else {
            // signIn() left 3600 seconds; 3590 of them pass, leaving 10, which is inside the
            // 30-second margin, so currentAccessToken must refresh.
            f.clock.advance(3590s);
            QCOMPARE(*runToEnd(f.auth->currentAccessToken()).value, std::nullopt);
        }
        // Lets any work the failed refresh set going, such as the logout call, finish before the
        // checks.
        drainEvents();
        QVERIFY(!f.auth->isLoading());
        // The redirect to the portal is never followed.
        for (const auto& request : f.server.requests())
            QVERIFY(request.path != u"/portal"_s);

        if (refused) {
            QVERIFY(!f.auth->isAuthenticated());
            QCOMPARE(f.auth->currentUserId(), std::nullopt);
            // At least one change was reported, and the last one says signed out.
            QVERIFY(!signedIn.isEmpty() && !signedIn.last());
            QCOMPARE(f.storedSession(), std::nullopt);
            const auto logout = f.lastRequest("POST", u"/auth/v1/logout"_s);
            QVERIFY(logout);
            // The logout carries the access token of the session being ended, with a global scope.
            QCOMPARE(logout->header("Authorization"), u"Bearer %1"_s.arg(accessToken).toUtf8());
            QCOMPARE(QUrlQuery(logout->query).queryItemValue(u"scope"_s), u"global"_s);
            return;
        }
        QVERIFY(f.auth->isAuthenticated());
        QCOMPARE(f.auth->currentUserId(), userId.toLower());
        // The stored session is unchanged, tokens and expiry alike.
        QCOMPARE(f.storedSession(), stored);
        // Only token requests followed the failure: no logout and no profile read.
        for (qsizetype i = requestsBefore; i < f.server.requestCount(); ++i)
            QCOMPARE(f.server.requests()[i].path, u"/auth/v1/token"_s);

        // Tried again later, with the same refresh token.
        f.server.enqueue(ScriptedResponse::json(200, tokenAnswer(u"access-9"_s, u"refresh-9"_s)));
        QCOMPARE(*runToEnd(f.auth->refreshAccessToken()).value, std::optional(u"access-9"_s));
        // The retry carries the refresh token captured before the failure, and its success rotates
        // the stored one.
        QCOMPARE(QJsonDocument::fromJson(f.lastRequest("POST", u"/auth/v1/token"_s)->body).object().value(u"refresh_token"_s),
                 QJsonValue(refreshToken));
        QVERIFY(f.auth->isAuthenticated());
        QCOMPARE(f.storedSession()->value(u"refresh_token"_s).toString(), u"refresh-9"_s);
    }

    // A secret store that cannot be read (a locked keyring) is not an empty one: nothing is signed out on
    // the service and nothing is deleted; once it can be read again the session is there.
    void anUnreadableStoreNeitherSignsOutNorDeletes_data() {
        QTest::addColumn<bool>("atTheStart");
        QTest::newRow("at the start") << true;
        QTest::newRow("later in the run") << false;
    }
    void anUnreadableStoreNeitherSignsOutNorDeletes() {
        QFETCH(bool, atTheStart);
        Fixture f;
        if (atTheStart)
            f.storeSession(u"access"_s, u"refresh"_s, 600);
        else
            f.signIn();
        // Read from the keyring's entries directly, since the store cannot be read once the
        // keyring refuses.
        const QByteArray kept = f.keyring->entries.value(HostedAuthClient::sessionEntry);
        QVERIFY(!kept.isEmpty());
        const int requestsBefore = f.server.requestCount();
        // From here on every keyring call throws the locked error, the one without the flag that
        // the absent mode passes.
        f.keyring->mode = ScriptedKeyring::Mode::refusing;

        if (atTheStart) {
            // Captures log lines from here on, so only the restore's own lines count.
            TestLog log;
            runToEnd(f.auth->restoreSession());
            QVERIFY(!f.auth->isAuthenticated());
            QVERIFY(!f.auth->isLoading());
            // Exactly one line is logged, and it names the unreadable store.
            QCOMPARE(log.lines().size(), 1);
            QVERIFY(log.lines().first().startsWith(u"[AuthManager] The stored session cannot be read"_s));
        } else {
            // Later in the run, both token calls give no token, yet the session in memory stays
            // signed in.
            QCOMPARE(*runToEnd(f.auth->currentAccessToken()).value, std::nullopt);
            QCOMPARE(*runToEnd(f.auth->refreshAccessToken()).value, std::nullopt);
            QVERIFY(f.auth->isAuthenticated());
        }
        // No request at all: neither a refresh nor a logout went out while the store refused.
        QCOMPARE(f.server.requestCount(), requestsBefore);
        // The keyring entry is untouched, so an unreadable store is not treated as an empty one.
        QCOMPARE(f.keyring->entries.value(HostedAuthClient::sessionEntry), kept);

        f.keyring->mode = ScriptedKeyring::Mode::working;
        if (atTheStart) {
            f.server.enqueue(ScriptedResponse::json(200, tokenAnswer(u"access-2"_s, u"refresh-2"_s)));
            f.server.enqueue(ScriptedResponse::json(200, profileRow(u"Ada"_s)));
            // The same stored session restores once the keyring works again.
            runToEnd(f.auth->restoreSession());
            QVERIFY(f.auth->isAuthenticated());
        } else {
            // signIn() left access-2 valid for 3600 seconds and the clock has not moved, so the
            // token comes back without a request; none is queued here.
            QCOMPARE(*runToEnd(f.auth->currentAccessToken()).value, std::optional(u"access-2"_s));
        }
    }

    // The boundary is strict. With 30 or 31 seconds left the stored token is returned; with 29
    // seconds left, or a token already expired, it is refreshed.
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
        // For 29 seconds left the clock moves 3571 seconds. For -5 it moves 3605, five seconds
        // past the expiry.
        f.clock.advance(std::chrono::seconds(3600 - secondsLeft));
        f.server.enqueue(ScriptedResponse::json(200, tokenAnswer(u"new-access"_s, u"refresh-2"_s)));
        const auto token = runToEnd(f.auth->currentAccessToken());
        QCOMPARE(*token.value, std::optional(refreshes ? u"new-access"_s : u"stored-access"_s));
        // One request when the token is refreshed, none otherwise.
        QCOMPARE(f.server.requestCount(), refreshes ? 1 : 0);
    }

    // The refresh token is single-use and only one answer is queued, so two refreshes would spend
    // it twice. Ten seconds left makes currentAccessToken refresh as well.
    void concurrentTokenRequestsShareOneRefresh() {
        Fixture f;
        f.storeSession(u"stored-access"_s, u"single-use"_s, 10);
        f.server.enqueue(ScriptedResponse::json(200, tokenAnswer(u"new-access"_s, u"rotated"_s)));
        // Both tasks are started before the loop runs, so their refreshes overlap. The test
        // expects one request, and the same new token for both.
        auto first = startTask(f.auth->currentAccessToken());
        auto second = startTask(f.auth->refreshAccessToken());
        QVERIFY(spinUntil([&] { return first->done && second->done; }));
        QCOMPARE(f.server.requestCount(), 1);
        QCOMPARE(*first->value, std::optional(u"new-access"_s));
        QCOMPARE(*second->value, std::optional(u"new-access"_s));
    }

    // Without a stored session neither call reaches the service.
    void tokensAreAbsentWithoutASession() {
        Fixture f;
        QCOMPARE(*runToEnd(f.auth->currentAccessToken()).value, std::nullopt);
        QCOMPARE(*runToEnd(f.auth->refreshAccessToken()).value, std::nullopt);
        QCOMPARE(f.server.requestCount(), 0);
    }

    // A 500 from logout surfaces its message as the error and leaves the session in place, both in
    // memory and in the store.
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
    // The session is only stored, never restored, yet signOut ends it from the store. A 401, 403
    // or 404 from logout counts like a 204 and the stored session is still deleted.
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
    // A backend server, apart from the auth one, answers the first call with 401. That makes the
    // client get a refreshed token from the manager (the auth server's queued answer) and repeat
    // the call once, with access-3.
    void backendRequestsCarryTheSessionsTokenAndRefreshAfterA401() {
        Fixture f;
        f.signIn();
        LoopbackHttpServer backend;
        APIClient api(f.auth.get(), loopbackBackendConfiguration(backend));
        backend.enqueue(ScriptedResponse::json(401, R"({"error":"token expired"})"));
        backend.enqueue(ScriptedResponse::json(200, R"({"text":"ok"})"));
        f.server.enqueue(ScriptedResponse::json(200, tokenAnswer(u"access-3"_s, u"refresh-3"_s)));

        // The lambda coroutine is called at once, so runToEnd gets a task that builds and sends
        // the request.
        const auto outcome = runToEnd([&]() -> QCoro::Task<QJsonObject> {
            APIRequest request = co_await api.makeRequest(u"/api/text/process"_s, "POST", true);
            co_return co_await api.sendJSON(std::move(request));
        }());
        QVERIFY(outcome.succeeded());
        QCOMPARE(backend.requestCount(), 2);
        QCOMPARE(backend.requests()[0].header("Authorization"), QByteArray("Bearer access-2"));
        QCOMPARE(backend.requests()[1].header("Authorization"), QByteArray("Bearer access-3"));
        // The refresh spent refresh-2, the token signIn() left.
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
        // Extra parameters given to signInWithOAuth appear as query items of the authorize URL, as
        // the prompt check below shows.
        auto signIn = startTask(f.auth->signInWithOAuth(SignInProvider::google, {{u"prompt"_s, u"select_account"_s}}));
        QVERIFY(spinUntil([&] { return !f.browser.opened.isEmpty(); }));
        // While the browser is out, the manager reports loading.
        QVERIFY(f.auth->isLoading());
        const QUrl opened = f.browser.opened.first();
        QCOMPARE(opened.path(), u"/auth/v1/authorize"_s);
        const QUrlQuery query(opened);
        QCOMPARE(query.queryItemValue(u"provider"_s), u"google"_s);
        // redirect_to is compared decoded, because it sits percent-encoded in the query.
        QCOMPARE(query.queryItemValue(u"redirect_to"_s, QUrl::FullyDecoded), u"pelio://auth-callback"_s);
        QCOMPARE(query.queryItemValue(u"code_challenge_method"_s), u"s256"_s);
        QCOMPARE(query.queryItemValue(u"prompt"_s), u"select_account"_s);

        // Answers for the code exchange and the profile read, in that order.
        f.server.enqueue(ScriptedResponse::json(200, tokenAnswer(u"access"_s, u"refresh"_s)));
        f.server.enqueue(ScriptedResponse::json(200, profileRow(QJsonValue())));
        runToEnd(f.auth->handleCallback(QUrl(u"pelio://auth-callback?code=the-code"_s)));
        // The sign-in task ends on its own once the callback is handled, so the test spins for it.
        QVERIFY(spinUntil([&] { return signIn->done; }));
        QVERIFY(signIn->succeeded());
        QVERIFY(f.auth->isAuthenticated());
        QVERIFY(!f.auth->isLoading());

        // The exchange proves the browser's sign-in with the verifier behind the challenge.
        const RecordedRequest& exchange = f.server.requests()[0];
        // The exchange uses grant_type pkce, and its body carries the code and the verifier.
        // codeChallenge of that verifier must equal the challenge the browser was sent.
        QCOMPARE(queryOf(exchange).queryItemValue(u"grant_type"_s), u"pkce"_s);
        const QJsonObject body = QJsonDocument::fromJson(exchange.body).object();
        QCOMPARE(body.value(u"auth_code"_s).toString(), u"the-code"_s);
        QCOMPARE(HostedAuthClient::codeChallenge(body.value(u"code_verifier"_s).toString()),
                 query.queryItemValue(u"code_challenge"_s));
        // A profile row without a name clears the name of the account's metadata.
        QCOMPARE(f.auth->displayName(), std::nullopt);
    }

    // The description arrives with '+' for spaces and becomes the sign-in's error text. Nothing is
    // sent to the service.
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

    // The wait lasts 300 seconds on the manual clock: after 299 the task still waits, and one more
    // second cancels it. The proof key outlives the wait, so a link arriving at 301 seconds still
    // signs in.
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
        // A magic link posts to /auth/v1/otp with the callback as redirect_to. It asks the service
        // to create the user and sends a code challenge in the body.
        QVERIFY(runToEnd(f.auth->sendMagicLink(u"ada@example.com"_s)).succeeded());
        const RecordedRequest& otp = f.server.requests()[0];
        QCOMPARE(otp.path, u"/auth/v1/otp"_s);
        QCOMPARE(queryOf(otp).queryItemValue(u"redirect_to"_s, QUrl::FullyDecoded), u"pelio://auth-callback"_s);
        const QJsonObject body = QJsonDocument::fromJson(otp.body).object();
        QCOMPARE(body.value(u"email"_s).toString(), u"ada@example.com"_s);
        QCOMPARE(body.value(u"create_user"_s), QJsonValue(true));
        // No task waits after the mail is sent, so loading is already off.
        QVERIFY(!f.auth->isLoading());

        f.server.enqueue(ScriptedResponse::json(200, tokenAnswer(u"access"_s, u"refresh"_s)));
        f.server.enqueue(ScriptedResponse::json(200, profileRow(u"Ada"_s)));
        runToEnd(f.auth->handleCallback(QUrl(u"pelio://auth-callback?code=from-mail"_s)));
        QVERIFY(f.auth->isAuthenticated());
        // requests()[1] is the exchange, sent after the otp request; its verifier matches the
        // challenge sent with the mail request.
        const QJsonObject exchange = QJsonDocument::fromJson(f.server.requests()[1].body).object();
        QCOMPARE(HostedAuthClient::codeChallenge(exchange.value(u"code_verifier"_s).toString()),
                 body.value(u"code_challenge"_s).toString());
    }

    // An error link with no sign-in pending changes nothing.
    void failedLinkWithNobodyWaitingChangesNothing() {
        Fixture f;
        runToEnd(f.auth->handleCallback(QUrl(u"pelio://auth-callback?error=otp_expired"_s)));
        QVERIFY(!f.auth->isAuthenticated());
        QVERIFY(!f.auth->isLoading());
    }

    void notConfigured() {
        // The log is captured from before the manager is built. Across the construction and all
        // the calls below, exactly one line appears.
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
    // signIn() made two requests, so the PATCH is requests()[2]. Its answer is an array holding
    // the row, and the second answer serves the profile read that follows the update.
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
        // Once the profile has been read, a field the caller leaves empty is sent as JSON null,
        // which clears it.
        QVERIFY(body.contains(u"native_language"_s) && body.value(u"native_language"_s).isNull());
        QCOMPARE(body.value(u"country"_s), QJsonValue(u"GB"_s));
        // updated_at is the manual clock's time in UTC, with a Z suffix.
        QCOMPARE(body.value(u"updated_at"_s).toString(), u"2026-01-01T09:00:00Z"_s);
        QCOMPARE(f.auth->displayName(), u"Countess"_s);
    }

    // While the profile row has never been read (offline start, a failed read), the settings show nothing
    // for its fields: saving sends only the fields given and never clears the others.
    void updateBeforeTheProfileWasReadLeavesUnseenFieldsAlone_data() {
        // Each row gives the three fields as strings, where empty means not given, and the exact
        // body the PATCH must carry.
        QTest::addColumn<bool>("profileRead");
        QTest::addColumn<QString>("displayName");
        QTest::addColumn<QString>("nativeLanguage");
        QTest::addColumn<QString>("country");
        QTest::addColumn<QJsonObject>("sent");
        const QJsonValue null;
        const QJsonValue time(u"2026-01-01T09:00:00Z"_s);
        QTest::newRow("never read: the name only") << false << u"Countess"_s << QString() << QString()
                                                   << QJsonObject{{u"display_name"_s, u"Countess"_s}, {u"updated_at"_s, time}};
        QTest::newRow("never read: language and country")
            << false << QString() << u"english"_s << u"GB"_s
            << QJsonObject{{u"native_language"_s, u"english"_s}, {u"country"_s, u"GB"_s}, {u"updated_at"_s, time}};
        QTest::newRow("read: an empty field is cleared")
            << true << u"Countess"_s << QString() << u"GB"_s
            << QJsonObject{{u"display_name"_s, u"Countess"_s}, {u"native_language"_s, null}, {u"country"_s, u"GB"_s},
                           {u"updated_at"_s, time}};
    }
    void updateBeforeTheProfileWasReadLeavesUnseenFieldsAlone() {
        QFETCH(bool, profileRead);
        QFETCH(QString, displayName);
        QFETCH(QString, nativeLanguage);
        QFETCH(QString, country);
        QFETCH(QJsonObject, sent);
        // Turns the row's empty strings into nullopt, the form updateProfile takes for a field
        // that is not given.
        auto given = [](const QString& text) { return text.isEmpty() ? std::nullopt : std::optional(text); };
        Fixture f;
        // With profileRead false, the profile read during signIn fails with 503.
        f.signIn(profileRead);
        QCOMPARE(f.auth->cachedProfile().has_value(), profileRead);
        // An empty array answers the PATCH and still counts as success. The row queued after it
        // answers the read-back.
        f.server.enqueue(ScriptedResponse::json(200, "[]"));
        f.server.enqueue(ScriptedResponse::json(200, profileRow(u"Countess"_s)));
        QVERIFY(runToEnd(f.auth->updateProfile(given(displayName), given(nativeLanguage), given(country))).succeeded());
        // The whole body is compared, so any field sent beyond the row's expectation fails the
        // test.
        QCOMPARE(QJsonDocument::fromJson(f.lastRequest("PATCH", u"/rest/v1/profiles"_s)->body).object(), sent);
        // Read back afterwards: the settings show what the service holds.
        QCOMPARE(f.auth->nativeLanguage(), u"cantonese"_s);
        QCOMPARE(f.auth->country(), u"HK"_s);
    }

    // A profile read that ends after the user signed out belongs to nobody.
    void aProfileReadEndingAfterSignOutIsDropped() {
        Fixture f;
        f.storeSession(u"access"_s, u"refresh"_s, 600);
        f.server.enqueue(ScriptedResponse::json(200, tokenAnswer(u"access-2"_s, u"refresh-2"_s)));
        // The refresh is answered, but the profile read is held without an answer.
        f.server.enqueue(ScriptedResponse::noAnswer());
        auto restore = startTask(f.auth->restoreSession());
        // Waiting for both requests makes sure the profile read is in flight before signing out.
        QVERIFY(f.server.waitForRequests(2));
        QVERIFY(f.auth->isAuthenticated());
        f.server.enqueue(ScriptedResponse::json(204, {}));
        QVERIFY(runToEnd(f.auth->signOut()).succeeded());
        // Releases the held profile answer after the sign-out.
        QVERIFY(f.server.answerWithheld(ScriptedResponse::json(200, profileRow(u"Ada"_s))));
        QVERIFY(spinUntil([&] { return restore->done; }));
        QVERIFY(!f.auth->isAuthenticated());
        // The late row is dropped: there is no profile, and the name is not taken from the
        // metadata either.
        QCOMPARE(f.auth->cachedProfile(), std::nullopt);
        QCOMPARE(f.auth->displayName(), std::nullopt);
        QCOMPARE(f.auth->nativeLanguage(), std::nullopt);
        QVERIFY(!f.auth->isLoading());
    }

    // Only the 403 is queued. The failed PATCH leaves the profile values read at sign-in in place.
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

// A link brings a session only while a sign-in started here waits for it, and never in place of the
// signed-in account; whatever a link says about its expiry, "expires_in" bounds it.
class AuthLinkTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void hostileLinksChangeNothing_data() {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QString>("link");
        // A fragment carrying tokens, appended to several links below.
        const QString tokens = u"#access_token=attacker-access&refresh_token=attacker-refresh&expires_in=3600&token_type=bearer"_s;
        const QString waits = u"a provider sign-in waits"_s;
        QTest::newRow("web page with a code") << waits << u"https://evil.example/?code=abc"_s;
        QTest::newRow("web page with tokens") << waits << u"https://evil.example/"_s + tokens;
        QTest::newRow("file with a code") << waits << u"file:///tmp/x?code=abc"_s;
        // Only the exact callback host counts. Another host, or the callback host with a port, is
        // ignored even while a sign-in waits.
        QTest::newRow("another host") << waits << u"pelio://other-host?code=abc"_s;
        QTest::newRow("callback host with a port") << waits << u"pelio://auth-callback:8080?code=abc"_s;
        QTest::newRow("tokens while nothing waits") << u"nothing waits"_s << u"pelio://auth-callback"_s + tokens;
        QTest::newRow("code while nothing waits") << u"nothing waits"_s << u"pelio://auth-callback?code=abc"_s;
        QTest::newRow("tokens while signed in") << u"signed in"_s << u"pelio://auth-callback"_s + tokens;
        QTest::newRow("code while signed in") << u"signed in"_s << u"pelio://auth-callback?code=abc"_s;
        // Tokens in a link are refused once the sign-in they would answer started a day ago.
        QTest::newRow("tokens a day after the sign-in started")
            << u"a sign-in started a day ago"_s << u"pelio://auth-callback"_s + tokens;
    }
    void hostileLinksChangeNothing() {
        QFETCH(QString, situation);
        QFETCH(QString, link);
        Fixture f;
        std::shared_ptr<TaskOutcome<void>> signIn;
        if (situation == u"signed in"_s) {
            f.signIn();
        } else if (situation == u"a provider sign-in waits"_s) {
            signIn = f.startProviderSignIn();
        } else if (situation == u"a sign-in started a day ago"_s) {
            // The task is not kept; 24 hours on the clock is far past its 300-second wait.
            f.startProviderSignIn();
            f.clock.advance(std::chrono::hours(24));
        }
        // A snapshot of the state before the link: requests sent, signed-in flag and stored
        // session.
        const bool wasSignedIn = f.auth->isAuthenticated();
        const auto stored = f.storedSession();
        const int requests = f.server.requestCount();

        // Captures the log only around handling the link.
        TestLog log;
        runToEnd(f.auth->handleCallback(QUrl(link)));
        drainEvents();
        QCOMPARE(f.server.requestCount(), requests);
        QCOMPARE(f.auth->isAuthenticated(), wasSignedIn);
        QCOMPARE(f.storedSession(), stored);
        QCOMPARE(log.lines().size(), 1);
        QVERIFY(log.lines().first().startsWith(u"[AuthManager] Ignored a sign-in link: "_s));
        // The logged line carries none of the token values from the link.
        QVERIFY(!log.lines().first().contains(u"attacker"_s));
        // A sign-in that was waiting still waits. Advancing 300 seconds lets it time out, so its
        // task ends before the fixture does.
        if (signIn) {
            // The sign-in still waits for its own link.
            QVERIFY(!signIn->done);
            QVERIFY(f.auth->isLoading());
            f.clock.advance(300s);
            QVERIFY(spinUntil([&] { return signIn->done; }));
        }
    }

    void tokensInALinkWhileASignInWaits_data() {
        QTest::addColumn<QString>("expiresAt");
        QTest::addColumn<qint64>("expiresIn");
        // The link's expires_at can only shorten the expiry. When it is absent, huge or not a
        // whole number, expires_in's 3600 holds; the row with an earlier value expects 60.
        QTest::newRow("none") << QString() << qint64(3600);
        QTest::newRow("far beyond expires_in") << u"&expires_at=99999999999"_s << qint64(3600);
        QTest::newRow("not a whole number") << u"&expires_at=1e300"_s << qint64(3600);
        QTest::newRow("sooner than expires_in") << u"&expires_at=1767258060"_s << qint64(60);
    }
    void tokensInALinkWhileASignInWaits() {
        QFETCH(QString, expiresAt);
        QFETCH(qint64, expiresIn);
        Fixture f;
        auto signIn = f.startProviderSignIn();
        // Tokens in a link are checked with a user request before they are taken. One answer
        // serves GET /auth/v1/user and one serves the profile read; no token request is made.
        f.server.enqueue(ScriptedResponse::json(200, json(userJson())));
        f.server.enqueue(ScriptedResponse::json(200, profileRow(u"Ada"_s)));
        runToEnd(f.auth->handleCallback(QUrl(
            u"pelio://auth-callback#access_token=link-access&refresh_token=link-refresh&expires_in=3600&token_type=bearer"_s +
            expiresAt)));
        QVERIFY(spinUntil([&] { return signIn->done; }));
        QVERIFY(signIn->succeeded());
        QVERIFY(f.auth->isAuthenticated());
        QCOMPARE(f.paths(), (QList<QString>{u"GET /auth/v1/user"_s, u"GET /rest/v1/profiles"_s}));
        QCOMPARE(f.server.requests()[0].header("Authorization"), QByteArray("Bearer link-access"));
        // The stored expiry is the clock's current second plus the row's expected seconds.
        QCOMPARE(f.storedSession()->value(u"expires_at"_s).toDouble(), double(f.now() + expiresIn));
        // The pending sign-in entry is removed once a link has used it.
        QCOMPARE(f.pendingSignIn(), std::nullopt);
    }

    // Sign-ins start only while nobody is signed in: their link could not be taken otherwise.
    void signInStartsAreRefusedWhileSignedIn() {
        Fixture f;
        f.signIn();
        const int requests = f.server.requestCount();
        // While signed in, both kinds of sign-in start are refused with the same message. No
        // browser is opened, no request is sent and no pending entry is stored.
        QCOMPARE(runToEnd(f.auth->signInWithOAuth(SignInProvider::google, {})).otherError,
                 u"Already signed in: sign out first"_s);
        QCOMPARE(runToEnd(f.auth->sendMagicLink(u"mallory@example.com"_s)).otherError,
                 u"Already signed in: sign out first"_s);
        QVERIFY(f.browser.opened.isEmpty());
        QCOMPARE(f.server.requestCount(), requests);
        QVERIFY(!f.auth->isLoading());
        QCOMPARE(f.pendingSignIn(), std::nullopt);
    }

    // The user signed out while a link's code was exchanged: that session is not taken, and ended on the
    // service.
    void aSessionArrivingAfterSignOutIsNotTaken() {
        Fixture f;
        auto signIn = f.startProviderSignIn();
        // The code exchange gets no answer yet.
        f.server.enqueue(ScriptedResponse::noAnswer());
        auto handled = startTask(f.auth->handleCallback(QUrl(u"pelio://auth-callback?code=c"_s)));
        // Waiting for the request makes sure the exchange is in flight before the sign-out.
        QVERIFY(f.server.waitForRequests(1));
        QVERIFY(runToEnd(f.auth->signOut()).succeeded());
        // Queued after the sign-out and before the late answer, ready for the revoke the manager
        // sends when the late tokens arrive.
        f.server.enqueue(ScriptedResponse::json(204, {}));
        // Releases the exchange's answer carrying tokens.
        QVERIFY(f.server.answerWithheld(ScriptedResponse::json(200, tokenAnswer(u"late-access"_s, u"late-refresh"_s))));
        QVERIFY(spinUntil([&] { return handled->done; }));
        QVERIFY(!f.auth->isAuthenticated());
        QCOMPARE(f.storedSession(), std::nullopt);
        const auto revoke = f.lastRequest("POST", u"/auth/v1/logout"_s);
        QVERIFY(revoke);
        QCOMPARE(revoke->header("Authorization"), QByteArray("Bearer late-access"));
        // Scope local here, unlike the global logout sent for a refused refresh.
        QCOMPARE(QUrlQuery(revoke->query).queryItemValue(u"scope"_s), u"local"_s);
        // The provider sign-in is still waiting; its 300 seconds run out so the task ends.
        f.clock.advance(300s);
        QVERIFY(spinUntil([&] { return signIn->done; }));
    }
};
PELIO_TEST(AuthLinkTests)

// One sign-in waits at a time; its proof key serves one exchange.
class PendingSignInTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void aSecondProviderSignInEndsTheFirst() {
        Fixture f;
        auto first = f.startProviderSignIn(SignInProvider::google);
        // Starting a second provider sign-in cancels the first. The second keeps waiting, and its
        // own verifier serves the exchange, matching the challenge in the second URL opened.
        auto second = f.startProviderSignIn(SignInProvider::apple);
        QVERIFY(spinUntil([&] { return first->done; }));
        QVERIFY(first->cancelled);
        QVERIFY(!second->done);
        QVERIFY(f.auth->isLoading());

        f.server.enqueue(ScriptedResponse::json(200, tokenAnswer(u"access"_s, u"refresh"_s)));
        f.server.enqueue(ScriptedResponse::json(200, profileRow(u"Ada"_s)));
        runToEnd(f.auth->handleCallback(QUrl(u"pelio://auth-callback?code=from-apple"_s)));
        QVERIFY(spinUntil([&] { return second->done; }));
        QVERIFY(second->succeeded());
        QVERIFY(!f.auth->isLoading());
        const QJsonObject exchange = QJsonDocument::fromJson(f.server.requests()[0].body).object();
        QCOMPARE(HostedAuthClient::codeChallenge(exchange.value(u"code_verifier"_s).toString()),
                 QUrlQuery(f.browser.opened[1]).queryItemValue(u"code_challenge"_s));
    }

    void anEmailLinkTakesThePlaceOfAWaitingProviderSignIn() {
        Fixture f;
        // The view model watches the same manager, to show that a provider sign-in replaced by an
        // e-mail link produces no error message.
        SignInViewModel view(*f.auth, [] {});
        auto provider = f.startProviderSignIn();
        f.server.enqueue(ScriptedResponse::json(200, "{}"));
        // Sending the mail cancels the waiting provider sign-in. Loading ends, since nothing waits
        // now.
        QVERIFY(runToEnd(f.auth->sendMagicLink(u"ada@example.com"_s)).succeeded());
        QVERIFY(spinUntil([&] { return provider->done; }));
        QVERIFY(provider->cancelled);
        QVERIFY(!f.auth->isLoading());
        QCOMPARE(view.errorMessage(), std::nullopt);

        f.server.enqueue(ScriptedResponse::json(200, tokenAnswer(u"access"_s, u"refresh"_s)));
        f.server.enqueue(ScriptedResponse::json(200, profileRow(u"Ada"_s)));
        runToEnd(f.auth->handleCallback(QUrl(u"pelio://auth-callback?code=from-mail"_s)));
        QVERIFY(f.auth->isAuthenticated());
        // requests()[0] is the otp call and [1] the exchange. The verifier belongs to the e-mail
        // sign-in, not to the provider one.
        const QJsonObject otp = QJsonDocument::fromJson(f.server.requests()[0].body).object();
        const QJsonObject exchange = QJsonDocument::fromJson(f.server.requests()[1].body).object();
        QCOMPARE(HostedAuthClient::codeChallenge(exchange.value(u"code_verifier"_s).toString()),
                 otp.value(u"code_challenge"_s).toString());
    }

    // The proof key is spent once the service answered the exchange, even with a refusal; when no answer
    // came, the same link can be opened again.
    void theProofKeyEndsWithTheServicesAnswer_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        // kept says whether the proof key survives. The refusals with 403, 400 and 404 spend it; a
        // 503 or no answer keeps it.
        QTest::addColumn<bool>("kept");
        QTest::newRow("wrong verifier") << 403 << QByteArray(R"({"code":403,"error_code":"bad_code_verifier","msg":"code challenge does not match previously saved code verifier"})") << false;
        QTest::newRow("expired") << 400 << QByteArray(R"({"code":400,"error_code":"flow_state_expired","msg":"Flow state has expired"})") << false;
        QTest::newRow("unknown code") << 404 << QByteArray(R"({"code":404,"error_code":"flow_state_not_found","msg":"invalid flow state, no valid flow state found"})") << false;
        QTest::newRow("server error") << 503 << QByteArray(R"({"message":"upstream down"})") << true;
        QTest::newRow("no answer") << 0 << QByteArray() << true;
    }
    void theProofKeyEndsWithTheServicesAnswer() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, kept);
        Fixture f;
        auto signIn = f.startProviderSignIn();
        // Status 0 cuts both the request and the network stack's retry, so no answer ever arrives.
        if (status == 0) {
            f.server.enqueue(ScriptedResponse::disconnect());
            f.server.enqueue(ScriptedResponse::disconnect());
        } else {
            f.server.enqueue(ScriptedResponse::json(status, body));
        }
        runToEnd(f.auth->handleCallback(QUrl(u"pelio://auth-callback?code=c"_s)));
        QVERIFY(spinUntil([&] { return signIn->done; }));
        // Every row fails the sign-in with some message.
        QVERIFY(!signIn->otherError.isEmpty());
        QVERIFY(!f.auth->isLoading());
        QCOMPARE(f.pendingSignIn().has_value(), kept);

        // The same link again.
        const int requests = f.server.requestCount();
        f.server.enqueue(ScriptedResponse::json(200, tokenAnswer(u"access"_s, u"refresh"_s)));
        f.server.enqueue(ScriptedResponse::json(200, profileRow(u"Ada"_s)));
        runToEnd(f.auth->handleCallback(QUrl(u"pelio://auth-callback?code=c"_s)));
        QCOMPARE(f.auth->isAuthenticated(), kept);
        QCOMPARE(f.server.requestCount() > requests, kept);
    }

    // An e-mail link may be opened after the program was restarted.
    void anEmailLinkStillSignsInAfterARestart() {
        Fixture f;
        f.server.enqueue(ScriptedResponse::json(200, "{}"));
        // The pending e-mail sign-in is stored before the restart.
        QVERIFY(runToEnd(f.auth->sendMagicLink(u"ada@example.com"_s)).succeeded());
        f.restart();
        runToEnd(f.auth->restoreSession());
        QVERIFY(!f.auth->isAuthenticated());
        // With no session stored, the restore sends nothing, so the count stays at the single otp
        // request.
        QCOMPARE(f.server.requestCount(), 1);

        f.server.enqueue(ScriptedResponse::json(200, tokenAnswer(u"access"_s, u"refresh"_s)));
        f.server.enqueue(ScriptedResponse::json(200, profileRow(u"Ada"_s)));
        runToEnd(f.auth->handleCallback(QUrl(u"pelio://auth-callback?code=from-mail"_s)));
        QVERIFY(f.auth->isAuthenticated());
        // The pending entry the restarted manager found is used up by the link.
        QCOMPARE(f.pendingSignIn(), std::nullopt);
    }
};
PELIO_TEST(PendingSignInTests)

class SignInViewModelTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void emailIsSentTrimmedAndConfirmed() {
        Fixture f;
        int signedIn = 0;
        SignInViewModel view(*f.auth, [&] { ++signedIn; });
        QCOMPARE(view.sendButtonTitle(), u"Send Sign-In Link"_s);
        f.server.enqueue(ScriptedResponse::json(200, "{}"));
        // Leading and trailing spaces and the newline are trimmed before sending.
        view.setEmail(u"  ada@example.com \n"_s);
        view.sendMagicLink();
        QVERIFY(spinUntil([&] { return view.magicLinkSent(); }));
        QCOMPARE(QJsonDocument::fromJson(f.server.requests()[0].body).object().value(u"email"_s).toString(),
                 u"ada@example.com"_s);
        // After a send, the view shows the localized confirmation and offers to resend.
        QCOMPARE(view.statusMessage(), localized(u"auth.magicLinkSent"_s));
        QCOMPARE(view.sendButtonTitle(), u"Resend Sign-In Link"_s);
        QCOMPARE(view.errorMessage(), std::nullopt);
        // Sending a link does not count as signing in.
        QCOMPARE(signedIn, 0);
    }

    void failedSendShowsTheServicesWords() {
        Fixture f;
        SignInViewModel view(*f.auth, [] {});
        // The error the view shows is the body's msg, taken word for word.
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
        // The Google button adds prompt=select_account; the Apple button adds no prompt.
        view.continueWithGoogle();
        QVERIFY(spinUntil([&] { return !f.browser.opened.isEmpty(); }));
        QCOMPARE(QUrlQuery(f.browser.opened[0]).queryItemValue(u"prompt"_s), u"select_account"_s);
        f.clock.advance(300s);
        QVERIFY(spinUntil([&] { return !f.auth->isLoading(); }));
        // Lets the view react to the ended wait before its error is checked.
        drainEvents();
        QCOMPARE(view.errorMessage(), std::nullopt); // a wait that ran out shows nothing

        view.continueWithApple();
        QVERIFY(spinUntil([&] { return f.browser.opened.size() == 2; }));
        QVERIFY(!QUrlQuery(f.browser.opened[1]).hasQueryItem(u"prompt"_s));
        // A link with only an error description still fails the waiting sign-in, and the view
        // shows that description.
        runToEnd(f.auth->handleCallback(QUrl(u"pelio://auth-callback?error_description=Access+denied"_s)));
        QVERIFY(spinUntil([&] { return view.errorMessage().has_value(); }));
        QCOMPARE(view.errorMessage(), u"Access denied"_s);
    }

    void signedInIsReportedOnce() {
        Fixture f;
        int signedIn = 0;
        SignInViewModel view(*f.auth, [&] { ++signedIn; });
        // Appearing while signed out does not call the signed-in callback.
        view.appeared();
        QCOMPARE(signedIn, 0);
        f.storeSession(u"access"_s, u"refresh"_s, 600);
        f.server.enqueue(ScriptedResponse::json(200, tokenAnswer(u"access-2"_s, u"refresh-2"_s)));
        f.server.enqueue(ScriptedResponse::json(200, profileRow(u"Ada"_s)));
        // The restore is started rather than run to its end, so the callback count is checked only
        // after the task is done.
        auto restore = startTask(f.auth->restoreSession());
        QVERIFY(spinUntil([&] { return restore->done; }));
        QCOMPARE(signedIn, 1); // not while loading: once loading ended
        // Appearing again and refreshing while signed in does not call the callback a second time.
        view.appeared();
        f.server.enqueue(ScriptedResponse::json(200, tokenAnswer(u"access-3"_s, u"refresh-3"_s)));
        runToEnd(f.auth->refreshAccessToken());
        QCOMPARE(signedIn, 1);
    }
};
PELIO_TEST(SignInViewModelTests)

#include "tst_AuthManager.moc"
