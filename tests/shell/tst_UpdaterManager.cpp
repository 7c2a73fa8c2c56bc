#include "AppcastFeed.h"
#include "LoopbackHttpServer.h"
#include "ManualClock.h"
#include "TaskOutcome.h"
#include "TestRegistry.h"

#include "app/Localization.h"
#include "platform/BrowserOpener.h"
#include "shell/UpdaterManager.h"

#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace pelio;
using namespace pelio::test;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

using CheckState = UpdaterManager::CheckState;

// Registers ScriptedResponse with the meta-type system so it can be a QTest data column and a
// QFETCH target in serverFailures.
Q_DECLARE_METATYPE(pelio::test::ScriptedResponse)

namespace {

// Stands in for the desktop's browser, which cannot run here.
class RecordingBrowser final : public platform::BrowserOpener {
public:
    // Records every URL it is asked to open and answers with accepts, so a test can see which page
    // the updater chose and can also make the browser refuse it.
    bool openURL(const QUrl& url) override {
        opened.append(url);
        return accepts;
    }
    QList<QUrl> opened;
    bool accepts = true;
};

QByteArray release(const QByteArray& version, const QByteArray& link = "https://example.com/pelio/release") {
    return "<title>Pelio Flow " + version + "</title><link>" + link +
           "</link><sparkle:minimumSystemVersion>1</sparkle:minimumSystemVersion>"
           "<enclosure url=\"https://example.com/pelio/pelio-" +
           version + ".tar.gz\" sparkle:version=\"" + version +
           "\" length=\"10\" type=\"application/gzip\"/>";
}

// A 200 answer carrying the feed with an RSS content type.
ScriptedResponse feedResponse(const QByteArray& feed) {
    return ScriptedResponse::text(200, feed, "application/rss+xml");
}

// An updater of the given version whose feed is served by a loopback server, with a recording browser and a
// manual clock.
struct Fixture {
    // Members are destroyed in reverse order, so the server and the network outlive the updater,
    // which is declared last and built from network, browser and clock.
    LoopbackHttpServer server;
    QNetworkAccessManager network;
    RecordingBrowser browser;
    ManualClock clock;
    std::unique_ptr<UpdaterManager> updater;

    // Points the feed key at the server's loopback path and sets the version that the updater
    // compares feed items against.
    explicit Fixture(const QString& currentVersion = u"1.2.0"_s) {
        const QJsonObject info{{u"PelioUpdateFeedURL"_s, server.url(u"/pelio/appcast.xml"_s).toString()},
                               {u"CFBundleShortVersionString"_s, currentVersion}};
        updater = std::make_unique<UpdaterManager>(InfoDictionary(info), network, browser, clock);
    }
    // Destroys the updater first, then lets pending events run while the server and the network
    // still exist, so events left by its teardown are handled against live members.
    ~Fixture() {
        updater.reset();
        settleEvents();
    }

    bool checking() const { return updater->lastCheckState() == CheckState::checking; }
    // Starts a check and runs it to its end over loopback.
    bool check() {
        updater->checkForUpdates();
        // Fails at once if checkForUpdates did not move the state to checking synchronously, as
        // with an unusable feed address; otherwise spins until the state settles on a result.
        return checking() && spinUntil([this] { return !checking(); });
    }
};

// Builds the expected failure message as the updater is expected to build it: the localized
// reason, with its arguments, becomes the single argument of the update.failed text. So
// "update.error.status" with "404" yields the 404 reason inside the generic failure sentence.
QString failureText(const QString& reasonKey, const QStringList& arguments = {}) {
    return localized(u"update.failed"_s, std::nullopt, {localized(reasonKey, std::nullopt, arguments)});
}

} // namespace

class UpdaterManagerTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Only absolute http or https addresses with a host may be checked. The last row shows that
    // surrounding white space is accepted, while a value made only of white space is not.
    void feedAddress_data() {
        QTest::addColumn<QJsonValue>("feed");
        QTest::addColumn<bool>("canCheck");
        QTest::newRow("no key") << QJsonValue(QJsonValue::Undefined) << false;
        QTest::newRow("empty") << QJsonValue(u""_s) << false;
        QTest::newRow("not a string") << QJsonValue(42) << false;
        QTest::newRow("white space") << QJsonValue(u"   "_s) << false;
        QTest::newRow("relative") << QJsonValue(u"/appcast.xml"_s) << false;
        QTest::newRow("file") << QJsonValue(u"file:///etc/appcast.xml"_s) << false;
        QTest::newRow("ftp") << QJsonValue(u"ftp://example.com/appcast.xml"_s) << false;
        QTest::newRow("no host") << QJsonValue(u"https:///appcast.xml"_s) << false;
        QTest::newRow("https") << QJsonValue(u"https://updates.example.com/appcast.xml"_s) << true;
        QTest::newRow("http with a port, padded")
            << QJsonValue(u" http://127.0.0.1:8080/appcast.xml "_s) << true;
    }
    void feedAddress() {
        QFETCH(QJsonValue, feed);
        QFETCH(bool, canCheck);
        QJsonObject info{{u"CFBundleShortVersionString"_s, u"1.0"_s}};
        // The undefined row leaves the key out altogether rather than storing an undefined value.
        if (!feed.isUndefined())
            info.insert(u"PelioUpdateFeedURL"_s, feed);
        QNetworkAccessManager network;
        RecordingBrowser browser;
        ManualClock clock;
        UpdaterManager updater(InfoDictionary(info), network, browser, clock);
        QCOMPARE(updater.canCheckForUpdates(), canCheck);
        // Rows that can check stop here, because a check would send a request to their address.
        if (canCheck)
            return;
        // Without a feed the request does nothing at all.
        QSignalSpy changes(&updater, &UpdaterManager::lastCheckResultChanged);
        updater.checkForUpdates();
        drainEvents();
        QCOMPARE(updater.lastCheckState(), CheckState::notChecked);
        QCOMPARE(changes.size(), 0);
        QVERIFY(!updater.canCheckForUpdates());
    }

    // Each row feeds the given items to an updater of the given version, and together the rows fix
    // the comparison rules. Parts compare as numbers, so 1.10 beats 1.9 whatever the feed order.
    // Missing parts count as zero, so 1.2 equals 1.2.0. A pre-release sorts before its release, so
    // 1.2.0-rc.1 is not newer than 1.2.0. A shortVersionString is compared instead of a numeric
    // sparkle:version. A current version that cannot be read makes any feed version newer.
    void outcome_data() {
        QTest::addColumn<QString>("currentVersion");
        QTest::addColumn<QList<QByteArray>>("items");
        QTest::addColumn<bool>("browserAccepts");
        QTest::addColumn<CheckState>("state");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("opened"); // empty: nothing opened

        const QList<QByteArray> none;
        QTest::newRow("newer version")
            << u"1.2.0"_s << QList<QByteArray>{release("1.3", "https://example.com/pelio/1.3")} << true
            << CheckState::updateAvailable << u"1.3"_s << u"https://example.com/pelio/1.3"_s;
        QTest::newRow("the newest of several")
            << u"1.2.0"_s
            << QList<QByteArray>{release("1.9", "https://example.com/1.9"),
                                 release("1.10", "https://example.com/1.10"),
                                 release("1.2", "https://example.com/1.2")}
            << true << CheckState::updateAvailable << u"1.10"_s << u"https://example.com/1.10"_s;
        QTest::newRow("a newer pre-release")
            << u"1.2.0"_s << QList<QByteArray>{release("1.3-beta.1")} << true << CheckState::updateAvailable
            << u"1.3-beta.1"_s << u"https://example.com/pelio/release"_s;
        QTest::newRow("same version written shorter")
            << u"1.2.0"_s << QList<QByteArray>{release("1.2")} << true << CheckState::upToDate << QString()
            << QString();
        QTest::newRow("older versions only")
            << u"1.2.0"_s << QList<QByteArray>{release("1.1.9"), release("0.9")} << true
            << CheckState::upToDate << QString() << QString();
        QTest::newRow("the candidate of this version")
            << u"1.2.0"_s << QList<QByteArray>{release("1.2.0-rc.1")} << true << CheckState::upToDate
            << QString() << QString();
        QTest::newRow("a build number is not this version")
            << u"1.2.0"_s
            << QList<QByteArray>{"<enclosure url=\"https://example.com/a\" sparkle:version=\"900\" "
                                 "sparkle:shortVersionString=\"1.1\"/>"}
            << true << CheckState::upToDate << QString() << QString();
        QTest::newRow("an empty feed")
            << u"1.2.0"_s << none << true << CheckState::upToDate << QString() << QString();
        QTest::newRow("an unreadable version of our own")
            << u"development"_s << QList<QByteArray>{release("0.1")} << true << CheckState::updateAvailable
            << u"0.1"_s << u"https://example.com/pelio/release"_s;
        // Only web links are opened: a javascript link opens nothing, and a file link gives way to
        // the release notes link, while the version is still offered in both cases.
        QTest::newRow("a script link is not opened")
            << u"1.2.0"_s
            << QList<QByteArray>{"<sparkle:version>2.0</sparkle:version><link>javascript:alert(1)</link>"}
            << true << CheckState::updateAvailable << u"2.0"_s << QString();
        QTest::newRow("a file link is passed over for the release notes")
            << u"1.2.0"_s
            << QList<QByteArray>{"<sparkle:version>2.0</sparkle:version><link>file:///usr/bin/pelio</link>"
                                 "<sparkle:releaseNotesLink>https://example.com/notes</"
                                 "sparkle:releaseNotesLink>"}
            << true << CheckState::updateAvailable << u"2.0"_s << u"https://example.com/notes"_s;
        // A refusing browser still counts as an update found; the page address must then appear in
        // the message, as checked at the end of outcome.
        QTest::newRow("the browser refuses")
            << u"1.2.0"_s << QList<QByteArray>{release("1.3")} << false << CheckState::updateAvailable
            << u"1.3"_s << u"https://example.com/pelio/release"_s;
    }
    void outcome() {
        QFETCH(QString, currentVersion);
        QFETCH(QList<QByteArray>, items);
        QFETCH(bool, browserAccepts);
        QFETCH(CheckState, state);
        QFETCH(QString, version);
        QFETCH(QString, opened);
        Fixture fixture(currentVersion);
        fixture.browser.accepts = browserAccepts;
        fixture.server.enqueue(feedResponse(appcastFeed(items)));
        QSignalSpy finished(fixture.updater.get(), &UpdaterManager::checkFinished);

        // The feed is fetched with exactly one GET of the configured path, and checkFinished fires
        // once per check.
        QVERIFY(fixture.check());
        QCOMPARE(fixture.server.requestCount(), 1);
        QCOMPARE(fixture.server.requests().first().method, QByteArray("GET"));
        QCOMPARE(fixture.server.requests().first().path, u"/pelio/appcast.xml"_s);
        QCOMPARE(fixture.updater->lastCheckState(), state);
        QCOMPARE(fixture.updater->availableVersion(), version);
        // At most one page is opened per check.
        QCOMPARE(fixture.browser.opened, opened.isEmpty() ? QList<QUrl>{} : QList<QUrl>{QUrl(opened)});
        QCOMPARE(finished.size(), 1);
        QVERIFY(fixture.updater->canCheckForUpdates());

        // The user is told which version: the new one, or the one they have.
        const QString message = fixture.updater->lastCheckMessage();
        QVERIFY2(message.contains(state == CheckState::upToDate ? currentVersion : version),
                 qPrintable(message));
        // When the browser did not open the page, the user gets its address instead.
        if (!opened.isEmpty())
            QCOMPARE(message.contains(opened), !browserAccepts);
    }

    // A 503 carrying a valid newer feed must still fail, so the status is judged before the body.
    // Rows with an empty message only require some text; these are the dropped connection and the
    // redirect to a file, whose wording is not pinned here.
    void serverFailures_data() {
        QTest::addColumn<ScriptedResponse>("response");
        QTest::addColumn<QString>("message"); // empty: any non-empty text
        const QString unreadable = failureText(u"update.error.invalidFeed"_s);
        QTest::newRow("not found") << ScriptedResponse::text(404, "no such feed")
                                   << failureText(u"update.error.status"_s, {u"404"_s});
        QTest::newRow("server error") << ScriptedResponse::text(503, appcastFeed({release("9.0")}))
                                      << failureText(u"update.error.status"_s, {u"503"_s});
        QTest::newRow("malformed XML")
            << feedResponse("<rss><channel><item><sparkle:version>9.0</item></channel></rss>") << unreadable;
        QTest::newRow("an HTML page")
            << ScriptedResponse::text(200, "<html><body>Sign in to the Wi-Fi</body></html>", "text/html")
            << unreadable;
        QTest::newRow("the connection drops") << ScriptedResponse::disconnect() << QString();
        QTest::newRow("a redirect to a local file")
            << ScriptedResponse::text(302, {}).withHeader("Location", "file:///etc/passwd") << QString();
    }
    void serverFailures() {
        QFETCH(ScriptedResponse, response);
        QFETCH(QString, message);
        Fixture fixture;
        // Every request, the network stack's own retry of a dropped one included.
        fixture.server.setHandler([response](const RecordedRequest&) { return response; });
        QVERIFY(fixture.check());
        QCOMPARE(fixture.updater->lastCheckState(), CheckState::failed);
        if (message.isEmpty())
            QVERIFY(!fixture.updater->lastCheckMessage().isEmpty());
        else
            QCOMPARE(fixture.updater->lastCheckMessage(), message);
        QVERIFY(fixture.updater->availableVersion().isEmpty());
        QVERIFY(fixture.browser.opened.isEmpty());

        // A failed check leaves the next one possible, and that one stands on its own.
        QVERIFY(fixture.updater->canCheckForUpdates());
        // A fresh handler serving a newer version shows that the failed check left nothing behind:
        // the second check finds the update and opens exactly one page.
        fixture.server.setHandler(
            [](const RecordedRequest&) { return feedResponse(appcastFeed({release("1.3")})); });
        QVERIFY(fixture.check());
        QCOMPARE(fixture.updater->lastCheckState(), CheckState::updateAvailable);
        QCOMPARE(fixture.browser.opened.size(), 1);
    }

    // The limit is inclusive: a feed of exactly maximumFeedBytes is read, and one byte more fails.
    void feedSizeLimit_data() {
        QTest::addColumn<qsizetype>("size");
        QTest::addColumn<CheckState>("state");
        QTest::newRow("at the limit") << UpdaterManager::maximumFeedBytes << CheckState::updateAvailable;
        QTest::newRow("one byte over") << UpdaterManager::maximumFeedBytes + 1 << CheckState::failed;
    }
    void feedSizeLimit() {
        QFETCH(qsizetype, size);
        QFETCH(CheckState, state);
        // A feed offering a newer version, padded with a comment to the size.
        QByteArray feed = appcastFeed({release("1.3")}) + "<!--";
        // The feed already ends in the four bytes of "<!--". Adding size minus the current length
        // minus three x's, then the three bytes of "-->", lands on size exactly: a 600-byte feed
        // aimed at 1000 bytes gets 397 x's.
        feed += QByteArray(size - feed.size() - 3, 'x') + "-->";
        QCOMPARE(feed.size(), size);
        Fixture fixture;
        fixture.server.enqueue(feedResponse(feed));
        QVERIFY(fixture.check());
        QCOMPARE(fixture.updater->lastCheckState(), state);
        if (state == CheckState::failed) {
            QCOMPARE(fixture.updater->lastCheckMessage(), failureText(u"update.error.tooLarge"_s));
            QVERIFY(fixture.browser.opened.isEmpty());
        }
    }

    // The timeout runs on the injected manual clock. The test steps to feedTimeout minus one
    // millisecond and sees the check still running and unavailable, then crosses the limit with
    // the last millisecond.
    void aServerThatHangsTimesOut() {
        Fixture fixture;
        fixture.server.enqueue(ScriptedResponse::noAnswer());
        fixture.updater->checkForUpdates();
        QVERIFY(fixture.server.waitForRequests(1));

        fixture.clock.advance(UpdaterManager::feedTimeout - 1ms);
        drainEvents();
        QVERIFY(fixture.checking());
        QVERIFY(!fixture.updater->canCheckForUpdates());

        fixture.clock.advance(1ms);
        QVERIFY(spinUntil([&] { return !fixture.checking(); }));
        QCOMPARE(fixture.updater->lastCheckState(), CheckState::failed);
        QCOMPARE(fixture.updater->lastCheckMessage(), failureText(u"update.error.timedOut"_s));
        QVERIFY(fixture.updater->canCheckForUpdates());
        // The request is given up, not left open.
        QVERIFY(spinUntil([&] { return fixture.server.abandonedRequests() == 1; }));

        // An answer that comes later changes nothing.
        QVERIFY(!fixture.server.answerWithheld(feedResponse(appcastFeed({release("9.0")}))));
        settleEvents();
        QCOMPARE(fixture.updater->lastCheckState(), CheckState::failed);
        QVERIFY(fixture.browser.opened.isEmpty());
    }

    // canCheckForUpdatesChanged must fire exactly twice, once when the check starts and once when
    // it ends, so the ignored second request emits nothing.
    void onlyOneCheckAtATime() {
        Fixture fixture;
        QSignalSpy canCheckChanges(fixture.updater.get(), &UpdaterManager::canCheckForUpdatesChanged);
        fixture.server.enqueue(ScriptedResponse::noAnswer());
        fixture.updater->checkForUpdates();
        QVERIFY(!fixture.updater->canCheckForUpdates());
        QCOMPARE(fixture.updater->lastCheckState(), CheckState::checking);
        QCOMPARE(fixture.updater->lastCheckMessage(), localized(u"update.checking"_s));
        QVERIFY(fixture.server.waitForRequests(1));

        // Asking again (the menu and the settings page both can) while the first runs does nothing.
        fixture.updater->checkForUpdates();
        settleEvents();
        QCOMPARE(fixture.server.requestCount(), 1);

        // Answering the held request ends the single check normally.
        QVERIFY(fixture.server.answerWithheld(feedResponse(appcastFeed({release("1.3")}))));
        QVERIFY(spinUntil([&] { return !fixture.checking(); }));
        QCOMPARE(fixture.updater->lastCheckState(), CheckState::updateAvailable);
        QVERIFY(fixture.updater->canCheckForUpdates());
        QCOMPARE(canCheckChanges.size(), 2);
        QCOMPARE(fixture.browser.opened.size(), 1);
    }

    // Destroying the updater mid-request must abandon the server exchange and cancel its sleep on
    // the manual clock, so advancing past feedTimeout afterwards finds nothing to wake.
    void destroyedWhileChecking() {
        Fixture fixture;
        fixture.server.enqueue(ScriptedResponse::noAnswer());
        fixture.updater->checkForUpdates();
        QVERIFY(fixture.server.waitForRequests(1));

        fixture.updater.reset();
        // The exchange is abandoned, its timer stopped, and nothing acts on an answer.
        QVERIFY(spinUntil([&] { return fixture.server.abandonedRequests() == 1; }));
        QCOMPARE(fixture.clock.pendingSleeps(), 0);
        QVERIFY(!fixture.server.answerWithheld(feedResponse(appcastFeed({release("9.0")}))));
        fixture.clock.advance(UpdaterManager::feedTimeout);
        settleEvents();
        QVERIFY(fixture.browser.opened.isEmpty());
    }
};
PELIO_TEST(UpdaterManagerTests)

#include "tst_UpdaterManager.moc"
