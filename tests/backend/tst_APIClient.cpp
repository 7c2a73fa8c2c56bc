/*
 * Tests APIClient against a LoopbackHttpServer that serves queued ScriptedResponses and records
 * each request it receives. Each exchange is built in two awaited steps: makeRequest checks
 * configuration and sign-in and fills in the common headers, then sendJSON or sendDecodable sends
 * the request and turns the reply into a value or a PelioError. FakeAccessTokenSource hands out
 * the bearer token, gives the next one on refresh and counts refreshCalls. The outcome of runToEnd
 * or startTask holds the value, the error or the cancellation, so each test can check both the
 * result and the traffic the server saw.
 */
#include "FakeAccessTokenSource.h"
#include "LoopbackBackend.h"
#include "TaskOutcome.h"
#include "TestRegistry.h"

#include "app/RealtimeSessionResponse.h"
#include "backend/APIClient.h"
#include "platform/PlatformIdentity.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTest>

using namespace pelio;
using namespace pelio::test;
using namespace Qt::StringLiterals;

// Registers the enum with Qt's meta-type system, so that its values can be held in a QVariant.
Q_DECLARE_METATYPE(pelio::PelioError::Case)

namespace {

// Wraps the given keys, such as PelioAPIScheme and PelioAPIBaseURL, in an InfoDictionary so that
// each test controls exactly the configuration the client reads.
AppConfiguration configurationFor(const QJsonObject& values) { return AppConfiguration(InfoDictionary(values)); }

// makeRequest + sendJSON, as the text-processing service does it.
QCoro::Task<QJsonObject> postJSON(APIClient& api, QByteArray body, bool requiresAuth = true,
                                  core::CancellationToken token = {}) {
    // The same token goes to both steps, so a cancellation stops the exchange wherever it is;
    // aCallerCancelledBeforehandSendsNothing shows that an already cancelled token ends it before
    // anything reaches the server.
    APIRequest request = co_await api.makeRequest(u"/api/text/process"_s, "POST", requiresAuth, token);
    // Set after makeRequest has added its own headers, which is why Content-Type is last in the
    // order checked by headersGoOutInTheirOrder.
    request.setHeader("Content-Type", "application/json");
    request.body = body;
    co_return co_await api.sendJSON(std::move(request), token);
}

// A port on which nothing listens.
quint16 closedPort() {
    // Port 0 lets the system pick a free port; once the probe closes, a connection to that port is
    // refused, which gives the network error case.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

} // namespace

// What every request carries, and that nothing is answered locally.
class APIClientRequestTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void headersGoOutInTheirOrder() {
        LoopbackHttpServer server;
        server.enqueue(ScriptedResponse::json(200, R"({"ok":true})"));
        FakeAccessTokenSource tokens(u"abc"_s);
        APIClient api(&tokens, loopbackBackendConfiguration(server));

        // The body is sent exactly as given, and the check further down compares the server's copy
        // byte for byte.
        const auto outcome = runToEnd(postJSON(api, R"({"task":"polish"})"));
        QVERIFY(outcome.succeeded());
        QCOMPARE(outcome.value->value(u"ok"_s), QJsonValue(true));

        QCOMPARE(server.requestCount(), 1);
        const RecordedRequest& request = server.requests().first();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path, u"/api/text/process"_s);
        QCOMPARE(request.body, QByteArray(R"({"task":"polish"})"));
        QCOMPARE(request.header("Cache-Control"), QByteArray("no-cache"));
        QCOMPARE(request.header("Pragma"), QByteArray("no-cache"));
        QCOMPARE(request.header("Authorization"), QByteArray("Bearer abc"));
        QCOMPARE(request.header("X-Client-Version"), QByteArray("1.4.2"));
        // The first check ties the header to the platform identity constant, and the second pins
        // that constant to its value on this platform.
        QCOMPARE(request.header("X-Client-Platform"), platform::clientPlatformName.toUtf8());
        QCOMPARE(request.header("X-Client-Platform"), QByteArray("Linux"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));

        // Ours keep their relative order among whatever the network stack adds.
        QList<QByteArray> ours;
        // headerNames is in arrival order; the filter keeps only the client's own headers, so any
        // that the network stack adds cannot break the comparison.
        for (const QByteArray& name : request.headerNames()) {
            if (QList<QByteArray>{"Cache-Control", "Pragma", "Authorization", "X-Client-Version", "X-Client-Platform",
                                  "Content-Type"}
                    .contains(name))
                ours.append(name);
        }
        QCOMPARE(ours, (QList<QByteArray>{"Cache-Control", "Pragma", "Authorization", "X-Client-Version",
                                          "X-Client-Platform", "Content-Type"}));
    }

    // The two replies differ in n, so if the first one were cached and reused, the second call
    // would return 1 again.
    void identicalRequestsBothReachTheServer() {
        LoopbackHttpServer server;
        // Headers that would let an HTTP cache keep and reuse the answer.
        ScriptedResponse cacheable = ScriptedResponse::json(200, R"({"n":1})");
        // withHeader is called without assigning its result, so it changes cacheable in place.
        cacheable.withHeader("Cache-Control", "public, max-age=3600").withHeader("ETag", "\"v1\"");
        server.enqueue(cacheable);
        // The copy keeps both cache headers; only the body differs.
        ScriptedResponse second = cacheable;
        second.body = R"({"n":2})";
        server.enqueue(second);
        FakeAccessTokenSource tokens;
        APIClient api(&tokens, loopbackBackendConfiguration(server));

        const auto first = runToEnd(postJSON(api, "{}"));
        const auto again = runToEnd(postJSON(api, "{}"));
        QCOMPARE(first.value->value(u"n"_s), QJsonValue(1));
        QCOMPARE(again.value->value(u"n"_s), QJsonValue(2));
        QCOMPARE(server.requestCount(), 2);
        // The client must not turn the second call into a conditional request based on the earlier
        // ETag.
        QVERIFY(!server.requests().at(1).hasHeader("If-None-Match"));
    }

    void getIsSentLikeAnyMethod() {
        LoopbackHttpServer server;
        server.enqueue(ScriptedResponse::json(200, "{}"));
        FakeAccessTokenSource tokens;
        APIClient api(&tokens, loopbackBackendConfiguration(server));
        auto get = [&]() -> QCoro::Task<QJsonObject> {
            // The query is part of the path here; the server records it separately, so the path
            // and the query are checked on their own.
            APIRequest request = co_await api.makeRequest(u"/api/anything?x=1"_s, "GET", true);
            co_return co_await api.sendJSON(std::move(request));
        };
        QVERIFY(runToEnd(get()).succeeded());
        QCOMPARE(server.requests().first().method, QByteArray("GET"));
        QCOMPARE(server.requests().first().query, u"x=1"_s);
    }

    void missingVersionIsSentAsZeros() {
        LoopbackHttpServer server;
        server.enqueue(ScriptedResponse::json(200, "{}"));
        FakeAccessTokenSource tokens;
        // A nullopt version makes the client send the placeholder 0.0.0 instead of leaving the
        // header out.
        APIClient api(&tokens, loopbackBackendConfiguration(server, std::nullopt));
        QVERIFY(runToEnd(postJSON(api, "{}")).succeeded());
        QCOMPARE(server.requests().first().header("X-Client-Version"), QByteArray("0.0.0"));
    }

    void withoutAuthANoTokenRequestGoesOutBare() {
        LoopbackHttpServer server;
        server.enqueue(ScriptedResponse::json(200, "{}"));
        // No token is available, but requiresAuth is false, so the request goes out without
        // Authorization instead of failing with Not authenticated as the signed out row does.
        FakeAccessTokenSource tokens(std::nullopt);
        APIClient api(&tokens, loopbackBackendConfiguration(server));
        QVERIFY(runToEnd(postJSON(api, "{}", false)).succeeded());
        QVERIFY(!server.requests().first().hasHeader("Authorization"));
    }

    // The server answers 401 and then 200, and the token source gives old and then new, so one
    // refresh and one retry are expected.
    void aRefreshedTokenReplacesTheHeaderInPlace() {
        LoopbackHttpServer server;
        server.enqueue(ScriptedResponse::json(401, R"({"error":"jwt expired"})"));
        server.enqueue(ScriptedResponse::json(200, R"({"text":"ok"})"));
        FakeAccessTokenSource tokens(u"old"_s, u"new"_s);
        APIClient api(&tokens, loopbackBackendConfiguration(server));

        const auto outcome = runToEnd(postJSON(api, R"({"a":1})"));
        QVERIFY(outcome.succeeded());
        QCOMPARE(tokens.refreshCalls, 1);
        QCOMPARE(server.requestCount(), 2);
        const RecordedRequest& repeat = server.requests().at(1);
        QCOMPARE(repeat.header("Authorization"), QByteArray("Bearer new"));
        QCOMPARE(repeat.body, QByteArray(R"({"a":1})"));
        const QList<QByteArray> names = repeat.headerNames();
        // The new token replaces the header at its old place and is not appended after the others.
        QVERIFY(names.indexOf("Authorization") < names.indexOf("X-Client-Version"));
    }

    void decodesADeclaredRecord() {
        LoopbackHttpServer server;
        // (Built as objects: the meta-object compiler reads "//" inside a raw string as a comment.)
        QJsonObject session{{u"url"_s, u"wss://relay/ws/omni?token=t&t=1"_s},
                            {u"expiresAt"_s, 1767261600},
                            {u"provider"_s, u"qwen"_s},
                            {u"model"_s, QJsonValue::Null}};
        // The first reply is complete, and its null model decodes to nullopt.
        server.enqueue(ScriptedResponse::json(200, QJsonDocument(session).toJson()));
        // The second reply lacks expiresAt, which decoding requires, so the second fetch fails.
        session.remove(u"expiresAt"_s);
        server.enqueue(ScriptedResponse::json(200, QJsonDocument(session).toJson()));
        FakeAccessTokenSource tokens;
        APIClient api(&tokens, loopbackBackendConfiguration(server));
        auto fetch = [&]() -> QCoro::Task<RealtimeSessionResponse> {
            APIRequest request = co_await api.makeRequest(u"/api/realtime/session"_s, "POST", true);
            co_return co_await api.sendDecodable<RealtimeSessionResponse>(std::move(request));
        };
        const auto decoded = runToEnd(fetch());
        QVERIFY(decoded.succeeded());
        QCOMPARE(decoded.value->expiresAt, 1767261600);
        QCOMPARE(decoded.value->model, std::nullopt);

        const auto missingExpiry = runToEnd(fetch());
        QVERIFY(missingExpiry.error);
        // A missing required member is reported as an apiError with the same message as a body
        // that is not a JSON object.
        QCOMPARE(*missingExpiry.error, PelioError::apiError(u"Unexpected response format"_s));
    }
};

// Every way an exchange can fail, and the error it becomes.
class APIClientFailureTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Each row gives the queued statuses and bodies, whether a refresh yields a new token, the
    // expected number of requests and refreshes, and the apiError message; for example, 401 with a
    // failed refresh gives one request, one refresh and the sign-in message.
    void statusHandling_data() {
        QTest::addColumn<QList<int>>("statuses");
        QTest::addColumn<QList<QByteArray>>("bodies");
        QTest::addColumn<bool>("refreshSucceeds");
        QTest::addColumn<int>("expectedExchanges");
        QTest::addColumn<int>("expectedRefreshes");
        QTest::addColumn<QString>("message");

        // The retry after the refresh fails too, and its error member, not the first reply's,
        // becomes the message.
        QTest::newRow("401, refresh, second 401 with an error member")
            << QList<int>{401, 401} << QList<QByteArray>{R"({"error":"first"})", R"({"error":"token revoked"})"}
            << true << 2 << 1 << u"token revoked"_s;
        QTest::newRow("401 and the refresh fails")
            << QList<int>{401} << QList<QByteArray>{R"({"error":"expired"})"} << false << 1 << 1
            << u"Authentication expired — please sign in again"_s;
        // Only 200 counts as success; 204 with an empty body gives the generic prefix followed by
        // nothing.
        QTest::newRow("204 is not a success") << QList<int>{204} << QList<QByteArray>{""} << true << 1 << 0
                                             << u"Server error (204): "_s;
        QTest::newRow("201 is not a success either")
            << QList<int>{201} << QList<QByteArray>{R"({"text":"x"})"} << true << 1 << 0
            << u"Server error (201): {\"text\":\"x\"}"_s;
        QTest::newRow("502 with HTML")
            << QList<int>{502} << QList<QByteArray>{"<html><body>Bad Gateway</body></html>"} << true << 1 << 0
            << u"Server error (502): <html><body>Bad Gateway</body></html>"_s;
        QTest::newRow("error code passed on verbatim")
            << QList<int>{413} << QList<QByteArray>{R"({"error":"selected_text_too_long"})"} << true << 1 << 0
            << u"selected_text_too_long"_s;
        // An error member that is not a string is ignored, and the raw body follows the generic
        // prefix.
        QTest::newRow("error member not a string")
            << QList<int>{400} << QList<QByteArray>{R"({"error":42})"} << true << 1 << 0
            << u"Server error (400): {\"error\":42}"_s;
        // A body that is not valid UTF-8 leaves nothing after the prefix.
        QTest::newRow("body not UTF-8") << QList<int>{500} << QList<QByteArray>{QByteArray("\xff\xfe\x41", 3)} << true
                                       << 1 << 0 << u"Server error (500): "_s;
        // A 200 reply still fails when its body is not a JSON object.
        QTest::newRow("200 with a JSON array")
            << QList<int>{200} << QList<QByteArray>{R"([{"text":"x"}])"} << true << 1 << 0
            << u"Unexpected response format"_s;
        QTest::newRow("200 that is not JSON") << QList<int>{200} << QList<QByteArray>{"text"} << true << 1 << 0
                                             << u"Unexpected response format"_s;
    }
    void statusHandling() {
        QFETCH(QList<int>, statuses);
        QFETCH(QList<QByteArray>, bodies);
        QFETCH(bool, refreshSucceeds);
        QFETCH(int, expectedExchanges);
        QFETCH(int, expectedRefreshes);
        QFETCH(QString, message);

        LoopbackHttpServer server;
        for (qsizetype i = 0; i < statuses.size(); ++i)
            server.enqueue(ScriptedResponse::text(statuses[i], bodies[i], "text/html"));
        // A failed refresh is modelled as the token source returning nullopt instead of t2.
        FakeAccessTokenSource tokens(u"t1"_s, refreshSucceeds ? std::optional<QString>(u"t2"_s) : std::nullopt);
        APIClient api(&tokens, loopbackBackendConfiguration(server));

        const auto outcome = runToEnd(postJSON(api, "{}"));
        QVERIFY(outcome.done);
        QVERIFY(outcome.error);
        QCOMPARE(*outcome.error, PelioError::apiError(message));
        QCOMPARE(server.requestCount(), expectedExchanges);
        QCOMPARE(tokens.refreshCalls, expectedRefreshes);
    }

    // Each of these fails inside makeRequest, so no server is involved and the error is
    // configMissing rather than apiError.
    void failsBeforeAnyTraffic_data() {
        QTest::addColumn<QJsonObject>("info");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("message");

        const QJsonObject complete{{u"PelioAPIScheme"_s, u"http"_s}, {u"PelioAPIBaseURL"_s, u"127.0.0.1:9"_s}};
        QTest::newRow("signed out") << complete << false << u"/api/text/process"_s << u"Not authenticated"_s;
        QTest::newRow("base URL without its scheme")
            << QJsonObject{{u"PelioAPIBaseURL"_s, u"api.example.com"_s}} << true << u"/api/text/process"_s
            << u"API base URL not configured"_s;
        QTest::newRow("empty scheme")
            << QJsonObject{{u"PelioAPIScheme"_s, u""_s}, {u"PelioAPIBaseURL"_s, u"api.example.com"_s}} << true
            << u"/api/text/process"_s << u"API base URL not configured"_s;
        // The message shows the URL as it was put together: scheme, "://", base URL and path.
        QTest::newRow("not a URL") << complete << true << u"/api/text process%zz"_s
                                   << u"Invalid API URL: http://127.0.0.1:9/api/text process%zz"_s;
    }
    void failsBeforeAnyTraffic() {
        QFETCH(QJsonObject, info);
        QFETCH(bool, signedIn);
        QFETCH(QString, path);
        QFETCH(QString, message);

        FakeAccessTokenSource tokens(signedIn ? std::optional<QString>(u"t"_s) : std::nullopt);
        APIClient api(&tokens, configurationFor(info));
        const auto outcome = runToEnd(api.makeRequest(path, "POST", true));
        QVERIFY(outcome.error);
        QCOMPARE(*outcome.error, PelioError::configMissing(message));
    }

    void unreachableServerIsANetworkError() {
        FakeAccessTokenSource tokens;
        APIClient api(&tokens, configurationFor(QJsonObject{
                                   {u"PelioAPIScheme"_s, u"http"_s},
                                   {u"PelioAPIBaseURL"_s, QString(u"127.0.0.1:"_s + QString::number(closedPort()))}}));
        const auto outcome = runToEnd(postJSON(api, "{}"));
        QVERIFY(outcome.error);
        QCOMPARE(outcome.error->kind(), PelioError::Case::networkError);
        QVERIFY2(outcome.error->message()->startsWith(u"Network error: "_s), qPrintable(*outcome.error->message()));
        QVERIFY(outcome.error->message()->size() > u"Network error: "_s.size());
    }

    void connectionDroppedWithoutAnswerIsANetworkError() {
        LoopbackHttpServer server;
        // The handler takes over from the queue and closes each connection without sending an
        // answer.
        server.setHandler([](const RecordedRequest&) { return ScriptedResponse::disconnect(); });
        FakeAccessTokenSource tokens;
        APIClient api(&tokens, loopbackBackendConfiguration(server));
        const auto outcome = runToEnd(postJSON(api, "{}"));
        QVERIFY(outcome.error);
        QCOMPARE(outcome.error->kind(), PelioError::Case::networkError);
    }

    void cancellingTheCallerAbortsTheExchange() {
        LoopbackHttpServer server;
        // The server keeps the request open without answering, so the exchange is still in flight
        // when the cancellation comes.
        server.enqueue(ScriptedResponse::noAnswer());
        FakeAccessTokenSource tokens;
        APIClient api(&tokens, loopbackBackendConfiguration(server));
        core::CancellationSource cancel;

        auto outcome = startTask(postJSON(api, "{}", true, cancel.token()));
        // Waiting for the request to arrive makes sure that the cancellation hits the send and not
        // makeRequest.
        QVERIFY(server.waitForRequests(1));
        QVERIFY(!outcome->done);
        cancel.cancel();
        QVERIFY(spinUntil([&] { return outcome->done; }));
        // Cancellation is reported as cancelled, not as an error.
        QVERIFY(outcome->cancelled);
        QVERIFY(!outcome->error);
        // The server sees the connection dropped, which shows the client aborted the request
        // instead of just ignoring the reply.
        QVERIFY(spinUntil([&] { return server.abandonedRequests() == 1; }));
    }

    void aCallerCancelledBeforehandSendsNothing() {
        LoopbackHttpServer server;
        FakeAccessTokenSource tokens;
        APIClient api(&tokens, loopbackBackendConfiguration(server));
        core::CancellationSource cancel;
        cancel.cancel();
        // The token is cancelled before the call, so the server receives nothing.
        const auto outcome = runToEnd(postJSON(api, "{}", true, cancel.token()));
        QVERIFY(outcome.cancelled);
        QCOMPARE(server.requestCount(), 0);
    }
};

PELIO_TEST(APIClientRequestTests)
PELIO_TEST(APIClientFailureTests)

#include "tst_APIClient.moc"
