/*
 * Tests PromptTemplateCache, which fetches the polish template from /api/prompt/template and keeps
 * it in QSettings along with its etag, version, fetch time and last failure. Each Harness wires a
 * temporary settings file, a manual clock, a fake token source and a loopback server into one
 * cache. A test runs prefetch(force) to the end, then checks the store, the recorded requests and
 * the log. A success stays fresh for 24 hours and is then revalidated with If-None-Match, and a
 * 404 holds back unforced fetches for an hour. Malformed answers, an unreachable backend or a
 * missing base URL only log.
 */
#include "FakeAccessTokenSource.h"
#include "LoopbackBackend.h"
#include "ManualClock.h"
#include "TaskOutcome.h"
#include "TestLog.h"
#include "TestRegistry.h"

#include "backend/PromptTemplateCache.h"

#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

using namespace pelio;
using namespace pelio::test;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

using Cache = PromptTemplateCache;

// A cache with its own settings file, clock, token source and loopback backend.
struct Harness {
    QTemporaryDir dir;
    // The path comes from dir, which is declared first and so already exists.
    QSettings store{dir.filePath(u"settings.ini"_s), QSettings::IniFormat};
    ManualClock clock;
    LoopbackHttpServer server;
    FakeAccessTokenSource tokens{u"tok"_s};
    TestLog log;
    // Declared last, so the store, token source, clock and server-based configuration it takes are
    // all built before it.
    Cache cache{store, &tokens, clock, loopbackBackendConfiguration(server)};

    // Fetch failures appear only in the log and the store, so the prefetch task itself is expected
    // to succeed every time.
    void prefetch(bool force = false) {
        const auto outcome = runToEnd(cache.prefetch(force));
        QVERIFY(outcome.succeeded());
    }
    // Manual-clock time in seconds since the epoch, the same unit stored under fetchedAtKey and
    // failedAtKey.
    double now() const { return clock.secondsSinceEpoch(); }
    const RecordedRequest& lastRequest() const { return server.requests().last(); }
};

// Returns the metatype name of a stored value, such as "QString", "int" or "double". This pins the
// type each value was written with.
QString kind(QSettings& store, const QString& key) { return QString::fromLatin1(store.value(key).metaType().name()); }

// (No raw string: the meta-object compiler misreads escapes inside one.)
const QByteArray templateV7 = "{\"template\":\"Be brief. {profile}\",\"etag\":\"\\\"e1\\\"\",\"version\":\"7\"}";

} // namespace

class PromptTemplateCacheTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A first fetch is a GET with task=polish and a bearer token, and carries none of the API
    // client's headers. A success stores the template, etag, version and the clock time, and logs
    // the version it read.
    void firstFetchStoresTemplateValidatorVersionAndTime() {
        Harness h;
        h.server.enqueue(ScriptedResponse::json(200, templateV7));
        h.prefetch();

        QCOMPARE(h.server.requestCount(), 1);
        const RecordedRequest& request = h.lastRequest();
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.path, u"/api/prompt/template"_s);
        QCOMPARE(request.query, u"task=polish"_s);
        QCOMPARE(request.header("Authorization"), QByteArray("Bearer tok"));
        // Not the API client's request: none of its headers.
        for (const char* absent : {"If-None-Match", "Cache-Control", "Pragma", "X-Client-Version",
                                         "X-Client-Platform"})
            QVERIFY2(!request.hasHeader(absent), absent);

        QCOMPARE(h.cache.cachedTemplate(), std::optional<QString>(u"Be brief. {profile}"_s));
        QCOMPARE(h.store.value(Cache::etagKey).toString(), u"\"e1\""_s);
        QCOMPARE(h.store.value(Cache::versionKey).toString(), u"7"_s);
        QCOMPARE(h.store.value(Cache::fetchedAtKey).toDouble(), h.now());
        QCOMPARE(kind(h.store, Cache::cacheKey), u"QString"_s);
        QCOMPARE(kind(h.store, Cache::etagKey), u"QString"_s);
        QCOMPARE(kind(h.store, Cache::versionKey), u"QString"_s);
        QCOMPARE(kind(h.store, Cache::fetchedAtKey), u"double"_s);
        QCOMPARE(h.log.lines(), QStringList{u"[PromptTemplateCache] Template updated (v7)"_s});
    }

    // Freshness includes the boundary. Exactly 24h after the fetch sends nothing, while 24h plus
    // 1s revalidates with the stored etag. A 304 keeps the template and etag and moves fetchedAt
    // to now, so the day is counted again from there: 23h later sends nothing.
    void revalidatesOnceADayWithTheValidator() {
        Harness h;
        h.server.enqueue(ScriptedResponse::json(200, templateV7));
        h.prefetch();
        const double firstFetch = h.now();

        h.clock.advance(24h);
        h.prefetch();
        QCOMPARE(h.server.requestCount(), 1); // exactly a day old is still fresh

        h.clock.advance(1s);
        h.server.enqueue(ScriptedResponse::text(304, ""));
        h.log.clear();
        h.prefetch();
        QCOMPARE(h.server.requestCount(), 2);
        QCOMPARE(h.lastRequest().header("If-None-Match"), QByteArray("\"e1\""));
        QCOMPARE(h.log.lines(), QStringList{u"[PromptTemplateCache] Template unchanged (304)"_s});
        QVERIFY(h.store.value(Cache::fetchedAtKey).toDouble() > firstFetch);
        QCOMPARE(h.store.value(Cache::fetchedAtKey).toDouble(), h.now());
        QCOMPARE(h.cache.cachedTemplate(), std::optional<QString>(u"Be brief. {profile}"_s));
        QCOMPARE(h.store.value(Cache::etagKey).toString(), u"\"e1\""_s);

        // Fresh again for another day.
        h.clock.advance(23h);
        h.prefetch();
        QCOMPARE(h.server.requestCount(), 2);
    }

    // A 404 stores its status as an int and its time as a double. At 59min59s an unforced call is
    // skipped with a log line, and a forced call still goes out. After a further hour an unforced
    // call fetches again.
    void notFoundBacksOffForAnHourUnlessForced() {
        Harness h;
        h.server.setHandler([](const RecordedRequest&) { return ScriptedResponse::json(404, R"({"error":"none"})"); });
        h.prefetch();
        QCOMPARE(h.server.requestCount(), 1);
        QCOMPARE(h.log.lines(), QStringList{u"[PromptTemplateCache] Fetch failed: 404"_s});
        QCOMPARE(h.store.value(Cache::failedStatusCodeKey).toInt(), 404);
        QCOMPARE(kind(h.store, Cache::failedStatusCodeKey), u"int"_s);
        QCOMPARE(h.store.value(Cache::failedAtKey).toDouble(), h.now());
        QCOMPARE(kind(h.store, Cache::failedAtKey), u"double"_s);
        QCOMPARE(h.cache.cachedTemplate(), std::nullopt);

        h.clock.advance(59min + 59s);
        h.log.clear();
        h.prefetch();
        QCOMPARE(h.server.requestCount(), 1);
        QCOMPARE(h.log.lines(), QStringList{u"[PromptTemplateCache] Skipping fetch after recent 404"_s});

        h.prefetch(true);
        QCOMPARE(h.server.requestCount(), 2);

        h.clock.advance(1h);
        h.prefetch();
        QCOMPARE(h.server.requestCount(), 3);
    }

    // A 500 answer to revalidation removes the etag but keeps the template and the old fetchedAt,
    // so the stale template remains usable. The success a minute later goes out without
    // If-None-Match.
    void serverErrorDropsTheValidatorAndKeepsTheTemplate() {
        Harness h;
        h.server.enqueue(ScriptedResponse::json(200, templateV7));
        h.prefetch();
        const double fetchedAt = h.now();

        h.clock.advance(25h);
        h.server.enqueue(ScriptedResponse::text(500, "oops"));
        h.log.clear();
        h.prefetch();
        QCOMPARE(h.lastRequest().header("If-None-Match"), QByteArray("\"e1\""));
        QCOMPARE(h.log.lines(), QStringList{u"[PromptTemplateCache] Fetch failed: 500"_s});
        QVERIFY(!h.store.contains(Cache::etagKey));
        QCOMPARE(h.cache.cachedTemplate(), std::optional<QString>(u"Be brief. {profile}"_s));
        QCOMPARE(h.store.value(Cache::fetchedAtKey).toDouble(), fetchedAt);
        QCOMPARE(h.store.value(Cache::failedStatusCodeKey).toInt(), 500);

        // Not a 404: the next unforced call tries again, unconditionally; a success clears the failure.
        h.clock.advance(1min);
        h.server.enqueue(ScriptedResponse::json(200, R"({"template":"New","etag":"e2"})"));
        h.prefetch();
        QCOMPARE(h.server.requestCount(), 3);
        QVERIFY(!h.lastRequest().hasHeader("If-None-Match"));
        QCOMPARE(h.cache.cachedTemplate(), std::optional<QString>(u"New"_s));
        QVERIFY(!h.store.contains(Cache::failedStatusCodeKey));
        QVERIFY(!h.store.contains(Cache::failedAtKey));
        // The earlier version stays when the new answer has none; the log shows "?".
        QCOMPARE(h.store.value(Cache::versionKey).toString(), u"7"_s);
        QCOMPARE(h.log.lines().last(), u"[PromptTemplateCache] Template updated (v?)"_s);
    }

    // Each body comes with status 200 but is rejected as a whole, and only one log line records
    // it. Not even the etag or version beside a bad template is written.
    void invalidAnswersChangeNothing_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("template is a number") << QByteArray(R"({"template":5,"etag":"e9","version":"9"})");
        QTest::newRow("not JSON") << QByteArray("<html>");
        QTest::newRow("an array") << QByteArray(R"(["template"])");
        QTest::newRow("no template") << QByteArray(R"({"etag":"e9"})");
    }
    void invalidAnswersChangeNothing() {
        QFETCH(QByteArray, body);
        Harness h;
        h.server.enqueue(ScriptedResponse::json(200, body));
        h.prefetch();
        QCOMPARE(h.log.lines(), QStringList{u"[PromptTemplateCache] Invalid response format"_s});
        QCOMPARE(h.store.allKeys(), QStringList());
    }

    // A forced fetch whose answer lacks an etag keeps the stored one. The number 8 is not taken as
    // a version.
    void keepsTheValidatorWhenAnAnswerHasNone() {
        Harness h;
        h.server.enqueue(ScriptedResponse::json(200, templateV7));
        h.prefetch();
        h.server.enqueue(ScriptedResponse::json(200, R"({"template":"T2","version":8})"));
        h.prefetch(true);
        QCOMPARE(h.store.value(Cache::etagKey).toString(), u"\"e1\""_s);
        // A version that is not a string is neither stored nor logged.
        QCOMPARE(h.store.value(Cache::versionKey).toString(), u"7"_s);
        QCOMPARE(h.log.lines().last(), u"[PromptTemplateCache] Template updated (v?)"_s);
    }

    // With no token, the request still goes out, just without an Authorization header, and its
    // template is stored.
    void signedOutSendsNoAuthorization() {
        Harness h;
        h.tokens.current.reset();
        h.server.enqueue(ScriptedResponse::json(200, templateV7));
        h.prefetch();
        QCOMPARE(h.server.requestCount(), 1);
        QVERIFY(!h.lastRequest().hasHeader("Authorization"));
        QVERIFY(h.cache.cachedTemplate());
    }

    // Binds a server only to learn a port, then destroys it so that connecting there fails. The
    // failure leaves exactly one "Fetch error:" log line, writes no keys, and the task still
    // succeeds.
    void unreachableBackendIsLoggedOnly() {
        QTemporaryDir dir;
        QSettings store(dir.filePath(u"s.ini"_s), QSettings::IniFormat);
        ManualClock clock;
        TestLog log;
        quint16 port = 0;
        {
            LoopbackHttpServer gone;
            port = gone.port();
        }
        Cache cache(store, nullptr, clock,
                    AppConfiguration(InfoDictionary(QJsonObject{
                        {u"PelioAPIScheme"_s, u"http"_s},
                        {u"PelioAPIBaseURL"_s, QString(u"127.0.0.1:"_s + QString::number(port))}})));
        QVERIFY(runToEnd(cache.prefetch(true)).succeeded());
        QCOMPARE(log.lines().size(), 1);
        QVERIFY2(log.lines().first().startsWith(u"[PromptTemplateCache] Fetch error: "_s), qPrintable(log.lines().first()));
        QCOMPARE(store.allKeys(), QStringList());
    }

    // With no base URL, even a forced prefetch finishes without logging anything.
    void noBaseURLNoRequest() {
        QTemporaryDir dir;
        QSettings store(dir.filePath(u"s.ini"_s), QSettings::IniFormat);
        ManualClock clock;
        TestLog log;
        Cache cache(store, nullptr, clock, AppConfiguration(InfoDictionary(QJsonObject{})));
        QVERIFY(runToEnd(cache.prefetch(true)).succeeded());
        QCOMPARE(log.lines(), QStringList());
    }
};

PELIO_TEST(PromptTemplateCacheTests)

#include "tst_PromptTemplateCache.moc"
