/*
 * Tests how InfoDictionary reads string values from a JSON object and how AppConfiguration derives
 * URLs, a version, an anon key and a CA file path from one. They also check that the shared
 * compiled dictionary and the Localization tables come out the same when first requested by many
 * threads at once. Most slots are data-driven: a _data method builds rows of inputs and expected
 * values, and the matching test method reads them with QFETCH and QTEST. The first-use checks run
 * in this process and again in a child process that starts this same binary with only
 * FirstUseTests selected.
 */
#include "TestRegistry.h"

#include "app/AppConfiguration.h"
#include "app/InfoDictionary.h"
#include "app/Localization.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QProcess>
#include <QDir>
#include <QTest>

#include <atomic>
#include <thread>
#include <vector>

using namespace pelio;
using namespace Qt::StringLiterals;

namespace {

// Keys that the compiled dictionary must hold as strings; compiledDictionaryHoldsEveryKeyAsAString
// walks them all.
const QStringList infoKeys{
    u"SupabaseScheme"_s,  u"SupabaseURL"_s,    u"SupabaseAnonKey"_s,      u"PelioAPIScheme"_s,
    u"PelioAPIBaseURL"_s, u"PelioURLScheme"_s, u"PelioAuthRedirectURL"_s, u"CFBundleShortVersionString"_s};

// Lets QTEST compare an optional result against a QVariant column: an empty optional becomes an
// invalid QVariant, which equals the QVariant() that the data rows use for "absent".
template <typename T> QVariant asVariant(const std::optional<T>& value) {
    return value ? QVariant(*value) : QVariant();
}

// Calls `resolve` from several threads released at the same moment; returns what each one got.
template <typename Resolve> auto fromManyThreadsAtOnce(Resolve resolve) {
    using Result = decltype(resolve());
    // Result must be default-constructible, because the vector is sized before any thread runs and
    // each thread writes only its own slot, so the vector never reallocates.
    constexpr int threadCount = 8;
    std::vector<Result> results(threadCount);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < threadCount; ++i) {
        threads.emplace_back([&, i] {
            // Each thread reports that it is ready, then spins until the main thread opens the
            // gate, so the eight calls to resolve start as close together as possible.
            ready.fetch_add(1);
            while (!go.load())
                std::this_thread::yield();
            results[static_cast<std::size_t>(i)] = resolve();
        });
    }
    // Opening the gate only after all eight threads have checked in stops early threads from
    // resolving before the others exist.
    while (ready.load() < threadCount)
        std::this_thread::yield();
    go.store(true);
    // Joining before returning keeps the by-reference captures of results, ready and go valid for
    // as long as any thread uses them.
    for (auto& thread : threads)
        thread.join();
    return results;
}

} // namespace

class InfoDictionaryTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // One row per JSON type. string() yields a value only for JSON strings, including the empty
    // one, while nonEmptyString() also drops the empty string. For example, the "empty string" row
    // expects QString() and absent, and 8787 yields absent for both.
    void readsOnlyStrings_data() {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QVariant>("string");
        QTest::addColumn<QVariant>("nonEmpty");
        QTest::newRow("string") << QJsonValue(u"https"_s) << QVariant(u"https"_s) << QVariant(u"https"_s);
        QTest::newRow("empty string") << QJsonValue(QString()) << QVariant(QString()) << QVariant();
        QTest::newRow("integer") << QJsonValue(8787) << QVariant() << QVariant();
        QTest::newRow("decimal") << QJsonValue(1.5) << QVariant() << QVariant();
        QTest::newRow("bool") << QJsonValue(true) << QVariant() << QVariant();
        QTest::newRow("null") << QJsonValue(QJsonValue::Null) << QVariant() << QVariant();
        QTest::newRow("array") << QJsonValue(QJsonArray{u"https"_s}) << QVariant() << QVariant();
        QTest::newRow("object") << QJsonValue(QJsonObject{{u"value"_s, u"https"_s}}) << QVariant()
                                << QVariant();
    }

    void readsOnlyStrings() {
        QFETCH(QJsonValue, value);
        const InfoDictionary info(QJsonObject{{u"PelioAPIScheme"_s, value}});
        QTEST(asVariant(info.string(u"PelioAPIScheme"_s)), "string");
        QTEST(asVariant(info.nonEmptyString(u"PelioAPIScheme"_s)), "nonEmpty");
    }

    // Lookups are exact: another key, the same key in lowercase, and a default-constructed
    // dictionary all give nullopt.
    void missingKeyIsAbsent() {
        const InfoDictionary info(QJsonObject{{u"PelioAPIScheme"_s, u"https"_s}});
        QCOMPARE(info.string(u"PelioAPIBaseURL"_s), std::nullopt);
        QCOMPARE(info.string(u"pelioapischeme"_s), std::nullopt);
        QCOMPARE(InfoDictionary().string(u"PelioAPIScheme"_s), std::nullopt);
    }

    void compiledDictionaryHoldsEveryKeyAsAString() {
        const InfoDictionary& info = InfoDictionary::main();
        for (const QString& key : infoKeys)
            QVERIFY2(info.string(key).has_value(), qPrintable(key));
        QVERIFY(!info.string(u"CFBundleShortVersionString"_s)->isEmpty());
        // main() must hand back the same object on each call, and a default-built AppConfiguration
        // must read from it.
        QCOMPARE(&InfoDictionary::main(), &info);
        // Components built without a dictionary read the compiled one.
        QCOMPARE(AppConfiguration().appVersion(), *info.string(u"CFBundleShortVersionString"_s));
        QCOMPARE(AppConfiguration().backendBaseURL(), AppConfiguration(info).backendBaseURL());
    }
};
PELIO_TEST(InfoDictionaryTests)

class AppConfigurationTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void derivedValues_data() {
        QTest::addColumn<QJsonObject>("info");
        QTest::addColumn<QVariant>("serviceURL");
        QTest::addColumn<QString>("backendBaseURL");
        QTest::addColumn<QString>("callbackURL");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QVariant>("redirectURL");
        QTest::addColumn<QVariant>("anonKey");

        const QVariant absent;
        QTest::newRow("complete") << QJsonObject{{u"SupabaseScheme"_s, u"https"_s},
                                                 {u"SupabaseURL"_s, u"abc.supabase.co"_s},
                                                 {u"SupabaseAnonKey"_s, u"anon-123"_s},
                                                 {u"PelioAPIScheme"_s, u"https"_s},
                                                 {u"PelioAPIBaseURL"_s, u"api.pelio.app"_s},
                                                 {u"PelioURLScheme"_s, u"pelioflow"_s},
                                                 {u"PelioAuthRedirectURL"_s, u"pelioflow://oauth"_s},
                                                 {u"CFBundleShortVersionString"_s, u"1.4.2"_s}}
                                  << QVariant(u"https://abc.supabase.co"_s) << u"https://api.pelio.app"_s
                                  << u"pelioflow://auth-callback"_s << u"1.4.2"_s
                                  << QVariant(u"pelioflow://oauth"_s) << QVariant(u"anon-123"_s);
        QTest::newRow("empty dictionary") << QJsonObject() << absent << QString()
                                          << u"pelio://auth-callback"_s << u"0.0.0"_s << absent << absent;
        // The service URL needs both a scheme and a host, and this row and the next each supply
        // only one of them.
        QTest::newRow("service host without a scheme")
            << QJsonObject{{u"SupabaseURL"_s, u"abc.supabase.co"_s}} << absent << QString()
            << u"pelio://auth-callback"_s << u"0.0.0"_s << absent << absent;
        QTest::newRow("service scheme without a host")
            << QJsonObject{{u"SupabaseScheme"_s, u"https"_s}} << absent << QString()
            << u"pelio://auth-callback"_s << u"0.0.0"_s << absent << absent;
        // An empty scheme counts as missing even when a host is present.
        QTest::newRow("empty service scheme")
            << QJsonObject{{u"SupabaseScheme"_s, QString()}, {u"SupabaseURL"_s, u"abc.supabase.co"_s}}
            << absent << QString() << u"pelio://auth-callback"_s << u"0.0.0"_s << absent << absent;
        QTest::newRow("host with port and path")
            << QJsonObject{{u"SupabaseScheme"_s, u"http"_s},
                           {u"SupabaseURL"_s, u"127.0.0.1:54321/auth"_s},
                           {u"PelioAPIScheme"_s, u"http"_s},
                           {u"PelioAPIBaseURL"_s, u"127.0.0.1:8787"_s}}
            << QVariant(u"http://127.0.0.1:54321/auth"_s) << u"http://127.0.0.1:8787"_s
            << u"pelio://auth-callback"_s << u"0.0.0"_s << absent << absent;
        QTest::newRow("backend host without a scheme")
            << QJsonObject{{u"PelioAPIBaseURL"_s, u"api.pelio.app"_s}} << absent << QString()
            << u"pelio://auth-callback"_s << u"0.0.0"_s << absent << absent;
        QTest::newRow("empty backend host")
            << QJsonObject{{u"PelioAPIScheme"_s, u"https"_s}, {u"PelioAPIBaseURL"_s, QString()}} << absent
            << QString() << u"pelio://auth-callback"_s << u"0.0.0"_s << absent << absent;
        // Empty strings act like missing keys: the callback falls back to the pelio scheme and the
        // version to "0.0.0".
        QTest::newRow("empty values")
            << QJsonObject{{u"PelioURLScheme"_s, QString()},
                           {u"PelioAuthRedirectURL"_s, QString()},
                           {u"SupabaseAnonKey"_s, QString()},
                           {u"CFBundleShortVersionString"_s, QString()}}
            << absent << QString() << u"pelio://auth-callback"_s << u"0.0.0"_s << absent << absent;
        // Numbers are not read as strings, so every derived value falls back even though both
        // scheme keys hold valid strings.
        QTest::newRow("numbers count as missing")
            << QJsonObject{{u"SupabaseScheme"_s, u"https"_s}, {u"SupabaseURL"_s, 54321},
                           {u"SupabaseAnonKey"_s, 123},       {u"PelioAPIScheme"_s, u"https"_s},
                           {u"PelioAPIBaseURL"_s, 8787},      {u"PelioURLScheme"_s, 7},
                           {u"PelioAuthRedirectURL"_s, 0},    {u"CFBundleShortVersionString"_s, 1.2}}
            << absent << QString() << u"pelio://auth-callback"_s << u"0.0.0"_s << absent << absent;
    }

    void derivedValues() {
        QFETCH(QJsonObject, info);
        const InfoDictionary dictionary(info);
        const AppConfiguration configuration(dictionary);
        QTEST(asVariant(configuration.serviceURL()), "serviceURL");
        QTEST(configuration.backendBaseURL(), "backendBaseURL");
        QTEST(configuration.signInCallbackURL(), "callbackURL");
        QTEST(configuration.appVersion(), "version");
        QTEST(asVariant(configuration.authRedirectURL()), "redirectURL");
        QTEST(asVariant(configuration.serviceAnonKey()), "anonKey");
    }

    // An absent, empty or non-string PelioRealtimeCAFile gives an empty path. A leading "~"
    // becomes QDir::homePath(), so "~/.local/share/ca.pem" becomes the home directory +
    // "/.local/share/ca.pem", while a "~" later in the path is left as is.
    void realtimeCAFile_data() {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QString>("path");
        QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << QString();
        QTest::newRow("empty") << QJsonValue(QString()) << QString();
        QTest::newRow("not a string") << QJsonValue(1) << QString();
        QTest::newRow("absolute") << QJsonValue(u"/etc/pelio/ca.pem"_s) << u"/etc/pelio/ca.pem"_s;
        QTest::newRow("home") << QJsonValue(u"~/.local/share/ca.pem"_s)
                              << QDir::homePath() + u"/.local/share/ca.pem"_s;
        QTest::newRow("tilde inside") << QJsonValue(u"/srv/~/ca.pem"_s) << u"/srv/~/ca.pem"_s;
    }
    void realtimeCAFile() {
        QFETCH(QJsonValue, value);
        QJsonObject info;
        // Undefined marks the "absent" row, so the key is left out entirely instead of being
        // inserted with a value.
        if (!value.isUndefined())
            info.insert(u"PelioRealtimeCAFile"_s, value);
        QTEST(AppConfiguration(InfoDictionary(info)).realtimeCAFile(), "path");
    }
};
PELIO_TEST(AppConfigurationTests)

// The compiled dictionary and the string tables are resolved once, by whichever thread asks first. These
// only prove something when nothing has resolved them yet, so the check below also runs them alone in a
// fresh process.
class FirstUseTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Each thread returns the address it got from main() and the version it read. All must match
    // the first thread's result, and the version must be present.
    void infoDictionaryResolvedOnceAcrossThreads() {
        const auto results = fromManyThreadsAtOnce([] {
            const InfoDictionary& info = InfoDictionary::main();
            return std::pair(&info, info.string(u"CFBundleShortVersionString"_s));
        });
        for (const auto& [address, version] : results) {
            QCOMPARE(address, results.front().first);
            QVERIFY(version.has_value());
            QCOMPARE(version, results.front().second);
        }
    }

    // All threads must get the same tables and the same text. A result equal to the key itself
    // fails, so the lookup has to produce real text.
    void localizationResolvedOnceAcrossThreads() {
        const auto results = fromManyThreadsAtOnce([] {
            const Localization& tables = Localization::shared();
            return std::pair(&tables, tables.text(u"status.ready"_s));
        });
        for (const auto& [address, text] : results) {
            QCOMPARE(address, results.front().first);
            QCOMPARE(text, results.front().second);
            QVERIFY(text != u"status.ready"_s);
        }
    }
};
PELIO_TEST(FirstUseTests)

class FirstUseInAFreshProcessTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Starts this same test executable with "-class FirstUseTests" so those checks run before
    // anything else in that process has resolved the shared objects.
    void runsAlone() {
        QProcess child;
        // Merging stdout and stderr into one channel lets a failure show all of the child's output
        // as the message.
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {u"-class"_s, u"FirstUseTests"_s});
        // Waits at most 60 seconds. A timeout fails here, and a crash or a nonzero exit fails on
        // the next check, showing the child's output.
        QVERIFY(child.waitForFinished(60'000));
        const QByteArray output = child.readAll();
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, output.constData());
    }
};
PELIO_TEST(FirstUseInAFreshProcessTests)

#include "tst_Configuration.moc"
