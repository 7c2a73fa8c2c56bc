/*
 * Exercises the realtime session path for the voice clients in three groups of tests. The first
 * checks how the backend's JSON answer is decoded. The second checks the validation that runs just
 * before a WebSocket opens, plus the token tail shown in diagnostics. The third checks the
 * per-client session cache and the fetch behind it, using a loopback HTTP server and a manual
 * clock. In the cache tests, callers that arrive while a fetch is pending join that fetch. They
 * also check that a cached session is reused while more than 15 seconds remain, that failures are
 * not remembered, and that cancellation and destruction behave correctly.
 */
#include "FakeAccessTokenSource.h"
#include "LoopbackBackend.h"
#include "ManualClock.h"
#include "TaskOutcome.h"
#include "TestRegistry.h"

#include "app/RealtimeSessionResponse.h"
#include "backend/APIClient.h"
#include "providers/RealtimeSessionCache.h"
#include "providers/RealtimeSessionURL.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <memory>

using namespace pelio;
using namespace pelio::test;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

// QTest data columns can hold only registered metatypes, so both types used as columns below are
// declared here.
Q_DECLARE_METATYPE(std::optional<pelio::RealtimeSessionResponse>)
Q_DECLARE_METATYPE(pelio::RealtimeSessionConfig)

namespace {

// Its token is abcdefghij, and the cache traces show only its last six characters, efghij.
const QString omniURL = u"wss://relay.example.com/ws/omni?token=abcdefghij&t=1767262000"_s;

// Builds a compact backend answer with the three required keys and no model, so the model decodes
// as absent.
QByteArray sessionBody(const QString& url, qint64 expiresAt, const QString& provider = u"qwen"_s) {
    return QJsonDocument(QJsonObject{{u"url"_s, url}, {u"expiresAt"_s, expiresAt}, {u"provider"_s, provider}})
        .toJson(QJsonDocument::Compact);
}

// Builds a session in memory with no model, for tests that skip HTTP and JSON.
RealtimeSessionResponse session(const QString& url, qint64 expiresAt = 0, const QString& provider = u"qwen"_s) {
    return {url, expiresAt, provider, std::nullopt};
}

// A Flow Mode session cache on a loopback backend and a manual clock, tracing as the omni client does.
struct Harness {
    // Members are initialised in declaration order, so the server and token source exist before
    // api is built from them, and the clock before the cache.
    LoopbackHttpServer server;
    FakeAccessTokenSource tokens{u"user-token"_s};
    APIClient api{&tokens, loopbackBackendConfiguration(server)};
    ManualClock clock;
    // Held by pointer so a test can destroy the cache while a fetch is still pending.
    std::unique_ptr<RealtimeSessionCache> cache =
        std::make_unique<RealtimeSessionCache>(api, clock, RealtimeSessionConfig::qwenOmni());
    // Each resolve appends one formatted line here, which tests compare verbatim.
    QStringList trace;

    Harness() {
        // The hook keeps this harness's address, so it may only fire while the harness lives; the
        // cache is a member, so it never outlives it. The turn label is a fixed string that
        // appears in every expected line.
        cache->setTraceHook(
            [this](const SessionResolveTrace& t) { trace.append(flowDebugResolveLine(u"1A2B3C4D"_s, t)); });
    }
    // Whole seconds of the manual clock, used to build expiry times relative to the present.
    qint64 now() const { return clock.now().toSecsSinceEpoch(); }
};

} // namespace

// Reading the backend's answer.
class RealtimeSessionDecodingTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Starts from a complete answer and changes one key per row. Each row expects either that
    // exact session or no result at all.
    void decodes_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<std::optional<RealtimeSessionResponse>>("expected");

        const QJsonObject full{{u"url"_s, u"wss://h/ws/omni"_s}, {u"expiresAt"_s, 1767262000}, {u"provider"_s, u"qwen"_s}};
        // An undefined value removes the key, and any other value overwrites or adds it, so each
        // row differs from full in one key only.
        auto with = [&](const QString& key, const QJsonValue& value) {
            QJsonObject object = full;
            if (value.isUndefined())
                object.remove(key);
            else
                object.insert(key, value);
            return QJsonDocument(object).toJson();
        };
        const RealtimeSessionResponse plain{u"wss://h/ws/omni"_s, 1767262000, u"qwen"_s, std::nullopt};
        RealtimeSessionResponse withModel = plain;
        withModel.model = u"qwen-omni-turbo"_s;

        QTest::newRow("model absent") << with(u"model"_s, QJsonValue::Undefined) << std::optional(plain);
        // A JSON null model decodes the same as a missing one, while a non-string model on the
        // next row rejects the whole answer.
        QTest::newRow("model null") << with(u"model"_s, QJsonValue::Null) << std::optional(plain);
        QTest::newRow("model given") << with(u"model"_s, u"qwen-omni-turbo"_s) << std::optional(withModel);
        QTest::newRow("model not a string") << with(u"model"_s, 3) << std::optional<RealtimeSessionResponse>();
        QTest::newRow("no expiresAt") << with(u"expiresAt"_s, QJsonValue::Undefined)
                                      << std::optional<RealtimeSessionResponse>();
        QTest::newRow("expiresAt a string") << with(u"expiresAt"_s, u"1767262000"_s)
                                            << std::optional<RealtimeSessionResponse>();
        // expiresAt must be a whole number, so a fractional value such as 1767262000.5 is refused
        // rather than rounded.
        QTest::newRow("expiresAt with a fraction") << with(u"expiresAt"_s, 1767262000.5)
                                                   << std::optional<RealtimeSessionResponse>();
        // 1e30 is a valid JSON number but lies outside the signed 64-bit range, so decoding fails
        // instead of overflowing.
        QTest::newRow("expiresAt beyond 64 bits") << with(u"expiresAt"_s, 1e30) << std::optional<RealtimeSessionResponse>();
        QTest::newRow("no url") << with(u"url"_s, QJsonValue::Undefined) << std::optional<RealtimeSessionResponse>();
        QTest::newRow("url null") << with(u"url"_s, QJsonValue::Null) << std::optional<RealtimeSessionResponse>();
        QTest::newRow("no provider") << with(u"provider"_s, QJsonValue::Undefined)
                                     << std::optional<RealtimeSessionResponse>();
        // A valid JSON document whose top level is not an object is rejected like text that is not
        // JSON.
        QTest::newRow("an array") << QByteArray("[]") << std::optional<RealtimeSessionResponse>();
        QTest::newRow("not JSON") << QByteArray("url=wss") << std::optional<RealtimeSessionResponse>();
    }
    void decodes() {
        QFETCH(QByteArray, body);
        QFETCH(std::optional<RealtimeSessionResponse>, expected);
        QCOMPARE(RealtimeSessionResponse::decode(body), expected);
    }
};

// The check right before a client opens its WebSocket, and the token tail of its diagnostics.
class RealtimeSessionValidationTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Each row gives a provider, a URL and the expected error message, where a null message means
    // the session must be accepted.
    void validatesForQwenASR_data() {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("error");

        const QString invalidURL = u"Invalid realtime session URL"_s;
        const QString invalidToken = u"Invalid realtime session token"_s;
        QTest::newRow("valid") << u"qwen"_s << u"wss://any.host:8443/ws/asr/qwen?token=abc&t=123"_s << QString();
        // Extra query items are allowed, and token and t may appear in any order.
        QTest::newRow("other items, any order")
            << u"qwen"_s << u"wss://relay/ws/asr/qwen?x=1&t=123&token=abc"_s << QString();
        QTest::newRow("scheme ws") << u"qwen"_s << u"ws://relay/ws/asr/qwen?token=abc&t=123"_s << invalidURL;
        // The scheme comparison is case-sensitive, so WSS fails even though URL schemes are
        // usually case-insensitive.
        QTest::newRow("scheme in capitals") << u"qwen"_s << u"WSS://relay/ws/asr/qwen?token=abc&t=123"_s << invalidURL;
        QTest::newRow("no host") << u"qwen"_s << u"wss:///ws/asr/qwen?token=abc&t=123"_s << invalidURL;
        // The path must match the expected path exactly, so a trailing slash is enough to reject
        // it.
        QTest::newRow("trailing slash") << u"qwen"_s << u"wss://relay/ws/asr/qwen/?token=abc&t=123"_s << invalidURL;
        QTest::newRow("another path") << u"qwen"_s << u"wss://relay/ws/omni?token=abc&t=123"_s << invalidURL;
        QTest::newRow("not a URL") << u"qwen"_s << u"wss://re lay/ws/asr/qwen?token=abc&t=123"_s << invalidURL;
        // The next four rows pass the URL checks but fail the token check: both token and t must
        // be present and non-empty.
        QTest::newRow("empty token") << u"qwen"_s << u"wss://relay/ws/asr/qwen?token=&t=123"_s << invalidToken;
        QTest::newRow("no t") << u"qwen"_s << u"wss://relay/ws/asr/qwen?token=abc"_s << invalidToken;
        QTest::newRow("empty t") << u"qwen"_s << u"wss://relay/ws/asr/qwen?token=abc&t="_s << invalidToken;
        QTest::newRow("no query") << u"qwen"_s << u"wss://relay/ws/asr/qwen"_s << invalidToken;
        QTest::newRow("doubao session for the qwen client")
            << u"doubao"_s << u"wss://relay/ws/asr/qwen?token=abc&t=123"_s << u"Unexpected realtime provider"_s;
        // With the provider wrong ("Qwen" fails, so the comparison is case-sensitive), the
        // provider error is reported even though the URL is unparsable too.
        QTest::newRow("provider checked before the URL")
            << u"Qwen"_s << u"not a url"_s << u"Unexpected realtime provider"_s;
    }
    void validatesForQwenASR() {
        QFETCH(QString, provider);
        QFETCH(QString, url);
        QFETCH(QString, error);
        const RealtimeSessionConfig qwen = RealtimeSessionConfig::qwenASR();
        try {
            // On success, validateSession returns the parsed URL, which must equal the input. On
            // failure, it throws asrFailed carrying the row's message.
            const QUrl checked = validateSession(session(url, 0, provider), qwen.expectedProvider, qwen.expectedPath);
            QVERIFY2(error.isNull(), "the session was accepted");
            QCOMPARE(checked, QUrl(url));
        } catch (const PelioError& failure) {
            QCOMPARE(failure, PelioError::asrFailed(error));
        }
    }

    // Fixes the provider and path each client configuration expects, and checks that a URL built
    // from them passes validation.
    void expectationsPerClient_data() {
        QTest::addColumn<RealtimeSessionConfig>("config");
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QString>("path");
        QTest::newRow("doubao") << RealtimeSessionConfig::doubaoASR() << u"doubao"_s << u"/ws/asr/doubao"_s;
        QTest::newRow("qwen") << RealtimeSessionConfig::qwenASR() << u"qwen"_s << u"/ws/asr/qwen"_s;
        QTest::newRow("omni") << RealtimeSessionConfig::qwenOmni() << u"qwen"_s << u"/ws/omni"_s;
    }
    void expectationsPerClient() {
        QFETCH(RealtimeSessionConfig, config);
        QFETCH(QString, provider);
        QFETCH(QString, path);
        QCOMPARE(config.expectedProvider, provider);
        QCOMPARE(config.expectedPath, path);
        const QString url = u"wss://relay"_s + path + u"?token=abc&t=1"_s;
        QCOMPARE(validateSession(session(url, 0, provider), config.expectedProvider, config.expectedPath), QUrl(url));
    }

    // The tail is the last six characters of the decoded token, or the whole token if it is
    // shorter. It is "-" when there is no token, the token is empty, or the URL does not parse.
    void tokenTail_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("tail");
        QTest::newRow("ten characters") << u"wss://r/ws/omni?token=0123456789&t=1"_s << u"456789"_s;
        QTest::newRow("three characters") << u"wss://r/ws/omni?t=1&token=abc"_s << u"abc"_s;
        // xab%2Bcd%3Def decodes to the nine characters xab+cd=ef, whose last six are +cd=ef, so
        // the tail is taken after percent-decoding.
        QTest::newRow("percent-encoded") << u"wss://r/ws/omni?token=xab%2Bcd%3Def"_s << u"+cd=ef"_s;
        QTest::newRow("no token item") << u"wss://r/ws/omni?t=1"_s << u"-"_s;
        QTest::newRow("empty token") << u"wss://r/ws/omni?token=&t=1"_s << u"-"_s;
        QTest::newRow("not a URL") << u"wss://r r/ws/omni?token=0123456789"_s << u"-"_s;
    }
    void tokenTail() {
        QFETCH(QString, url);
        QFETCH(QString, tail);
        QCOMPARE(sessionTokenTail(url), tail);
    }
};

// The per-client cache: reuse until 15 seconds before expiry, one fetch for concurrent callers.
class RealtimeSessionCacheTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Three resolves begin before any answer arrives, and the single scripted response must serve
    // them all.
    void concurrentCallersShareOneRequest() {
        Harness h;
        const QByteArray body = sessionBody(omniURL, h.now() + 600);
        h.server.enqueue(ScriptedResponse::json(200, body));

        auto first = startTask(h.cache->resolveSessionURL());
        auto second = startTask(h.cache->resolveSessionURL());
        auto third = startTask(h.cache->resolveSessionURL());
        // The fetch is still pending after all three have started, so the second and third callers
        // join it rather than issuing requests of their own.
        QVERIFY(h.cache->hasInFlightFetch());
        QVERIFY(spinUntil([&] { return first->done && second->done && third->done; }));

        // Only one response was enqueued, so a second request would have found nothing scripted.
        QCOMPARE(h.server.requestCount(), 1);
        const RecordedRequest& request = h.server.requests().first();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path, u"/api/realtime/session"_s);
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(request.header("Authorization"), QByteArray("Bearer user-token"));
        // The omni configuration asks for the flow_mode purpose and advertises only the omni
        // protocol, with the fake source's token sent as a bearer.
        QCOMPARE(QJsonDocument::fromJson(request.body).object(),
                 (QJsonObject{{u"purpose"_s, u"flow_mode"_s},
                              {u"supports"_s, QJsonArray{u"qwen-omni-realtime-v1"_s}}}));

        const auto expected = RealtimeSessionResponse::decode(body);
        for (const auto& outcome : {first, second, third})
            QCOMPARE(outcome->value, expected);
        QVERIFY(!h.cache->hasInFlightFetch());
        QCOMPARE(h.cache->cachedSession(), expected);
        // The expiry is kept as a double of the answer's whole seconds, here the fetch time plus
        // 600.
        QCOMPARE(h.cache->cachedExpiresAt(), std::optional<double>(static_cast<double>(h.now() + 600)));

        // Handing the cached session out leaves it in the cache.
        h.clock.advance(100500ms);
        // After 100.5 s, 600 − 100.5 leaves 499.5 s, which the trace shows as 499. That is far
        // above the 15 s margin, so both calls are hits.
        QCOMPARE(runToEnd(h.cache->resolveSessionURL()).value, expected);
        QCOMPARE(runToEnd(h.cache->resolveSessionURL()).value, expected);
        QCOMPARE(h.cache->cachedSession(), expected);
        QCOMPARE(h.server.requestCount(), 1);
        // One MISS starts the fetch, two MISSes join it, and the later hits show the token tail
        // and the remaining seconds.
        QCOMPARE(h.trace, (QStringList{
                              u"[FlowDebug] turn=1A2B3C4D resolveSessionURL cache=MISS fetching /api/realtime/session"_s,
                              u"[FlowDebug] turn=1A2B3C4D resolveSessionURL cache=MISS inFlight=JOIN"_s,
                              u"[FlowDebug] turn=1A2B3C4D resolveSessionURL cache=MISS inFlight=JOIN"_s,
                              u"[FlowDebug] turn=1A2B3C4D resolveSessionURL cache=HIT token=efghij expiresInSec=499"_s,
                              u"[FlowDebug] turn=1A2B3C4D resolveSessionURL cache=HIT token=efghij expiresInSec=499"_s,
                          }));
    }

    // Every caller that joined a failing fetch must receive the same error. The failure must then
    // leave neither a pending fetch nor a cached value.
    void aFailedFetchFailsEveryCallerAndIsNotRemembered() {
        Harness h;
        h.server.enqueue(ScriptedResponse::json(426, R"({"error":"unsupported_client_protocols"})"));
        auto first = startTask(h.cache->resolveSessionURL());
        auto second = startTask(h.cache->resolveSessionURL());
        auto third = startTask(h.cache->resolveSessionURL());
        QVERIFY(spinUntil([&] { return first->done && second->done && third->done; }));
        for (const auto& outcome : {first, second, third}) {
            QVERIFY(outcome->error);
            // The error string comes from the JSON body's error key, not from the status code.
            QCOMPARE(*outcome->error, PelioError::apiError(u"unsupported_client_protocols"_s));
        }
        QCOMPARE(h.server.requestCount(), 1);
        QVERIFY(!h.cache->hasInFlightFetch());
        QCOMPARE(h.cache->cachedSession(), std::nullopt);

        // Because the failure was not cached, the next resolve sends a fresh request.
        h.server.enqueue(ScriptedResponse::json(200, sessionBody(omniURL, h.now() + 600)));
        QVERIFY(runToEnd(h.cache->resolveSessionURL()).succeeded());
        QCOMPARE(h.server.requestCount(), 2);
    }

    // Expiry is 60 s away. A session is handed out only while more than 15 seconds remain.
    void reusedUntilFifteenSecondsBeforeExpiry() {
        Harness h;
        h.server.enqueue(ScriptedResponse::json(200, sessionBody(omniURL, h.now() + 60)));
        QVERIFY(runToEnd(h.cache->resolveSessionURL()).succeeded());

        h.clock.advance(44s); // 16 seconds left
        QVERIFY(runToEnd(h.cache->resolveSessionURL()).succeeded());
        QCOMPARE(h.server.requestCount(), 1);

        h.clock.advance(1s); // 15 seconds left: never handed out
        const QString next = u"wss://relay.example.com/ws/omni?token=zz&t=2"_s;
        // Exactly 15 seconds remain now, so this resolve must fetch, and the new answer replaces
        // the cached one.
        h.server.enqueue(ScriptedResponse::json(200, sessionBody(next, h.now() + 600)));
        const auto renewed = runToEnd(h.cache->resolveSessionURL());
        QCOMPARE(h.server.requestCount(), 2);
        QCOMPARE(renewed.value->url, next);
    }

    // The seeded session has 10 s left, below the margin, so a fetch is needed. When that fetch
    // fails, the stale session stays cached rather than being cleared.
    void anOldSessionStaysUntilAFetchSucceeds() {
        Harness h;
        const RealtimeSessionResponse old = session(omniURL, h.now() + 10);
        h.cache->seedSession(old);
        h.server.enqueue(ScriptedResponse::text(503, "busy"));
        const auto outcome = runToEnd(h.cache->resolveSessionURL());
        QVERIFY(outcome.error);
        // A non-JSON error body is reported as "Server error (status): body".
        QCOMPARE(*outcome.error, PelioError::apiError(u"Server error (503): busy"_s));
        QCOMPARE(h.cache->cachedSession(), std::optional(old));
    }

    // With 16 s left, the seeded session is just above the margin, so it is a hit with no request
    // and the trace shows expiresInSec=16.
    void aSeededSessionIsUsedWithoutARequest() {
        Harness h;
        const RealtimeSessionResponse seeded = session(omniURL, h.now() + 16);
        h.cache->seedSession(seeded);
        const auto outcome = runToEnd(h.cache->resolveSessionURL());
        QCOMPARE(outcome.value, std::optional(seeded));
        QCOMPARE(h.server.requestCount(), 0);
        QCOMPARE(h.trace, QStringList{u"[FlowDebug] turn=1A2B3C4D resolveSessionURL cache=HIT token=efghij expiresInSec=16"_s});
    }

    // A seed that arrives while a fetch is pending neither cancels nor satisfies that fetch.
    void seedingDuringAFetchLeavesTheFetchAlone() {
        Harness h;
        h.server.enqueue(ScriptedResponse::json(200, sessionBody(omniURL, h.now() + 600)));
        auto fetching = startTask(h.cache->resolveSessionURL());
        h.cache->seedSession(session(u"wss://relay.example.com/ws/omni?token=seed&t=1"_s, h.now() + 300));
        QVERIFY(h.cache->hasInFlightFetch());
        QVERIFY(spinUntil([&] { return fetching->done; }));
        QCOMPARE(fetching->value->url, omniURL);
        // The fetch's answer is stored after it: the later of the two wins.
        QCOMPARE(h.cache->cachedSession()->url, omniURL);
    }

    // The server withholds its answer, so the fetch stays pending while one of the two callers
    // cancels.
    void aCancelledCallerLeavesTheOthersTheirSession() {
        Harness h;
        h.server.enqueue(ScriptedResponse::noAnswer());
        core::CancellationSource cancel;
        auto leaving = startTask(h.cache->resolveSessionURL(cancel.token()));
        auto staying = startTask(h.cache->resolveSessionURL());
        QVERIFY(h.server.waitForRequests(1));
        // Cancelling only after the request has reached the server means the shared fetch is
        // already under way.
        cancel.cancel();
        QVERIFY(spinUntil([&] { return leaving->done; }));
        QVERIFY(leaving->cancelled);
        // The remaining caller keeps waiting, and the fetch stays pending for it.
        QVERIFY(!staying->done);
        QVERIFY(h.cache->hasInFlightFetch());

        // Releases the withheld answer, which then completes the remaining caller and fills the
        // cache. The request count stays at one.
        QVERIFY(h.server.answerWithheld(ScriptedResponse::json(200, sessionBody(omniURL, h.now() + 600))));
        QVERIFY(spinUntil([&] { return staying->done; }));
        QCOMPARE(staying->value->url, omniURL);
        QCOMPARE(h.cache->cachedSession()->url, omniURL);
        QCOMPARE(h.server.requestCount(), 1);
    }

    // Destroying the cache while a caller waits must end that caller as cancelled and abort the
    // HTTP request, not leave it hanging.
    void aClientGoneMidFetchCancelsItsFetch() {
        Harness h;
        h.server.enqueue(ScriptedResponse::noAnswer());
        auto waiting = startTask(h.cache->resolveSessionURL());
        QVERIFY(h.server.waitForRequests(1));
        h.cache.reset();
        QVERIFY(spinUntil([&] { return waiting->done; }));
        QVERIFY(waiting->cancelled);
        // The server sees the request abandoned by the client rather than answered.
        QVERIFY(spinUntil([&] { return h.server.abandonedRequests() == 1; }));
    }

    // fetchSession can be called without the cache. The recogniser choice request asks for
    // classic_asr and advertises both ASR protocols in the order checked here.
    void fetchSessionForTheRecogniserChoice() {
        Harness h;
        h.server.enqueue(ScriptedResponse::json(200, sessionBody(u"wss://r/ws/asr/doubao?token=a&t=1"_s, 1, u"doubao"_s)));
        const auto outcome = runToEnd(fetchSession(h.api, recogniserChoiceRequest()));
        QCOMPARE(outcome.value->provider, u"doubao"_s);
        QCOMPARE(QJsonDocument::fromJson(h.server.requests().first().body).object(),
                 (QJsonObject{{u"purpose"_s, u"classic_asr"_s},
                              {u"supports"_s, QJsonArray{u"doubao-binary-v1"_s, u"qwen-realtime-v1"_s}}}));
    }
};

PELIO_TEST(RealtimeSessionDecodingTests)
PELIO_TEST(RealtimeSessionValidationTests)
PELIO_TEST(RealtimeSessionCacheTests)

#include "tst_RealtimeSession.moc"
