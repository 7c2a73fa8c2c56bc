/*
 * Checks the text forms of four persisted enums in both directions, the rejection of near-miss
 * strings, the fixed iteration order, the output-language cycle, the diagnostic case names and the
 * hotkey labels, and then the user-facing names. Two helpers choose the enum from a kind string
 * and work on plain ints. This lets one data table drive rawValue and the matching FromRaw parser
 * for all four enums. The text tests build their expected strings from Localization::shared() with
 * the same key, so they hold in any locale.
 */
#include "TestRegistry.h"

#include "app/AppEnums.h"
#include "app/Localization.h"

#include <QTest>

using namespace pelio;
using namespace Qt::StringLiterals;

namespace {

// The persisted enums by name, so that one table covers all four.
QString rawOf(const QString& kind, int value) {
    // The kind string picks the enum the int is cast to. Any kind other than the first three is
    // treated as HotkeyMode.
    if (kind == u"OutputLanguage"_s)
        return rawValue(static_cast<OutputLanguage>(value));
    if (kind == u"BubblePositionMode"_s)
        return rawValue(static_cast<BubblePositionMode>(value));
    if (kind == u"SidebarTab"_s)
        return rawValue(static_cast<SidebarTab>(value));
    return rawValue(static_cast<HotkeyMode>(value));
}

std::optional<int> parse(const QString& kind, const QString& raw) {
    // Turns each parser's optional enum into an optional int so all four branches return one type.
    // An empty optional stays empty. For example, outputLanguageFromRaw("english") gives the
    // english enumerator, which becomes its int value.
    auto asInt = [](auto parsed) -> std::optional<int> {
        return parsed ? std::optional(static_cast<int>(*parsed)) : std::nullopt;
    };
    if (kind == u"OutputLanguage"_s)
        return asInt(outputLanguageFromRaw(raw));
    if (kind == u"BubblePositionMode"_s)
        return asInt(bubblePositionModeFromRaw(raw));
    if (kind == u"SidebarTab"_s)
        return asInt(sidebarTabFromRaw(raw));
    return asInt(hotkeyModeFromRaw(raw));
}

} // namespace

class AppEnumsTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void rawValues_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("raw");

        // The generic value parameter takes any of the four enums and stores it as int in the
        // shared column. The row is named from kind and raw text, for example "HotkeyMode
        // option+space".
        auto row = [](const QString& kind, auto value, const QString& raw) {
            QTest::addRow("%s %s", qPrintable(kind), qPrintable(raw))
                << kind << static_cast<int>(value) << raw;
        };
        row(u"OutputLanguage"_s, OutputLanguage::automatic, u"auto"_s);
        row(u"OutputLanguage"_s, OutputLanguage::mandarin, u"mandarin"_s);
        row(u"OutputLanguage"_s, OutputLanguage::english, u"english"_s);
        row(u"OutputLanguage"_s, OutputLanguage::cantonese, u"cantonese"_s);
        row(u"BubblePositionMode"_s, BubblePositionMode::bottom, u"bottom"_s);
        row(u"BubblePositionMode"_s, BubblePositionMode::pointer, u"pointer"_s);
        row(u"SidebarTab"_s, SidebarTab::dashboard, u"dashboard"_s);
        row(u"SidebarTab"_s, SidebarTab::help, u"help"_s);
        row(u"SidebarTab"_s, SidebarTab::settings, u"settings"_s);
        row(u"HotkeyMode"_s, HotkeyMode::fn, u"fn"_s);
        row(u"HotkeyMode"_s, HotkeyMode::optionSpace, u"option+space"_s);
        row(u"HotkeyMode"_s, HotkeyMode::controlSpace, u"control+space"_s);
        row(u"HotkeyMode"_s, HotkeyMode::commandSpace, u"command+space"_s);
    }

    void rawValues() {
        QFETCH(QString, kind);
        QFETCH(int, value);
        QFETCH(QString, raw);
        // Checks the round trip both ways: the enum gives exactly this text, and the text parses
        // back to the same int. The second compare sets the optional int against a plain int.
        QCOMPARE(rawOf(kind, value), raw);
        QCOMPARE(parse(kind, raw), value);
    }

    void unknownRawValuesYieldNothing_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("raw");

        // Parsing is exact. The C++ enumerator name, other capitalisation, surrounding spaces, an
        // empty string and display labels must all give no value.
        QTest::newRow("language: case name of the C++ enum") << u"OutputLanguage"_s << u"automatic"_s;
        QTest::newRow("language: capitalised") << u"OutputLanguage"_s << u"Auto"_s;
        QTest::newRow("language: padded") << u"OutputLanguage"_s << u" english"_s;
        QTest::newRow("language: empty") << u"OutputLanguage"_s << QString();
        QTest::newRow("bubble: unknown") << u"BubblePositionMode"_s << u"top"_s;
        QTest::newRow("tab: display name") << u"SidebarTab"_s << u"Home"_s;
        QTest::newRow("hotkey: case name of the C++ enum") << u"HotkeyMode"_s << u"optionSpace"_s;
        QTest::newRow("hotkey: spaced") << u"HotkeyMode"_s << u"option + space"_s;
        QTest::newRow("hotkey: display label") << u"HotkeyMode"_s << u"Fn"_s;
        QTest::newRow("hotkey: unsupported modifier") << u"HotkeyMode"_s << u"shift+space"_s;
    }

    void unknownRawValuesYieldNothing() {
        QFETCH(QString, kind);
        QFETCH(QString, raw);
        QCOMPARE(parse(kind, raw), std::nullopt);
    }

    void iterationOrder() {
        // Each all* range is compared element by element, so reordering an enum's list changes
        // what settings screens and cycles see and fails here.
        QCOMPARE(QList<OutputLanguage>(allOutputLanguages.begin(), allOutputLanguages.end()),
                 (QList<OutputLanguage>{OutputLanguage::automatic, OutputLanguage::mandarin,
                                        OutputLanguage::english, OutputLanguage::cantonese}));
        QCOMPARE(QList<HotkeyMode>(allHotkeyModes.begin(), allHotkeyModes.end()),
                 (QList<HotkeyMode>{HotkeyMode::fn, HotkeyMode::optionSpace, HotkeyMode::controlSpace,
                                    HotkeyMode::commandSpace}));
        QCOMPARE(QList<SidebarTab>(allSidebarTabs.begin(), allSidebarTabs.end()),
                 (QList<SidebarTab>{SidebarTab::dashboard, SidebarTab::help, SidebarTab::settings}));
        QCOMPARE(QList<BubblePositionMode>(allBubblePositionModes.begin(), allBubblePositionModes.end()),
                 (QList<BubblePositionMode>{BubblePositionMode::bottom, BubblePositionMode::pointer}));
    }

    void shiftCycle_data() {
        QTest::addColumn<OutputLanguage>("from");
        QTest::addColumn<OutputLanguage>("to");
        QTest::newRow("auto") << OutputLanguage::automatic << OutputLanguage::mandarin;
        QTest::newRow("mandarin") << OutputLanguage::mandarin << OutputLanguage::english;
        QTest::newRow("english") << OutputLanguage::english << OutputLanguage::cantonese;
        // The cycle follows the same order as allOutputLanguages and wraps from the last language
        // back to automatic.
        QTest::newRow("cantonese wraps") << OutputLanguage::cantonese << OutputLanguage::automatic;
    }

    void shiftCycle() {
        QFETCH(OutputLanguage, from);
        QTEST(nextOutputLanguage(from), "to");
    }

    void caseNamesForDiagnostics_data() {
        QTest::addColumn<OutputLanguage>("language");
        QTest::addColumn<QString>("name");
        // For every language the diagnostic case name equals its raw value, including "auto"
        // rather than the enumerator name automatic.
        QTest::newRow("auto") << OutputLanguage::automatic << u"auto"_s;
        QTest::newRow("mandarin") << OutputLanguage::mandarin << u"mandarin"_s;
        QTest::newRow("english") << OutputLanguage::english << u"english"_s;
        QTest::newRow("cantonese") << OutputLanguage::cantonese << u"cantonese"_s;
    }

    void caseNamesForDiagnostics() {
        QFETCH(OutputLanguage, language);
        QTEST(caseName(language), "name");
    }

    void hotkeyDisplayLabels_data() {
        QTest::addColumn<HotkeyMode>("mode");
        QTest::addColumn<QString>("label");
        // Only fn is plain text. The three modifier modes are a symbol followed by a space and
        // "Space".
        QTest::newRow("fn") << HotkeyMode::fn << u"Fn"_s;
        QTest::newRow("option") << HotkeyMode::optionSpace << u"⌥ Space"_s;
        QTest::newRow("control") << HotkeyMode::controlSpace << u"⌃ Space"_s;
        QTest::newRow("command") << HotkeyMode::commandSpace << u"⌘ Space"_s;
    }

    void hotkeyDisplayLabels() {
        QFETCH(HotkeyMode, mode);
        QTEST(displayLabel(mode), "label");
    }
};
PELIO_TEST(AppEnumsTests)

// The user-facing names are looked up in the string tables of the current locale.
class AppEnumsTextTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void statusText_data() {
        QTest::addColumn<VoiceMode>("mode");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("fallback");
        // Only idle passes a fallback text. The other modes use an invalid QVariant, which the
        // test turns into no fallback.
        QTest::newRow("idle") << VoiceMode::idle << u"status.ready"_s << QVariant(u"Ready"_s);
        QTest::newRow("connecting") << VoiceMode::connecting << u"status.connecting"_s << QVariant();
        QTest::newRow("listening") << VoiceMode::listening << u"status.listening"_s << QVariant();
        QTest::newRow("processing") << VoiceMode::processing << u"status.processing"_s << QVariant();
        QTest::newRow("error") << VoiceMode::error << u"status.error"_s << QVariant();
    }

    void statusText() {
        QFETCH(VoiceMode, mode);
        QFETCH(QString, key);
        QFETCH(QVariant, fallback);
        // An invalid QVariant becomes std::nullopt and a valid one becomes its string, matching
        // the optional fallback parameter of Localization::text.
        const std::optional<QString> given =
            fallback.isValid() ? std::optional(fallback.toString()) : std::nullopt;
        QCOMPARE(pelio::statusText(mode), Localization::shared().text(key, given));
        // Fails when the text equals the lookup key itself, which the message treats as an
        // untranslated key reaching the status line.
        QVERIFY2(pelio::statusText(mode) != key, "the status line shows a raw key");
    }

    // The info mode has no status line of its own, so it yields an empty string, not a key or a
    // fallback.
    void infoHasNoStatusText() { QCOMPARE(pelio::statusText(VoiceMode::info), QString()); }

    void outputLanguageNames_data() {
        QTest::addColumn<OutputLanguage>("language");
        QTest::addColumn<QString>("key");
        QTest::newRow("auto") << OutputLanguage::automatic << u"language.auto"_s;
        QTest::newRow("mandarin") << OutputLanguage::mandarin << u"language.mandarin"_s;
        QTest::newRow("english") << OutputLanguage::english << u"language.english"_s;
        QTest::newRow("cantonese") << OutputLanguage::cantonese << u"language.cantonese"_s;
    }

    void outputLanguageNames() {
        QFETCH(OutputLanguage, language);
        QFETCH(QString, key);
        // No fallback is passed here, so the key must exist in the current string table for the
        // name to be meaningful.
        QVERIFY(Localization::shared().contains(key));
        QCOMPARE(displayName(language), Localization::shared().text(key));
    }

    void bubblePositionNames_data() {
        QTest::addColumn<BubblePositionMode>("mode");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("fallback");
        QTest::newRow("bottom") << BubblePositionMode::bottom << u"settings.bubblePosition.bottom"_s
                                << u"Bottom"_s;
        QTest::newRow("pointer") << BubblePositionMode::pointer << u"settings.bubblePosition.pointer"_s
                                 << u"Pointer"_s;
    }

    void bubblePositionNames() {
        QFETCH(BubblePositionMode, mode);
        QFETCH(QString, key);
        QFETCH(QString, fallback);
        // The fallback is the English word, so the name stays readable if the key is missing.
        QCOMPARE(displayName(mode), Localization::shared().text(key, fallback));
        QVERIFY(displayName(mode) != key);
    }
};
PELIO_TEST(AppEnumsTextTests)

#include "tst_AppEnums.moc"
