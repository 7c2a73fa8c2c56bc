/*
 * Tests Localization: the order text() uses across the user's table, the English base table, an
 * optional fallback and the key itself; filling %@ placeholders; mapping a QLocale to a table
 * name; loading JSON tables; and the shared instance. StringTableTests checks the tables shipped
 * under :/pelio/strings. They must be well-formed JSON objects of non-blank strings, and they must
 * have the same keys and the same %@ counts. Every key the sources under PELIO_SOURCE_DIR look up
 * must also have an English text.
 */
#include "TestRegistry.h"

#include "app/AppEnums.h"
#include "app/Localization.h"

#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

using namespace pelio;
using namespace Qt::StringLiterals;

namespace {

// English must stay first, because tablesHaveTheSameKeysAndPlaceholders skips it with mid(1) and
// compares the other tables against it.
const QStringList tableNames{u"en"_s, u"zh_Hans"_s, u"zh_Hant"_s};

QString tablePath(const QString& name) {
    // For example, "zh_Hans" becomes ":/pelio/strings/zh_Hans.json".
    return u":/pelio/strings/"_s + name + u".json"_s;
}

// Keys are sorted so that list comparisons and the failure messages do not depend on the table's
// iteration order.
QStringList sortedKeys(const Localization::Table& table) {
    QStringList keys = table.keys();
    keys.sort();
    return keys;
}

// Returns the keys of a that are absent from b, in a's order. QStringList::contains is a linear
// scan for each key.
QStringList difference(const QStringList& a, const QStringList& b) {
    QStringList only;
    for (const QString& key : a) {
        if (!b.contains(key))
            only << key;
    }
    return only;
}

} // namespace

class LocalizationLookupTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void fallbackRule_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("fallback");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("text");

        QTest::newRow("user's table first")
            << u"both"_s << QVariant() << QStringList() << u"preferred both"_s;
        QTest::newRow("only in the user's table")
            << u"a"_s << QVariant() << QStringList() << u"preferred a"_s;
        QTest::newRow("English base when the user's table lacks it")
            << u"b"_s << QVariant() << QStringList() << u"base b"_s;
        // A table text wins over a given fallback: "b" is only in the base table, and base text is
        // still returned instead of "Fallback".
        QTest::newRow("a table text beats the fallback")
            << u"b"_s << QVariant(u"Fallback"_s) << QStringList() << u"base b"_s;
        QTest::newRow("fallback when no table has it")
            << u"status.ready"_s << QVariant(u"Ready"_s) << QStringList() << u"Ready"_s;
        // An empty fallback counts as given, so text() returns the empty string rather than
        // falling through to the key.
        QTest::newRow("an empty fallback is still given")
            << u"missing"_s << QVariant(QString()) << QStringList() << QString();
        QTest::newRow("the key when there is no fallback")
            << u"status.connecting"_s << QVariant() << QStringList() << u"status.connecting"_s;
        // The key itself contains %@; the found text, not the key, is filled with the arguments.
        QTest::newRow("arguments fill the user's text")
            << u"greet %@"_s << QVariant() << QStringList{u"Ann"_s} << u"Hallo Ann!"_s;
        QTest::newRow("arguments fill the base text")
            << u"count %@ %@"_s << QVariant() << QStringList{u"3"_s, u"words"_s} << u"3 words counted"_s;
        QTest::newRow("arguments fill the fallback")
            << u"missing"_s << QVariant(u"Microphone: %@"_s) << QStringList{u"USB"_s} << u"Microphone: USB"_s;
        // When nothing else exists, the key itself is used as the format, so "error.configMissing
        // %@" with one argument fills to the row's text.
        QTest::newRow("arguments fill the key")
            << u"error.configMissing %@"_s << QVariant() << QStringList{u"Not authenticated"_s}
            << u"error.configMissing Not authenticated"_s;
    }

    void fallbackRule() {
        QFETCH(QString, key);
        QFETCH(QVariant, fallback);
        QFETCH(QStringList, arguments);
        const Localization tables(
            {{u"both"_s, u"preferred both"_s}, {u"a"_s, u"preferred a"_s}, {u"greet %@"_s, u"Hallo %@!"_s}},
            {{u"both"_s, u"base both"_s},
             {u"b"_s, u"base b"_s},
             {u"greet %@"_s, u"Hello %@!"_s},
             {u"count %@ %@"_s, u"%@ %@ counted"_s}});
        // An invalid QVariant stands for no fallback (nullopt), while a valid empty string becomes
        // a present but empty fallback.
        const std::optional<QString> given =
            fallback.isValid() ? std::optional(fallback.toString()) : std::nullopt;
        QTEST(tables.text(key, given, arguments), "text");
        // contains() is true only for keys present in one of the two tables; a fallback or the key
        // itself never makes it true.
        QCOMPARE(tables.contains(key), key == u"both"_s || key == u"a"_s || key == u"b"_s ||
                                           key == u"greet %@"_s || key == u"count %@ %@"_s);
    }

    void placeholders_data() {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("text");

        QTest::newRow("in order") << u"%@ then %@"_s << QStringList{u"first"_s, u"second"_s}
                                  << u"first then second"_s;
        QTest::newRow("adjacent") << u"%@%@"_s << QStringList{u"a"_s, u"b"_s} << u"ab"_s;
        // Placeholders without an argument are left in place, and arguments beyond the last
        // placeholder are ignored.
        QTest::newRow("surplus placeholders stay")
            << u"%@ and %@"_s << QStringList{u"one"_s} << u"one and %@"_s;
        QTest::newRow("surplus arguments are dropped")
            << u"Hi %@"_s << QStringList{u"Ann"_s, u"Bob"_s} << u"Hi Ann"_s;
        QTest::newRow("no arguments") << u"Registering %@…"_s << QStringList() << u"Registering %@…"_s;
        QTest::newRow("no placeholder") << u"Ready"_s << QStringList{u"x"_s} << u"Ready"_s;
        QTest::newRow("empty format") << QString() << QStringList{u"x"_s} << QString();
        // Inserted arguments are not rescanned: the first argument "%@" stays literal and the
        // second %@ takes "b".
        QTest::newRow("arguments are not formats")
            << u"%@ / %@"_s << QStringList{u"%@"_s, u"b"_s} << u"%@ / b"_s;
        // Unlike QString::arg, only %@ is a placeholder: %1 and a bare % pass through untouched.
        QTest::newRow("Qt markers are plain text")
            << u"%1 %@ 100%"_s << QStringList{u"x"_s} << u"%1 x 100%"_s;
        QTest::newRow("empty argument") << u"[%@]"_s << QStringList{QString()} << u"[]"_s;
    }

    void placeholders() {
        QFETCH(QString, format);
        QFETCH(QStringList, arguments);
        QTEST(fillPlaceholders(format, arguments), "text");
    }

    void tableNameForLocale_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("table");

        QTest::newRow("English") << u"en_US"_s << u"en"_s;
        // The C locale and every non-Chinese language fall back to the English table.
        QTest::newRow("C") << u"C"_s << u"en"_s;
        QTest::newRow("French") << u"fr_FR"_s << u"en"_s;
        QTest::newRow("Japanese") << u"ja_JP"_s << u"en"_s;
        QTest::newRow("mainland China") << u"zh_CN"_s << u"zh_Hans"_s;
        QTest::newRow("Singapore") << u"zh_SG"_s << u"zh_Hans"_s;
        // Chinese without a territory reads Simplified, while Taiwan, Hong Kong and Macau read
        // Traditional.
        QTest::newRow("Chinese, no territory") << u"zh"_s << u"zh_Hans"_s;
        QTest::newRow("Taiwan") << u"zh_TW"_s << u"zh_Hant"_s;
        QTest::newRow("Hong Kong") << u"zh_HK"_s << u"zh_Hant"_s;
        QTest::newRow("Macau") << u"zh_MO"_s << u"zh_Hant"_s;
        QTest::newRow("Traditional script") << u"zh_Hant"_s << u"zh_Hant"_s;
        // An explicit script outranks the territory: zh_Hans_HK reads Simplified even though Hong
        // Kong alone maps to Traditional.
        QTest::newRow("Simplified script in Hong Kong") << u"zh_Hans_HK"_s << u"zh_Hans"_s;
        // Cantonese speakers read the Traditional table, or the Simplified one where they write that script.
        QTest::newRow("Cantonese, Hong Kong") << u"yue_HK"_s << u"zh_Hant"_s;
        QTest::newRow("Cantonese, Simplified") << u"yue_CN"_s << u"zh_Hans"_s;
    }

    void tableNameForLocale() {
        QFETCH(QString, locale);
        QTEST(Localization::tableName(QLocale(locale)), "table");
    }

    // Each locale reads its own table, and English only where that table has no entry.
    void forLocaleReadsTheTable_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("table");
        QTest::newRow("English") << u"en_GB"_s << u"en"_s;
        QTest::newRow("Simplified") << u"zh_CN"_s << u"zh_Hans"_s;
        QTest::newRow("Traditional") << u"zh_TW"_s << u"zh_Hant"_s;
    }

    void forLocaleReadsTheTable() {
        QFETCH(QString, locale);
        QFETCH(QString, table);
        const Localization tables = Localization::forLocale(QLocale(locale));
        const Localization::Table expected = Localization::loadTable(tablePath(table));
        // A missing or unreadable resource would make the table empty and the loop below vacuous,
        // so emptiness fails the test.
        QVERIFY(!expected.isEmpty());
        // Every entry of the locale's own table must be what text() returns for that locale.
        for (auto it = expected.cbegin(); it != expected.cend(); ++it)
            QCOMPARE(tables.text(it.key()), it.value());
        QVERIFY(!tables.contains(u"no.such.key"_s));
    }

    void sharedFollowsTheSystemLocale() {
        // Only a few sample keys are compared, because shared() is built from whatever locale the
        // test machine has.
        const Localization system = Localization::forLocale(QLocale::system());
        for (const QString& key : {u"status.ready"_s, u"language.auto"_s, u"error.noTextSelected"_s})
            QCOMPARE(Localization::shared().text(key), system.text(key));
        // shared() returns the same object on every call.
        QCOMPARE(&Localization::shared(), &Localization::shared());
        // The free function localized() must give the same result as the shared tables, including
        // argument filling.
        QCOMPARE(localized(u"menu.input.summary"_s, std::nullopt, {u"USB"_s}),
                 system.text(u"menu.input.summary"_s, std::nullopt, {u"USB"_s}));
    }

    void unreadableTablesAreEmpty_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("keys");
        QTest::newRow("broken JSON") << QByteArray("{\"status.ready\": \"Ready\"") << QStringList();
        QTest::newRow("not an object") << QByteArray("[\"Ready\"]") << QStringList();
        // Values that are not strings are dropped and a nested object is not flattened, so only
        // "a" survives.
        QTest::newRow("non-string values are skipped")
            << QByteArray("{\"a\": \"A\", \"b\": 1, \"c\": null, \"d\": {\"e\": \"E\"}}")
            << QStringList{u"a"_s};
    }

    void unreadableTablesAreEmpty() {
        QFETCH(QByteArray, content);
        QFETCH(QStringList, keys);
        // The temporary directory and the written table are removed when dir goes out of scope.
        QTemporaryDir dir;
        const QString path = dir.filePath(u"table.json"_s);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        QCOMPARE(sortedKeys(Localization::loadTable(path)), keys);
        // A resource path that does not exist also loads as an empty table rather than failing.
        QVERIFY(Localization::loadTable(u":/pelio/strings/xx.json"_s).isEmpty());
    }
};
PELIO_TEST(LocalizationLookupTests)

// The shipped string tables, and the keys the code looks up in them.
class StringTableTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void tablesAreWellFormed_data() {
        QTest::addColumn<QString>("name");
        for (const QString& name : tableNames)
            QTest::newRow(qPrintable(name)) << name;
    }

    // The raw JSON is parsed here instead of calling loadTable, because loadTable quietly drops
    // parse errors and non-string values that this test must report.
    void tablesAreWellFormed() {
        QFETCH(QString, name);
        QFile file(tablePath(name));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
        QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
        QVERIFY(document.isObject());
        const QJsonObject object = document.object();
        QVERIFY(!object.isEmpty());
        for (auto it = object.begin(); it != object.end(); ++it) {
            QVERIFY2(it.value().isString(), qPrintable(it.key()));
            // Whitespace-only texts are rejected too, since a user would see a blank label.
            QVERIFY2(!it.value().toString().trimmed().isEmpty(), qPrintable(it.key()));
        }
    }

    // Each translated table must have exactly English's key set. Each text must carry the same
    // number of %@ as its English text, so fillPlaceholders fills the same slots in every
    // language.
    void tablesHaveTheSameKeysAndPlaceholders() {
        const Localization::Table english = Localization::loadTable(tablePath(u"en"_s));
        for (const QString& name : tableNames.mid(1)) {
            const Localization::Table table = Localization::loadTable(tablePath(name));
            const QStringList missing = difference(sortedKeys(english), sortedKeys(table));
            const QStringList extra = difference(sortedKeys(table), sortedKeys(english));
            QVERIFY2(missing.isEmpty(), qPrintable(name + u" lacks: "_s + missing.join(u", "_s)));
            QVERIFY2(extra.isEmpty(), qPrintable(name + u" has unknown: "_s + extra.join(u", "_s)));
            for (auto it = english.cbegin(); it != english.cend(); ++it) {
                QVERIFY2(table.value(it.key()).count(u"%@"_s) == it.value().count(u"%@"_s),
                         qPrintable(name + u": placeholders of "_s + it.key()));
            }
        }
    }

    // A user never sees a raw key: every key the code looks up has an English text.
    void everyKeyUsedInCodeHasAnEnglishText() {
        const Localization::Table english = Localization::loadTable(tablePath(u"en"_s));
        const QString root = QStringLiteral(PELIO_SOURCE_DIR) + u"/PelioKit"_s;
        // Matches calls of localized( or .text( whose first argument is a u"..."_s or
        // QStringLiteral("...") literal. Group 1 or 2 captures the literal's body, escaped
        // characters included; keys computed at run time are not seen.
        static const QRegularExpression lookup(
            u"(?:\\blocalized|\\.text)\\(\\s*(?:u\"((?:[^\"\\\\]|\\\\.)*)\"_s|QStringLiteral\\(\"((?:[^\"\\\\]|\\\\.)*)\"\\))"_s);

        QSet<QString> used;
        QStringList unknownPrefixes;
        QDirIterator files(root, {u"*.cpp"_s, u"*.h"_s}, QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString path = files.next();
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QString source = QString::fromUtf8(file.readAll());
            for (const auto& match : lookup.globalMatch(source)) {
                // captured(1) is null when the QStringLiteral alternative matched, so group 2
                // holds the key.
                const QString key = match.captured(1).isNull() ? match.captured(2) : match.captured(1);
                // A literal ending in '.' is a prefix completed at run time. Only "language." can
                // be expanded here, and any other prefix is collected as a failure below.
                if (key == u"language."_s) {
                    // Built from an output language's raw value.
                    for (OutputLanguage language : allOutputLanguages)
                        used.insert(u"language."_s + rawValue(language));
                } else if (key.endsWith(u'.')) {
                    // root.size() + 1 also drops the slash, so the report shows a path relative to
                    // PelioKit.
                    unknownPrefixes << path.mid(root.size() + 1) + u": "_s + key;
                } else {
                    used.insert(key);
                }
            }
        }
        QVERIFY2(unknownPrefixes.isEmpty(),
                 qPrintable(u"keys built at run time that this check cannot resolve: "_s +
                            unknownPrefixes.join(u"; "_s)));
        // The scan itself works: it found the status texts and the language names.
        QVERIFY(used.contains(u"status.ready"_s));
        QVERIFY(used.contains(u"language.cantonese"_s));

        // Keys formed by PelioError and the ones the session texts depend on.
        for (const char* prefix : {"error.audioSetup ", "error.asrFailed ", "error.llmFailed ",
                                   "error.configMissing ", "error.permissionDenied "})
            used.insert(QString::fromLatin1(prefix) + u"%@"_s);
        used.insert(u"error.noTextSelected"_s);
        used.insert(u"error.networkUnavailable"_s);
        used.insert(u"error.aiUnavailable"_s);
        used.insert(u"command.noAction"_s);
        used.insert(u"language.auto"_s);

        QStringList missing;
        // std::as_const keeps the range-for from detaching the QSet.
        for (const QString& key : std::as_const(used)) {
            if (!english.contains(key))
                missing << key;
        }
        missing.sort();
        QVERIFY2(missing.isEmpty(), qPrintable(u"no English text for: "_s + missing.join(u", "_s)));
    }
};
PELIO_TEST(StringTableTests)

#include "tst_Localization.moc"
