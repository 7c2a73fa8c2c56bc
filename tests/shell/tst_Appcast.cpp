/*
 * Tests two things: the version ordering that update checks rely on, and the reading of an RSS
 * update feed into items. Version rows give two strings and state whether they compare equal or
 * the first is lower; unreadable strings must give no version. Feed rows are wrapped by
 * appcastFeed into a full channel and passed through parseAppcast. The resulting items then go to
 * newestAppcastItem, and each item's downloadPage is checked for which link it picks.
 */
#include "AppcastFeed.h"
#include "TestRegistry.h"

#include "shell/Appcast.h"
#include "shell/AppcastVersion.h"

#include <QTest>

using namespace pelio;
using namespace pelio::test;
using namespace Qt::StringLiterals;

class AppcastVersionTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Each row is an ordered pair: when `equal` is false, `lower` must sort strictly below
    // `higher`; when true, the two must compare equal in both directions.
    void ordering_data() {
        QTest::addColumn<QString>("lower");
        QTest::addColumn<QString>("higher");
        QTest::addColumn<bool>("equal");
        // A text comparison would put "1.10" below "1.9"; each dot-separated part must be compared
        // as a number, so 10 > 9.
        QTest::newRow("numbers, not text") << u"1.9"_s << u"1.10"_s << false;
        QTest::newRow("missing parts are zero") << u"1.2"_s << u"1.2.0"_s << true;
        QTest::newRow("many zeros") << u"1"_s << u"1.0.0.0"_s << true;
        QTest::newRow("leading zeros") << u"01.002"_s << u"1.2"_s << true;
        QTest::newRow("v prefix and white space") << u" v1.2.0 "_s << u"1.2"_s << true;
        // Everything after "+" is dropped before comparing, so both sides reduce to 1.2 even
        // though their metadata differs.
        QTest::newRow("build metadata ignored") << u"1.2.0+build.7"_s << u"1.2+other"_s << true;
        QTest::newRow("a later part decides") << u"1.2"_s << u"1.2.1"_s << false;
        QTest::newRow("zero then a part") << u"1"_s << u"1.0.1"_s << false;
        QTest::newRow("major beats the rest") << u"1.99.99"_s << u"2.0"_s << false;
        // The second parts are 2^64 and 2^64 + 1, one past the largest 64-bit unsigned value, so
        // parts must still order correctly when they do not fit a 64-bit integer.
        QTest::newRow("numbers beyond 64 bits")
            << u"1.18446744073709551616"_s << u"1.18446744073709551617"_s << false;
        // Here 100000 has more digits than 99999 and must come out higher, which rules out
        // comparing digit strings character by character.
        QTest::newRow("a long number beyond a short one") << u"1.99999"_s << u"1.100000"_s << false;
        // A label after "-" puts a version below the same version without one: 1.2-beta < 1.2, yet
        // 1.2-rc.1 > 1.1.9 in the next row.
        QTest::newRow("pre-release before its release") << u"1.2-beta"_s << u"1.2"_s << false;
        QTest::newRow("pre-release after the previous release") << u"1.1.9"_s << u"1.2-rc.1"_s << false;
        QTest::newRow("pre-release numbers as numbers") << u"1.2-beta.2"_s << u"1.2-beta.10"_s << false;
        // "b" and "beta", "a" and "alpha", "rc" and "RC", and "preview" and "rc" are spelled
        // differently but must rank the same, and the separators between stage and number are
        // optional.
        QTest::newRow("short stage spelling") << u"1.2b3"_s << u"1.2-beta.3"_s << true;
        QTest::newRow("stage case") << u"1.2-RC1"_s << u"1.2rc.1"_s << true;
        // The stage ranks tested here go dev < alpha < beta < rc (preview counting as rc), then
        // any other word, with other words in alphabetical order.
        QTest::newRow("dev before alpha") << u"1.2-dev"_s << u"1.2-alpha"_s << false;
        QTest::newRow("alpha before beta") << u"1.2a9"_s << u"1.2b1"_s << false;
        QTest::newRow("beta before rc") << u"1.2-beta.9"_s << u"1.2-rc.1"_s << false;
        QTest::newRow("preview is a release candidate") << u"1.2-preview2"_s << u"1.2rc2"_s << true;
        QTest::newRow("rc before other words") << u"1.2-rc.3"_s << u"1.2-snapshot"_s << false;
        QTest::newRow("other words alphabetically") << u"1.2-hotfix"_s << u"1.2-snapshot"_s << false;
        // A label that runs on past an equal prefix ranks higher, and in the next row a numeric
        // label part ranks below a word.
        QTest::newRow("a longer label after its prefix") << u"1.2-beta"_s << u"1.2-beta.1"_s << false;
        QTest::newRow("numbers before words in a label") << u"1.2-1"_s << u"1.2-alpha"_s << false;
    }
    // Both strings must parse. Equal pairs are checked with == and with <=> giving 0; ordered
    // pairs with !=, < and > so that each operator is exercised on its own.
    void ordering() {
        QFETCH(QString, lower);
        QFETCH(QString, higher);
        QFETCH(bool, equal);
        const auto a = AppcastVersion::parse(lower);
        const auto b = AppcastVersion::parse(higher);
        QVERIFY(a && b);
        if (equal) {
            QVERIFY(*a == *b);
            QVERIFY((*a <=> *b) == 0);
        } else {
            QVERIFY(*a != *b);
            QVERIFY(*a < *b);
            QVERIFY(*b > *a);
        }
    }

    // Each row must yield no version: nothing, white space only, a word, or a "v", "-" label or
    // "+" part with no number before it. Digits outside ASCII are not counted as numbers.
    void unreadable_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QString();
        QTest::newRow("white space") << u"  "_s;
        QTest::newRow("a word") << u"latest"_s;
        QTest::newRow("only v") << u"v"_s;
        QTest::newRow("label without a number") << u"-beta.1"_s;
        QTest::newRow("only build metadata") << u"+1.2"_s;
        QTest::newRow("non-ASCII digits") << u"١.٢"_s;
    }
    void unreadable() {
        QFETCH(QString, text);
        QVERIFY(!AppcastVersion::parse(text));
    }
};
PELIO_TEST(AppcastVersionTests)

class AppcastTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // One <item> body per row, with the fields expected after reading; an empty QString means the
    // field stays empty.
    void readsItems_data() {
        QTest::addColumn<QByteArray>("item");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("shortVersion");
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("notes");
        QTest::addColumn<QString>("enclosure");
        // Both version strings come from attributes of <enclosure>, not elements, while <link>
        // fills the link and unlisted elements such as minimumSystemVersion are ignored.
        QTest::newRow("versions on the enclosure")
            << QByteArray(
                   "<title>Version 1.3</title><link>https://example.com/1.3</link> "
                   "<sparkle:minimumSystemVersion>10.15</sparkle:minimumSystemVersion> <enclosure "
                   "url=\"https://example.com/pelio-1.3.tar.gz\" sparkle:version=\"130\" "
                   "sparkle:shortVersionString=\"1.3\" length=\"1024\" type=\"application/octet-stream\"/>")
            << u"130"_s << u"1.3"_s << u"https://example.com/1.3"_s << QString()
            << u"https://example.com/pelio-1.3.tar.gz"_s;
        // The white space around " 140 " and around the notes address is expected to be trimmed.
        QTest::newRow("versions as elements")
            << QByteArray(
                   "<sparkle:version> 140 </sparkle:version> "
                   "<sparkle:shortVersionString>1.4</sparkle:shortVersionString> <sparkle:releaseNotesLink> "
                   "https://example.com/notes/1.4 </sparkle:releaseNotesLink>")
            << u"140"_s << u"1.4"_s << QString() << u"https://example.com/notes/1.4"_s << QString();
        // The <sparkle:version> element beats the enclosure's attribute even though it comes after
        // it ("2" over "1"). The short version has no element, so it still comes from the
        // enclosure ("0.1").
        QTest::newRow("elements win over the enclosure")
            << QByteArray("<enclosure url=\"https://example.com/a\" sparkle:version=\"1\" "
                          "sparkle:shortVersionString=\"0.1\"/> <sparkle:version>2</sparkle:version>")
            << u"2"_s << u"0.1"_s << QString() << QString() << u"https://example.com/a"_s;
        // CDATA text is taken literally, raw "&" included, while "&amp;" inside the url attribute
        // must be decoded to "&".
        QTest::newRow("character data and entities")
            << QByteArray("<link><![CDATA[https://example.com/get?a=1&b=2]]></link> <enclosure "
                          "url=\"https://example.com/x?a=1&amp;b=2\"/>")
            << QString() << QString() << u"https://example.com/get?a=1&b=2"_s << QString()
            << u"https://example.com/x?a=1&b=2"_s;
        // When an element repeats, the first one wins: "first" and "one" are kept, "second" and
        // "two" are dropped.
        QTest::newRow("the first of repeated elements")
            << QByteArray(
                   "<link>https://example.com/first</link><link>https://example.com/second</link> <enclosure "
                   "url=\"https://example.com/one\"/><enclosure url=\"https://example.com/two\"/>")
            << QString() << QString() << u"https://example.com/first"_s << QString()
            << u"https://example.com/one"_s;
        // The <link> nested in <description><p> must not fill the item's link, so an unknown
        // element's whole subtree is passed over, not just its own tag.
        QTest::newRow("unknown elements skipped with their children")
            << QByteArray("<description><p><link>https://evil.example/</link></p></description> "
                          "<sparkle:version>3</sparkle:version>")
            << u"3"_s << QString() << QString() << QString() << QString();
    }
    // Each row must parse without error and give exactly one item. QTEST compares each field with
    // the same-named column.
    void readsItems() {
        QFETCH(QByteArray, item);
        const AppcastParseResult parsed = parseAppcast(appcastFeed({item}));
        QVERIFY2(!parsed.error, qPrintable(parsed.error.value_or(QString())));
        QCOMPARE(parsed.items.size(), 1);
        const AppcastItem& read = parsed.items.first();
        QTEST(read.version, "version");
        QTEST(read.shortVersionString, "shortVersion");
        QTEST(read.link, "link");
        QTEST(read.releaseNotesLink, "notes");
        QTEST(read.enclosureURL, "enclosure");
    }

    // Only <item> elements directly under <channel> count: the one inside <image> (9) and the one
    // after </channel> (8) are dropped. This feed also has no XML declaration, which must be
    // accepted.
    void readsEveryItemOfTheChannel() {
        const QByteArray feed = "<rss><channel> <item><sparkle:version>1</sparkle:version></item> "
                                "<image><item><sparkle:version>9</sparkle:version></item></image> "
                                "<item><sparkle:version>2</sparkle:version></item> "
                                "</channel><item><sparkle:version>8</sparkle:version></item></rss>";
        const AppcastParseResult parsed = parseAppcast(feed);
        QVERIFY(!parsed.error);
        QCOMPARE(parsed.items.size(), 2);
        QCOMPARE(parsed.items[0].version, u"1"_s);
        QCOMPARE(parsed.items[1].version, u"2"_s);
    }

    // Each row must give an error and no items, so a refused feed never yields partial results.
    void refusesDocuments_data() {
        QTest::addColumn<QByteArray>("feed");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("not XML") << QByteArray("{\"version\": \"9.9\"}");
        QTest::newRow("an HTML page")
            << QByteArray("<html><body><a href='https://example.com'>1.9</a></body></html>");
        QTest::newRow("another root")
            << QByteArray("<feed><item><sparkle:version>9</sparkle:version></item></feed>");
        // The feed ends in "</channel></rss>\n" (17 bytes); cutting off 12 leaves it ending in
        // "</cha", an unfinished tag.
        QTest::newRow("cut short") << appcastFeed({"<sparkle:version>9</sparkle:version>"}).chopped(12);
        QTest::newRow("mismatched tags") << QByteArray("<rss><channel><item></channel></item></rss>");
        // A complete feed followed by a second root element "<rss/>" is refused even though the
        // first one is well formed.
        QTest::newRow("a second root") << QByteArray(appcastFeed({}) + "<rss/>");
        QTest::newRow("an undeclared entity")
            << QByteArray("<rss><channel><item><link>&nope;</link></item></channel></rss>");
        // The entity expansion here is small, but the next row shows that any DOCTYPE is refused,
        // even one that declares no entities.
        QTest::newRow("entity declarations") << QByteArray(
            "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]> "
            "<rss><channel><item><title>&b;&b;&b;</title></item></channel></rss>");
        QTest::newRow("a document type without entities")
            << QByteArray("<!DOCTYPE rss><rss><channel/></rss>");
    }
    void refusesDocuments() {
        QFETCH(QByteArray, feed);
        const AppcastParseResult parsed = parseAppcast(feed);
        QVERIFY(parsed.error);
        QVERIFY(parsed.items.isEmpty());
    }

    // Items are given in feed order; `newest` names the title of the item expected back, or is
    // empty when none is expected.
    void newestItem_data() {
        QTest::addColumn<QList<QByteArray>>("items");
        QTest::addColumn<QString>("newest"); // its title; empty: none
        QTest::newRow("by number, not by text or order")
            << QList<QByteArray>{"<title>a</title><sparkle:version>1.9</sparkle:version>",
                                 "<title>b</title><sparkle:version>1.10</sparkle:version>",
                                 "<title>c</title><sparkle:version>1.2</sparkle:version>"}
            << u"b"_s;
        // Version strings are compared, not feed order or build numbers: the build numbers (900
        // over 10) would pick "a", but the short version strings (1.3 over 1.2) must pick "b".
        QTest::newRow("the short version decides over the build number")
            << QList<QByteArray>{"<title>a</title><enclosure sparkle:version=\"900\" "
                                 "sparkle:shortVersionString=\"1.2\"/>",
                                 "<title>b</title><enclosure sparkle:version=\"10\" "
                                 "sparkle:shortVersionString=\"1.3\"/>"}
            << u"b"_s;
        // 2.0 and 2 compare equal, and the earlier item in the feed is kept on a tie.
        QTest::newRow("the first of equal versions")
            << QList<QByteArray>{"<title>a</title><sparkle:version>2.0</sparkle:version>",
                                 "<title>b</title><sparkle:version>2</sparkle:version>"}
            << u"a"_s;
        QTest::newRow("a release after its candidate")
            << QList<QByteArray>{"<title>a</title><sparkle:version>2.0-rc.2</sparkle:version>",
                                 "<title>b</title><sparkle:version>2.0</sparkle:version>"}
            << u"b"_s;
        // "latest" cannot be read as a version and "b" has none, so both are skipped and 0.9 wins
        // even though it is the only real number.
        QTest::newRow("items without a readable version are passed over")
            << QList<QByteArray>{"<title>a</title><sparkle:version>latest</sparkle:version>",
                                 "<title>b</title>", "<title>c</title><sparkle:version>0.9</sparkle:version>"}
            << u"c"_s;
        QTest::newRow("none readable") << QList<QByteArray>{"<title>a</title>"} << QString();
        QTest::newRow("no items") << QList<QByteArray>{} << QString();
    }
    // The feed must parse, and newestAppcastItem must return something exactly when a title is
    // expected.
    void newestItem() {
        QFETCH(QList<QByteArray>, items);
        QFETCH(QString, newest);
        const AppcastParseResult parsed = parseAppcast(appcastFeed(items));
        QVERIFY(!parsed.error);
        const std::optional<AppcastItem> found = newestAppcastItem(parsed.items);
        QCOMPARE(found.has_value(), !newest.isEmpty());
        if (found)
            QCOMPARE(found->title, newest);
    }

    // Preference order is link, then release notes link, then enclosure. A candidate is used only
    // if it is an absolute http or https address with a valid host; otherwise the next one is
    // tried.
    void downloadPage_data() {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("notes");
        QTest::addColumn<QString>("enclosure");
        QTest::addColumn<QString>("page");
        const QString link = u"https://example.com/release"_s;
        const QString notes = u"https://example.com/notes"_s;
        const QString file = u"https://downloads.example.com/pelio.tar.gz"_s;
        QTest::newRow("the link first") << link << notes << file << link;
        QTest::newRow("release notes without a link") << QString() << notes << file << notes;
        QTest::newRow("the enclosure last") << QString() << QString() << file << file;
        QTest::newRow("plain http") << u"http://example.com/r"_s << notes << file
                                    << u"http://example.com/r"_s;
        // The expected page has the scheme and host in lower case, the same form QUrl itself
        // produces when it parses this text.
        QTest::newRow("scheme in capitals")
            << u"HTTPS://Example.com/r"_s << QString() << QString() << u"https://example.com/r"_s;
        QTest::newRow("script link passed over") << u"javascript:alert(1)"_s << notes << file << notes;
        QTest::newRow("file link passed over") << u"file:///usr/bin/pelio"_s << QString() << file << file;
        QTest::newRow("data link passed over") << u"data:text/html,<b>1</b>"_s << QString() << file << file;
        QTest::newRow("relative link passed over") << u"/download"_s << QString() << file << file;
        QTest::newRow("host missing") << u"https:///download"_s << QString() << file << file;
        QTest::newRow("not an address") << u"https://exa mple.com/"_s << QString() << file << file;
        // All three are present but none is http or https, so the result is empty even though no
        // field is empty.
        QTest::newRow("nothing that may be opened") << u"javascript:alert(1)"_s << u"file:///etc/passwd"_s
                                                    << u"ftp://example.com/pelio.tar.gz"_s << QString();
        QTest::newRow("nothing at all") << QString() << QString() << QString() << QString();
    }
    void downloadPage() {
        QFETCH(QString, link);
        QFETCH(QString, notes);
        QFETCH(QString, enclosure);
        QFETCH(QString, page);
        AppcastItem item;
        item.link = link;
        item.releaseNotesLink = notes;
        item.enclosureURL = enclosure;
        // An empty expected page stands for a default QUrl, meaning no page can be opened.
        QCOMPARE(item.downloadPage(), page.isEmpty() ? QUrl() : QUrl(page));
    }
};
PELIO_TEST(AppcastTests)

#include "tst_Appcast.moc"
