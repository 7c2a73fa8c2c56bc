#include "ManualClock.h"
#include "PlatformFakes.h"
#include "TestRegistry.h"

#include "platform/KeyVocabulary.h"
#include "system/AccessibilityService.h"

#include <QTest>
#include <QTimer>

using namespace pelio;
using namespace pelio::platform;
using namespace pelio::test;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

const QString ellipsis = QString(QChar(0x2026));

// A frontmost application with a focused window and a focused element inside it.
struct Desktop {
    FakeAccessibilityBridge bridge;
    FakePasteboard pasteboard;
    FakeKeySynthesizer keys;
    ManualClock clock;
    AccessibilityService service{bridge, pasteboard, keys, clock};
    std::shared_ptr<FakeElement> appElement = makeElement(u"AXApplication"_s);
    std::shared_ptr<FakeElement> window = makeElement(u"AXWindow"_s);
    std::shared_ptr<FakeElement> focused;

    Desktop() {
        FrontmostApplication app;
        app.localizedName = u"Notes"_s;
        app.bundleIdentifier = u"org.example.Notes"_s;
        app.processIdentifier = 42;
        app.displayClient = 0x400000;
        app.element = appElement;
        bridge.app = app;
        appElement->set(AXAttribute::FocusedWindow, ElementRef(window));
        adopt(appElement, window);
    }
    void focus(const std::shared_ptr<FakeElement>& element) {
        focused = element;
        appElement->set(AXAttribute::FocusedUIElement, ElementRef(element));
    }
    // Reads the selection while the clock runs past the copy wait.
    std::optional<QString> readSelection() {
        QTimer::singleShot(0, &service, [this] { clock.advance(AccessibilityService::copyWait); });
        return service.readSelectedText();
    }
};

std::shared_ptr<FakeElement> field(const QString& role, const QString& label, const QString& value) {
    return makeElement(role, {{AXAttribute::Description, label}, {AXAttribute::Value, value}});
}

QString repeated(const QString& unit, int times) { return unit.repeated(times); }

} // namespace

class AccessibilityContextTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void noFrontmostApplicationGivesNothing() {
        Desktop d;
        d.bridge.app.reset();
        QVERIFY(d.service.readContext().isEmpty());
    }

    void applicationWithoutAccessibilityGivesItsNamesOnly() {
        Desktop d;
        d.bridge.app->element = nullptr;
        d.bridge.app->localizedName.reset();
        QCOMPARE(d.service.readContext(),
                 (WritingContext{{u"appName"_s, u"Unknown"_s}, {u"bundleId"_s, u"org.example.Notes"_s}}));
    }

    void focusedElementDescribesItself() {
        Desktop d;
        d.window->set(AXAttribute::Title, u"Draft — Notes"_s);
        auto area = makeElement(AXRole::TextArea, {{AXAttribute::RoleDescription, u"text area"_s},
                                                   {AXAttribute::Title, u""_s},
                                                   {AXAttribute::PlaceholderValue, u"Write here"_s},
                                                   {AXAttribute::Identifier, u"body"_s},
                                                   {AXAttribute::Value, u"Dear team,"_s}});
        auto group = makeElement(u"AXGroup"_s, {{AXAttribute::Title, u"Editor"_s}, {AXAttribute::Description, u"Body"_s}});
        auto scroll = makeElement(u"AXScrollArea"_s);
        adopt(d.window, group);
        adopt(group, scroll);
        adopt(scroll, area);
        d.focus(area);
        const WritingContext context = d.service.readContext();
        QCOMPARE(context.value(u"windowTitle"_s), u"Draft — Notes"_s);
        QCOMPARE(context.value(u"role"_s), u"AXTextArea"_s);
        QCOMPARE(context.value(u"roleDescription"_s), u"text area"_s);
        QVERIFY(!context.contains(u"title"_s));
        QVERIFY(!context.contains(u"description"_s));
        QCOMPARE(context.value(u"placeholder"_s), u"Write here"_s);
        QCOMPARE(context.value(u"identifier"_s), u"body"_s);
        QCOMPARE(context.value(u"existingText"_s), u"Dear team,"_s);
        QCOMPARE(context.value(u"parentChain"_s), u"AXGroup(Editor — Body) > AXWindow(Draft — Notes)"_s);
        // The placeholder labels the text area in the window walk.
        QCOMPARE(context.value(u"field:Write here"_s), u"Dear team,"_s);
    }

    void parentChainListsNearestFirstAndStopsAfterFive() {
        Desktop d;
        auto leaf = makeElement(AXRole::TextField);
        auto current = leaf;
        for (int level = 1; level <= 7; ++level) {
            auto ancestor = makeElement(u"AXGroup"_s, {{AXAttribute::Title, u"L%1"_s.arg(level)}});
            if (level == 2)
                ancestor->set(AXAttribute::Title, u""_s);
            adopt(ancestor, current);
            current = ancestor;
        }
        d.focus(leaf);
        QCOMPARE(d.service.readContext().value(u"parentChain"_s),
                 u"AXGroup(L1) > AXGroup(L3) > AXGroup(L4) > AXGroup(L5)"_s);
    }

    void ancestorsWithoutNamesGiveNoChain() {
        Desktop d;
        auto leaf = makeElement(AXRole::TextField);
        adopt(d.window, leaf);
        d.focus(leaf);
        QVERIFY(!d.service.readContext().contains(u"parentChain"_s));
    }

    void valuesAreCutByUserPerceivedCharacters_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("existingText");
        QTest::addColumn<QString>("fieldValue");
        const QString family = u"👨‍👩‍👧"_s; // one character of five code points
        QTest::newRow("500 letters") << repeated(u"a"_s, 500) << repeated(u"a"_s, 200) + ellipsis
                                     << repeated(u"a"_s, 150) + ellipsis;
        QTest::newRow("exactly 200") << repeated(u"b"_s, 200) << repeated(u"b"_s, 200) << repeated(u"b"_s, 150) + ellipsis;
        QTest::newRow("151") << repeated(u"c"_s, 151) << repeated(u"c"_s, 151) << repeated(u"c"_s, 150) + ellipsis;
        QTest::newRow("exactly 150") << repeated(u"d"_s, 150) << repeated(u"d"_s, 150) << repeated(u"d"_s, 150);
        QTest::newRow("emoji") << repeated(family, 201) << repeated(family, 200) + ellipsis
                               << repeated(family, 150) + ellipsis;
        QTest::newRow("combining marks") << repeated(u"e\u0301"_s, 150) << repeated(u"e\u0301"_s, 150)
                                         << repeated(u"e\u0301"_s, 150);
    }
    void valuesAreCutByUserPerceivedCharacters() {
        QFETCH(QString, value);
        QFETCH(QString, existingText);
        QFETCH(QString, fieldValue);
        Desktop d;
        auto area = field(AXRole::TextArea, u"Body"_s, value);
        adopt(d.window, area);
        d.focus(area);
        const WritingContext context = d.service.readContext();
        QCOMPARE(context.value(u"existingText"_s), existingText);
        QCOMPARE(context.value(u"field:Body"_s), fieldValue);
    }

    void labelsComeFromTheFirstNamedSource_data() {
        QTest::addColumn<QStringList>("sources"); // description, title, title element value, its title, placeholder
        QTest::addColumn<QString>("label");
        QTest::newRow("description") << QStringList{u"D"_s, u"T"_s, u"V"_s, u"VT"_s, u"P"_s} << u"D"_s;
        QTest::newRow("title") << QStringList{u""_s, u"T"_s, u"V"_s, u"VT"_s, u"P"_s} << u"T"_s;
        QTest::newRow("label element value") << QStringList{u""_s, u""_s, u"V"_s, u"VT"_s, u"P"_s} << u"V"_s;
        QTest::newRow("label element title") << QStringList{u""_s, u""_s, u""_s, u"VT"_s, u"P"_s} << u"VT"_s;
        QTest::newRow("placeholder") << QStringList{u""_s, u""_s, u""_s, u""_s, u"P"_s} << u"P"_s;
        QTest::newRow("none") << QStringList{u""_s, u""_s, u""_s, u""_s, u""_s} << QString();
    }
    void labelsComeFromTheFirstNamedSource() {
        QFETCH(QStringList, sources);
        QFETCH(QString, label);
        Desktop d;
        auto labelElement = makeElement(u"AXStaticText"_s, {{AXAttribute::Value, sources[2]}, {AXAttribute::Title, sources[3]}});
        auto input = makeElement(AXRole::TextField, {{AXAttribute::Description, sources[0]},
                                                     {AXAttribute::Title, sources[1]},
                                                     {AXAttribute::PlaceholderValue, sources[4]},
                                                     {AXAttribute::Value, u"x"_s}});
        input->set(AXAttribute::TitleUIElement, ElementRef(labelElement));
        adopt(d.window, input);
        QStringList fields;
        for (const QString& key : d.service.readContext().keys()) {
            if (key.startsWith(u"field:"_s))
                fields.append(key.mid(6));
        }
        QCOMPARE(fields, label.isEmpty() ? QStringList() : QStringList{label});
    }

    void windowWalkFieldValues() {
        Desktop d;
        auto empty = field(AXRole::TextField, u"Subject"_s, u""_s);
        auto combined = field(AXRole::TextArea, u"Message"_s, u"\uFFFC"_s);
        adopt(combined, makeElement(u"AXStaticText"_s, {{AXAttribute::Value, u"Hello"_s}}));
        adopt(combined, makeElement(u"AXImage"_s, {{AXAttribute::Title, u"logo"_s}}));
        auto nested = makeElement(u"AXGroup"_s);
        adopt(nested, makeElement(u"AXStaticText"_s, {{AXAttribute::Value, u"world"_s}}));
        adopt(combined, nested);
        auto lonely = field(AXRole::TextArea, u"Notes"_s, u"see \uFFFC"_s);
        auto popup = field(AXRole::PopUpButton, u"Priority"_s, u"High"_s);
        auto button = field(u"AXButton"_s, u"Send"_s, u"Send"_s);
        auto first = field(AXRole::ComboBox, u"To"_s, u"ann@example.org"_s);
        auto second = field(AXRole::ComboBox, u"To"_s, u"bob@example.org"_s);
        for (const auto& e : {empty, combined, lonely, popup, button, first, second})
            adopt(d.window, e);
        const WritingContext context = d.service.readContext();
        QCOMPARE(context.value(u"field:Subject"_s, u"absent"_s), u""_s);
        QCOMPARE(context.value(u"field:Message"_s), u"Hello, logo, world"_s);
        QCOMPARE(context.value(u"field:Notes"_s), u"see \uFFFC"_s);
        QCOMPARE(context.value(u"field:Priority"_s), u"High"_s);
        QVERIFY(!context.contains(u"field:Send"_s));
        QCOMPARE(context.value(u"field:To"_s), u"bob@example.org"_s); // the later field wins
    }

    void windowWalkIsBounded() {
        Desktop d;
        // Depth: the window is level 1, so a field six levels down is the deepest one read.
        auto parent = d.window;
        for (int level = 2; level <= 7; ++level) {
            auto group = makeElement(u"AXGroup"_s);
            adopt(group, field(AXRole::TextField, u"Level %1"_s.arg(level), u"v"_s));
            adopt(parent, group);
            parent = group;
        }
        // Breadth: only the first 30 children of an element are visited.
        auto wide = makeElement(u"AXList"_s);
        for (int i = 1; i <= 31; ++i)
            adopt(wide, field(AXRole::TextField, u"Item %1"_s.arg(i), u"v"_s));
        adopt(d.window, wide);
        const WritingContext context = d.service.readContext();
        QVERIFY(context.contains(u"field:Level 5"_s));
        QVERIFY(!context.contains(u"field:Level 6"_s));
        QVERIFY(context.contains(u"field:Item 30"_s));
        QVERIFY(!context.contains(u"field:Item 31"_s));
    }

    void secretsAreNeverRead() {
        Desktop d;
        auto password = field(AXRole::TextField, u"Password"_s, u"hunter2"_s);
        password->set(AXAttribute::Subrole, AXRole::SecureTextField);
        adopt(password, makeElement(u"AXStaticText"_s, {{AXAttribute::Value, u"hunter2"_s}}));
        adopt(d.window, password);
        d.focus(password);
        password->set(AXAttribute::SelectedText, u"hunter2"_s);
        const WritingContext context = d.service.readContext();
        for (const QString& value : context)
            QVERIFY2(!value.contains(u"hunter2"_s), qPrintable(value));
        QCOMPARE(context.value(u"field:Password"_s, u"absent"_s), u""_s);
        QVERIFY(!context.contains(u"existingText"_s));
        QCOMPARE(d.readSelection(), std::nullopt);
        QVERIFY(d.keys.strokes.isEmpty());
        QVERIFY(!password->reads.contains(AXAttribute::Value));
        QVERIFY(!password->reads.contains(AXAttribute::SelectedText));
    }
};

class AccessibilitySelectionTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void selectionFromTheFocusedElement_data() {
        QTest::addColumn<QString>("selected");
        QTest::addColumn<std::optional<QString>>("result");
        QTest::newRow("text") << u"  make it shorter "_s << std::optional(u"  make it shorter "_s);
        QTest::newRow("empty") << u""_s << std::optional<QString>();
        QTest::newRow("white space") << u" \n\t "_s << std::optional<QString>();
    }
    void selectionFromTheFocusedElement() {
        QFETCH(QString, selected);
        QFETCH(std::optional<QString>, result);
        Desktop d;
        auto area = makeElement(AXRole::TextArea, {{AXAttribute::SelectedText, selected}});
        d.focus(area);
        QCOMPARE(d.readSelection(), result);
        QVERIFY(d.keys.strokes.isEmpty()); // an answer, even an empty one, means no copy
    }

    void copyFallbackRestoresThePasteboardInAllFormats() {
        Desktop d;
        d.focus(makeElement(u"AXWebArea"_s)); // offers no selection attribute
        const PasteboardContents mine{{{u"text/plain"_s, "mine"}, {u"image/png"_s, QByteArray("\x89PNG", 4)}}};
        d.pasteboard.held = mine;
        d.keys.onKeyStroke = [&](const FakeKeySynthesizer::Stroke&) { d.pasteboard.setString(u"picked words"_s, false); };
        QCOMPARE(d.readSelection(), std::optional(u"picked words"_s));
        QCOMPARE(d.keys.strokes, (QList<FakeKeySynthesizer::Stroke>{{KeyCode::C, ModifierFlag::Control}}));
        QCOMPARE(d.pasteboard.held, mine);
    }

    void copyThatChangesNothingLeavesThePasteboardAlone() {
        Desktop d;
        d.pasteboard.held = {{{u"image/png"_s, "img"}}};
        QCOMPARE(d.readSelection(), std::nullopt);
        QCOMPARE(d.keys.strokes.size(), 1);
        QCOMPARE(d.pasteboard.restores, 0);
        QCOMPARE(d.pasteboard.held.items.size(), 1);
    }

    void noCopyShortcutWithoutAKnownApplication() {
        Desktop d;
        d.bridge.app.reset();
        QCOMPARE(d.readSelection(), std::nullopt);
        QVERIFY(d.keys.strokes.isEmpty());
    }

    void terminalsAreReadThroughTheirSelection_data() {
        QTest::addColumn<std::optional<quint64>>("owner");
        QTest::addColumn<std::optional<QString>>("result");
        QTest::newRow("owned by the terminal") << std::optional<quint64>(0x400000) << std::optional(u"ls -la"_s);
        QTest::newRow("owned by another client") << std::optional<quint64>(0x600000) << std::optional<QString>();
        QTest::newRow("no owner") << std::optional<quint64>() << std::optional<QString>();
    }
    void terminalsAreReadThroughTheirSelection() {
        QFETCH(std::optional<quint64>, owner);
        QFETCH(std::optional<QString>, result);
        Desktop d;
        d.bridge.app->isTerminal = true;
        d.bridge.app->element = nullptr;
        d.pasteboard.selection = u"ls -la"_s;
        d.pasteboard.selectionClient = owner;
        QCOMPARE(d.readSelection(), result);
        QVERIFY(d.keys.strokes.isEmpty());
    }
};

class TextInsertionTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void pastesAndRestoresEverythingLater_data() {
        QTest::addColumn<bool>("terminal");
        QTest::addColumn<quint64>("modifiers");
        QTest::newRow("application") << false << quint64(ModifierFlag::Control);
        QTest::newRow("terminal") << true << quint64(ModifierFlag::Control | ModifierFlag::Shift);
    }
    void pastesAndRestoresEverythingLater() {
        QFETCH(bool, terminal);
        QFETCH(quint64, modifiers);
        Desktop d;
        d.bridge.app->isTerminal = terminal;
        const PasteboardContents mine{{{u"text/html"_s, "<b>mine</b>"}, {u"image/png"_s, "img"}}};
        d.pasteboard.held = mine;
        QString pasted;
        d.keys.onKeyStroke = [&](const FakeKeySynthesizer::Stroke&) { pasted = d.pasteboard.string().value_or(QString()); };
        auto task = d.service.insertText(u"Polished text."_s);
        QVERIFY(task.isReady());
        QCOMPARE(pasted, u"Polished text."_s);
        QVERIFY(d.pasteboard.lastTransient);
        QCOMPARE(d.keys.strokes, (QList<FakeKeySynthesizer::Stroke>{{KeyCode::V, modifiers}}));
        drainEvents();
        d.clock.advance(199ms);
        QCOMPARE(d.pasteboard.string(), std::optional(u"Polished text."_s));
        d.clock.advance(1ms);
        QCOMPARE(d.pasteboard.held, mine);
    }

    void anEmptyPasteboardIsLeftEmpty() {
        Desktop d;
        d.service.insertText(u"x"_s);
        drainEvents();
        d.clock.advance(AccessibilityService::restoreDelay);
        QVERIFY(d.pasteboard.held.isEmpty());
    }

    void overlappingInsertionsKeepTheUsersContents() {
        Desktop d;
        const PasteboardContents mine{{{u"text/plain"_s, "mine"}}};
        d.pasteboard.held = mine;
        d.service.insertText(u"first"_s);
        drainEvents();
        d.clock.advance(100ms);
        d.service.insertText(u"second"_s);
        drainEvents();
        d.clock.advance(150ms);
        QCOMPARE(d.pasteboard.string(), std::optional(u"second"_s));
        d.clock.advance(50ms);
        QCOMPARE(d.pasteboard.held, mine);
        QCOMPARE(d.pasteboard.restores, 1);
    }
};

PELIO_TEST(AccessibilityContextTests)
PELIO_TEST(AccessibilitySelectionTests)
PELIO_TEST(TextInsertionTests)
#include "tst_AccessibilityService.moc"
