/*
 * System tests of AccessibilityService, built on fake accessibility, pasteboard, key and
 * event-monitor objects and a ManualClock, in three QObject test classes that PELIO_TEST
 * registers. The context tests build element trees under the fake frontmost window and check the
 * WritingContext keys the service reads, including value cutting, label choice, walk bounds and
 * that secure fields are never read. The selection tests cover the focused element's selected
 * text, the copy-shortcut fallback that borrows the clipboard and puts it back, and terminal
 * selections. The insertion tests cover pasting through a pasteboard and the timed restore. Time
 * moves only when a test advances the clock, so every deadline is stepped exactly.
 */
#include "AccessibilityReads.h"
#include "ManualClock.h"
#include "PlatformFakes.h"
#include "SessionFakes.h"
#include "TaskOutcome.h"
#include "TestLog.h"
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

// The single character U+2026 that the truncation rows expect at the end of a value that was cut
// short.
const QString ellipsis = QString(QChar(0x2026));

// A frontmost application with a focused window and a focused element inside it.
struct Desktop {
    // The fakes come first because members are initialized in declaration order, so they already
    // exist when service is built from references to them.
    FakeAccessibilityBridge bridge;
    FakePasteboard pasteboard;
    FakeKeySynthesizer keys;
    FakeEventMonitors monitors;
    ManualClock clock;
    // The service under test. Each Desktop builds its own service over its own fakes, so no state
    // carries from one test to the next.
    AccessibilityService service{bridge, pasteboard, keys, monitors, clock};
    // The frontmost application's element. The constructor links it to window through
    // FocusedWindow, and focus() hangs the focused element on it.
    std::shared_ptr<FakeElement> appElement = makeElement(u"AXApplication"_s);
    std::shared_ptr<FakeElement> window = makeElement(u"AXWindow"_s);
    // Empty until focus() is called. Tests that never call it read the context or selection with
    // no focused element.
    std::shared_ptr<FakeElement> focused;

    // Fills in the frontmost application's names, process identifier, display client and element,
    // then makes window both the focused window and a child of the application element. The
    // terminal rows use the same display-client value, so there it counts as the frontmost
    // application owning the selection.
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
    // Only sets the focus attribute. The element need not be adopted into the window, so selection
    // tests can focus an element that the window walk never reaches.
    void focus(const std::shared_ptr<FakeElement>& element) {
        focused = element;
        appElement->set(AXAttribute::FocusedUIElement, ElementRef(element));
    }
    // Both helpers run the service's asynchronous read to its end. The selection read is also
    // given the clock, so its waits can be stepped.
    std::optional<QString> readSelection() { return readSelectionNow(service, clock); }
    WritingContext readContext() { return readContextNow(service); }
};

// The label goes into Description, the first source a label is taken from, and the value into
// Value.
std::shared_ptr<FakeElement> field(const QString& role, const QString& label, const QString& value) {
    return makeElement(role, {{AXAttribute::Description, label}, {AXAttribute::Value, value}});
}

QString repeated(const QString& unit, int times) { return unit.repeated(times); }

} // namespace

// Checks what the service puts into a WritingContext for the frontmost application, its focused
// element and the fields found by walking its focused window.
class AccessibilityContextTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // With no frontmost application at all, the context has no keys.
    void noFrontmostApplicationGivesNothing() {
        Desktop d;
        d.bridge.app.reset();
        QVERIFY(d.readContext().isEmpty());
    }

    // An application with no element still gives its names. A missing localized name becomes
    // "Unknown", and there are no window or element keys.
    void applicationWithoutAccessibilityGivesItsNamesOnly() {
        Desktop d;
        d.bridge.app->element = nullptr;
        d.bridge.app->localizedName.reset();
        QCOMPARE(d.readContext(),
                 (WritingContext{{u"appName"_s, u"Unknown"_s}, {u"bundleId"_s, u"org.example.Notes"_s}}));
    }

    // The area's empty Title gives no "title" key. Its placeholder stands in as its label in the
    // walk. The untitled scroll area drops out of the chain, and the group shows its title and
    // description joined by " — ".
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
        const WritingContext context = d.readContext();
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

    // Builds seven titled groups above a text field, with L2's title emptied, and focuses the
    // field. The expected chain shows the five nearest ancestors are visited (L1 to L5), nearest
    // first, and the untitled L2 is skipped rather than replaced by L6. The Desktop window is not
    // in the chain because the top group is never adopted into it.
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
        QCOMPARE(d.readContext().value(u"parentChain"_s),
                 u"AXGroup(L1) > AXGroup(L3) > AXGroup(L4) > AXGroup(L5)"_s);
    }

    // The only ancestor is the untitled window, so no ancestor has a name and the "parentChain"
    // key is absent rather than empty.
    void ancestorsWithoutNamesGiveNoChain() {
        Desktop d;
        auto leaf = makeElement(AXRole::TextField);
        adopt(d.window, leaf);
        d.focus(leaf);
        QVERIFY(!d.readContext().contains(u"parentChain"_s));
    }

    // Each row gives a value, the expected existingText (cut after 200 characters) and the
    // expected walked field value (cut after 150). For "500 letters" that is 200 letters plus the
    // ellipsis and 150 plus the ellipsis. A value of exactly a limit is kept whole. The emoji and
    // accent rows count characters as the user sees them: 150 "e" plus combining accent pairs are
    // 300 code units but stay uncut.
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
    // The area is both focused and adopted into the window, so one value feeds existingText and
    // the field keyed by its Description label.
    void valuesAreCutByUserPerceivedCharacters() {
        QFETCH(QString, value);
        QFETCH(QString, existingText);
        QFETCH(QString, fieldValue);
        Desktop d;
        auto area = field(AXRole::TextArea, u"Body"_s, value);
        adopt(d.window, area);
        d.focus(area);
        const WritingContext context = d.readContext();
        QCOMPARE(context.value(u"existingText"_s), existingText);
        QCOMPARE(context.value(u"field:Body"_s), fieldValue);
    }

    // The sources are given in priority order. Each row empties the earlier ones to show the next
    // one wins, and the last row has no source at all.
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
    // The input is adopted but not focused, so only the window walk sees it. The loop collects the
    // labels of all "field:" keys, where mid(6) drops the six-character prefix. The "none" row
    // expects no field key at all, not one with an empty label.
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
        for (const QString& key : d.readContext().keys()) {
            if (key.startsWith(u"field:"_s))
                fields.append(key.mid(6));
        }
        QCOMPARE(fields, label.isEmpty() ? QStringList() : QStringList{label});
    }

    // The walk's rules for field values. An empty field is still listed, which the "absent"
    // default tells apart from a missing key. A value that is only U+FFFC is replaced by its
    // descendants' texts joined by ", ", image title and nested group included. U+FFFC beside
    // other text is kept as it is. A button is not a field. When two fields share a label, the
    // later one overwrites the earlier.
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
        const WritingContext context = d.readContext();
        QCOMPARE(context.value(u"field:Subject"_s, u"absent"_s), u""_s);
        QCOMPARE(context.value(u"field:Message"_s), u"Hello, logo, world"_s);
        QCOMPARE(context.value(u"field:Notes"_s), u"see \uFFFC"_s);
        QCOMPARE(context.value(u"field:Priority"_s), u"High"_s);
        QVERIFY(!context.contains(u"field:Send"_s));
        QCOMPARE(context.value(u"field:To"_s), u"bob@example.org"_s); // the later field wins
    }

    // Each group from level 2 to 7 sits one below the last and holds a field, so the field
    // labelled Level n is at depth n+1. Level 5, at depth 6, is read and Level 6 is not. The
    // list's 31 fields check the breadth limit: Item 30 is read and Item 31 is not.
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
        const WritingContext context = d.readContext();
        QVERIFY(context.contains(u"field:Level 5"_s));
        QVERIFY(!context.contains(u"field:Level 6"_s));
        QVERIFY(context.contains(u"field:Item 30"_s));
        QVERIFY(!context.contains(u"field:Item 31"_s));
    }

    // The field has the secure-text subrole and a child repeating its value. No context value may
    // contain the secret. The field key exists but is empty, there is no existingText, and the
    // selection read gives nothing without sending the copy shortcut. The fake's reads list shows
    // that Value and SelectedText were never even asked for.
    void secretsAreNeverRead() {
        Desktop d;
        auto password = field(AXRole::TextField, u"Password"_s, u"hunter2"_s);
        password->set(AXAttribute::Subrole, AXRole::SecureTextField);
        adopt(password, makeElement(u"AXStaticText"_s, {{AXAttribute::Value, u"hunter2"_s}}));
        adopt(d.window, password);
        d.focus(password);
        password->set(AXAttribute::SelectedText, u"hunter2"_s);
        const WritingContext context = d.readContext();
        for (const QString& value : context)
            QVERIFY2(!value.contains(u"hunter2"_s), qPrintable(value));
        QCOMPARE(context.value(u"field:Password"_s, u"absent"_s), u""_s);
        QVERIFY(!context.contains(u"existingText"_s));
        QCOMPARE(d.readSelection(), std::nullopt);
        QVERIFY(d.keys.strokes.isEmpty());
        QVERIFY(!password->reads.contains(AXAttribute::Value));
        QVERIFY(!password->reads.contains(AXAttribute::SelectedText));
    }

    // A password field nested in a field whose own value is empty (a combo box, a group): the walk that reads
    // the texts inside the outer field never reads the secret, nor anything below it.
    void secretsNestedInAnotherFieldAreNeverRead_data() {
        // Both outer roles have an empty value, which makes the walk descend into their children
        // for text.
        QTest::addColumn<QString>("outerRole");
        QTest::newRow("combo box") << AXRole::ComboBox;
        QTest::newRow("text area") << AXRole::TextArea;
    }
    // The walk takes the outer field's text from its children. It must skip the secure field and
    // its child inside the group, so only the static text's address is left as the value.
    void secretsNestedInAnotherFieldAreNeverRead() {
        QFETCH(QString, outerRole);
        Desktop d;
        auto outer = field(outerRole, u"Sign in"_s, QString());
        auto group = makeElement(u"AXGroup"_s);
        auto password = makeElement(AXRole::TextField, {{AXAttribute::Subrole, AXRole::SecureTextField},
                                                        {AXAttribute::Value, u"hunter2"_s},
                                                        {AXAttribute::Title, u"Password"_s}});
        adopt(password, makeElement(u"AXStaticText"_s, {{AXAttribute::Value, u"hunter2"_s}}));
        adopt(group, password);
        adopt(outer, group);
        adopt(outer, makeElement(u"AXStaticText"_s, {{AXAttribute::Value, u"user@example.org"_s}}));
        adopt(d.window, outer);
        const WritingContext context = d.readContext();
        for (const QString& value : context)
            QVERIFY2(!value.contains(u"hunter2"_s), qPrintable(value));
        QCOMPARE(context.value(u"field:Sign in"_s), u"user@example.org"_s);
        QVERIFY(!password->reads.contains(AXAttribute::Value));
    }
};

// Short names for the two pasteboards. The X primary selection is the PasteboardKind::selection
// board.
const auto general = PasteboardKind::general;
const auto primary = PasteboardKind::selection;

// A plain key press at the given time. Its key code is always 0, because the terminal rules look
// only at the time and the modifier flags.
KeyEvent keyDown(quint64 time, quint64 flags = 0) {
    KeyEvent event;
    event.type = KeyEventType::keyDown;
    event.keyCode = 0;
    event.modifierFlags = flags;
    event.time = time;
    return event;
}

// Checks where readSelectedText finds the selected text: the focused element, the copy-shortcut
// fallback, or a terminal's primary selection.
class AccessibilitySelectionTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Text keeps its leading and trailing blanks. An empty or blank-only selection counts as none.
    void selectionFromTheFocusedElement_data() {
        QTest::addColumn<QString>("selected");
        QTest::addColumn<std::optional<QString>>("result");
        QTest::newRow("text") << u"  make it shorter "_s << std::optional(u"  make it shorter "_s);
        QTest::newRow("empty") << u""_s << std::optional<QString>();
        QTest::newRow("white space") << u" \n\t "_s << std::optional<QString>();
    }
    // Whatever the element answers, it settles the read, so no copy keystroke is sent.
    void selectionFromTheFocusedElement() {
        QFETCH(QString, selected);
        QFETCH(std::optional<QString>, result);
        Desktop d;
        auto area = makeElement(AXRole::TextArea, {{AXAttribute::SelectedText, selected}});
        d.focus(area);
        QCOMPARE(d.readSelection(), result);
        QVERIFY(d.keys.strokes.isEmpty()); // an answer, even an empty one, means no copy
    }

    // The focused web area has no selected-text attribute, so the service sends Control+C. The
    // onKeyStroke hook plays the application copying. After events are drained, the user's earlier
    // contents, image included, are held again.
    void copyFallbackPutsTheClipboardBack() {
        Desktop d;
        d.focus(makeElement(u"AXWebArea"_s)); // offers no selection attribute
        const PasteboardContents mine{{{u"text/plain"_s, "mine"}, {u"image/png"_s, QByteArray("\x89PNG", 4)}}};
        d.pasteboard.general.held = mine;
        d.keys.onKeyStroke = [&](const FakeKeySynthesizer::Stroke&) {
            d.pasteboard.copyElsewhere(general, {{{u"text/plain"_s, "picked words"}}});
        };
        QCOMPARE(d.readSelection(), std::optional(u"picked words"_s));
        QCOMPARE(d.keys.strokes, (QList<FakeKeySynthesizer::Stroke>{{KeyCode::C, ModifierFlag::Control}}));
        drainEvents();
        QCOMPARE(d.pasteboard.general.held, mine);
    }

    // With no focused element the copy is still tried once, but nothing changes the clipboard.
    // Nothing is restored, and copiesAsked reaching 2 after an insertion shows the borrowing was
    // let go, not kept for reuse.
    void copyThatChangesNothingLeavesTheClipboardAlone() {
        Desktop d;
        d.pasteboard.general.held = {{{u"image/png"_s, "img"}}};
        QCOMPARE(d.readSelection(), std::nullopt);
        QCOMPARE(d.keys.strokes.size(), 1);
        d.clock.advance(PasteboardRestorer::transferWait);
        QCOMPARE(d.pasteboard.general.restores, 0);
        // Nothing is left pending: the next borrowing asks the owner again.
        d.service.insertText(u"x"_s);
        QCOMPARE(d.pasteboard.general.copiesAsked, 2);
    }

    // The owner of the clipboard hangs: the copy goes ahead once the wait for it is over, and the clipboard
    // is left with the copied selection rather than emptied.
    void copyFallbackWithAHungClipboardOwner() {
        // The read runs as a task, and spinUntil waits until it sleeps on the manual clock. The
        // keystroke is sent only when requestWait has passed, and the copy is picked up within
        // copyWait. The copied text stays on the clipboard, with no restore and a logged note.
        Desktop d;
        TestLog log;
        d.pasteboard.general.hangs = true;
        d.keys.onKeyStroke = [&](const FakeKeySynthesizer::Stroke&) {
            d.pasteboard.general.hangs = false;
            d.pasteboard.copyElsewhere(general, {{{u"text/plain"_s, "picked"}}});
        };
        auto read = startTask(d.service.readSelectedText({}));
        // The focused element is asked on the read thread first; then the copy waits for the owner.
        QVERIFY(spinUntil([&] { return d.clock.pendingSleeps() > 0; }));
        d.clock.advance(PasteboardRestorer::requestWait - 1ms);
        QVERIFY(d.keys.strokes.isEmpty());
        d.clock.advance(1ms);
        QCOMPARE(d.keys.strokes.size(), 1);
        d.clock.advance(SelectionFallback::copyWait);
        QVERIFY(spinUntil([&] { return read->done; }));
        QVERIFY(read->succeeded());
        QCOMPARE(*read->value, std::optional(u"picked"_s));
        d.clock.advance(PasteboardRestorer::transferWait);
        QCOMPARE(d.pasteboard.general.restores, 0);
        QCOMPARE(d.pasteboard.text(), std::optional(u"picked"_s));
        QVERIFY(log.contains(u"[Pasteboard] the clipboard's owner did not answer within 300 ms; its contents will not be put back"_s));
    }

    // With no frontmost application there is nothing to copy from, so no shortcut is sent.
    void noCopyShortcutWithoutAKnownApplication() {
        Desktop d;
        d.bridge.app.reset();
        QCOMPARE(d.readSelection(), std::nullopt);
        QVERIFY(d.keys.strokes.isEmpty());
    }

    // A terminal's selection counts when the terminal owns it and took it after the last key typed.
    void terminalsAreReadThroughTheirCurrentSelection_data() {
        // Columns are the display client owning the primary selection, the server time it took
        // ownership, key presses seen by the global monitor, and the expected read result.
        QTest::addColumn<std::optional<quint64>>("owner");
        QTest::addColumn<std::optional<quint64>>("ownedSince");
        QTest::addColumn<QList<KeyEvent>>("typed");
        QTest::addColumn<std::optional<QString>>("result");
        // The same display-client value as the Desktop's frontmost application, so these rows make
        // the terminal the owner.
        const std::optional<quint64> terminal(0x400000);
        const std::optional<QString> text(u"ls -la"_s);
        const std::optional<QString> none;
        QTest::newRow("owned by the terminal") << terminal << std::optional<quint64>(5000) << QList<KeyEvent>{} << text;
        QTest::newRow("owned by another client") << std::optional<quint64>(0x600000) << std::optional<quint64>(5000)
                                                 << QList<KeyEvent>{} << none;
        QTest::newRow("no owner") << std::optional<quint64>() << std::optional<quint64>() << QList<KeyEvent>{} << none;
        QTest::newRow("selected after typing") << terminal << std::optional<quint64>(5000)
                                               << QList<KeyEvent>{keyDown(4000), keyDown(4999)} << text;
        QTest::newRow("typed after selecting") << terminal << std::optional<quint64>(5000)
                                               << QList<KeyEvent>{keyDown(4000), keyDown(6000)} << none;
        // Option alone and Control+Shift count as shortcuts, so they do not cancel a selection
        // taken before them. A Shift press alone counts as typing.
        QTest::newRow("shortcuts are not typing")
            << terminal << std::optional<quint64>(5000)
            << QList<KeyEvent>{keyDown(6000, ModifierFlag::Option), keyDown(6100, ModifierFlag::Control | ModifierFlag::Shift)}
            << text;
        QTest::newRow("shifted keys are typing") << terminal << std::optional<quint64>(5000)
                                                 << QList<KeyEvent>{keyDown(6000, ModifierFlag::Shift)} << none;
        // The server's clock wraps around after 2^32 ms.
        QTest::newRow("selected after the clock wrapped")
            << terminal << std::optional<quint64>(10) << QList<KeyEvent>{keyDown(0xFFFFFF00)} << text;
        QTest::newRow("time of the selection unknown")
            << terminal << std::optional<quint64>() << QList<KeyEvent>{keyDown(4000)} << none;
    }
    // Clearing the element leaves the primary selection as the only source. No row may fall back
    // to the copy shortcut.
    void terminalsAreReadThroughTheirCurrentSelection() {
        QFETCH(std::optional<quint64>, owner);
        QFETCH(std::optional<quint64>, ownedSince);
        QFETCH(QList<KeyEvent>, typed);
        QFETCH(std::optional<QString>, result);
        Desktop d;
        d.bridge.app->isTerminal = true;
        d.bridge.app->element = nullptr;
        d.pasteboard.selection.held = {{{u"text/plain"_s, "ls -la"}}};
        d.pasteboard.selection.owner = owner;
        d.pasteboard.selection.ownedSince = ownedSince;
        for (const KeyEvent& event : typed)
            d.monitors.sendGlobal(event);
        QCOMPARE(d.readSelection(), result);
        QVERIFY(d.keys.strokes.isEmpty());
    }

    // A hung selection owner holds the read until answerWait has passed and not a millisecond
    // sooner. The read then succeeds with no text, not with an error.
    void aTerminalSelectionOwnerThatHangsEndsTheReadAtTheDeadline() {
        Desktop d;
        d.bridge.app->isTerminal = true;
        d.pasteboard.selection.owner = 0x400000;
        d.pasteboard.selection.hangs = true;
        auto read = startTask(d.service.readSelectedText({}));
        QVERIFY(spinUntil([&] { return d.clock.pendingSleeps() > 0; }));
        d.clock.advance(SelectionFallback::answerWait - 1ms);
        QVERIFY(!read->done);
        d.clock.advance(1ms);
        QVERIFY(spinUntil([&] { return read->done; }));
        QVERIFY(read->succeeded());
        QCOMPARE(*read->value, std::optional<QString>());
    }
};

// Checks insertText: the pasteboard and shortcut it uses, and putting back, or knowingly leaving,
// the user's contents.
class TextInsertionTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The terminal role and the identifier decide the board and the paste key. The xterm and rxvt
    // identifiers, and the XTerm class, use the primary selection with Shift+Insert. Other
    // terminals use Control+Shift+V. A plain application, or xterm without the terminal role, uses
    // Control+V.
    void pastesThroughTheApplicationsPasteboardAndPutsItBack_data() {
        QTest::addColumn<bool>("terminal");
        QTest::addColumn<QString>("identifier");
        QTest::addColumn<PasteboardKind>("kind");
        QTest::addColumn<quint16>("key");
        QTest::addColumn<quint64>("modifiers");
        const quint64 control = ModifierFlag::Control, shift = ModifierFlag::Shift;
        QTest::newRow("application") << false << u"org.example.Notes"_s << general << KeyCode::V << control;
        QTest::newRow("terminal") << true << u"org.gnome.Terminal"_s << general << KeyCode::V << (control | shift);
        QTest::newRow("xterm") << true << u"debian-xterm"_s << primary << KeyCode::Insert << shift;
        QTest::newRow("xterm by window class") << true << u"XTerm"_s << primary << KeyCode::Insert << shift;
        QTest::newRow("rxvt-unicode") << true << u"rxvt-unicode.desktop"_s << primary << KeyCode::Insert << shift;
        QTest::newRow("lxterminal") << true << u"lxterminal"_s << general << KeyCode::V << (control | shift);
        QTest::newRow("xterm without a terminal role") << false << u"debian-xterm"_s << general << KeyCode::V << control;
    }
    // The hook records what the chosen board holds at the moment of the keystroke. The text must
    // be marked transient and the other board never written. The pasted text stays through 199 ms
    // and is replaced by that board's earlier contents at 200 ms.
    void pastesThroughTheApplicationsPasteboardAndPutsItBack() {
        QFETCH(bool, terminal);
        QFETCH(QString, identifier);
        QFETCH(PasteboardKind, kind);
        QFETCH(quint16, key);
        QFETCH(quint64, modifiers);
        Desktop d;
        d.bridge.app->isTerminal = terminal;
        d.bridge.app->bundleIdentifier = identifier;
        const PasteboardContents mine{{{u"text/html"_s, "<b>mine</b>"}, {u"image/png"_s, "img"}}};
        const PasteboardContents selected{{{u"text/plain"_s, "selected words"}}};
        d.pasteboard.general.held = mine;
        d.pasteboard.selection.held = selected;
        const PasteboardKind other = kind == general ? primary : general;
        QString pasted;
        d.keys.onKeyStroke = [&](const FakeKeySynthesizer::Stroke&) { pasted = d.pasteboard.text(kind).value_or(QString()); };
        auto task = d.service.insertText(u"Polished text."_s);
        QVERIFY(task.isReady());
        QCOMPARE(pasted, u"Polished text."_s);
        QVERIFY(d.pasteboard.board(kind).lastTransient);
        QCOMPARE(d.keys.strokes, (QList<FakeKeySynthesizer::Stroke>{{key, modifiers}}));
        QCOMPARE(d.pasteboard.board(other).count, 0);
        drainEvents();
        d.clock.advance(199ms);
        QCOMPARE(d.pasteboard.text(kind), std::optional(u"Polished text."_s));
        d.clock.advance(1ms);
        QCOMPARE(d.pasteboard.board(kind).held, kind == general ? mine : selected);
        QCOMPARE(d.pasteboard.board(other).count, 0);
    }

    // With nothing held beforehand, the restore leaves the board empty rather than keeping the
    // inserted text.
    void anEmptyPasteboardIsLeftEmpty() {
        Desktop d;
        d.service.insertText(u"x"_s);
        drainEvents();
        d.clock.advance(TextInserter::restoreDelay);
        QVERIFY(d.pasteboard.general.held.isEmpty());
    }

    // The second insertion comes 100 ms in, before the first restore. The user's contents are
    // borrowed only once and restored once, 200 ms after the second paste, at 300 ms in all, and
    // never replaced by "first".
    void overlappingInsertionsKeepTheUsersContents() {
        Desktop d;
        const PasteboardContents mine{{{u"text/plain"_s, "mine"}}};
        d.pasteboard.general.held = mine;
        d.service.insertText(u"first"_s);
        drainEvents();
        d.clock.advance(100ms);
        d.service.insertText(u"second"_s);
        drainEvents();
        d.clock.advance(150ms);
        QCOMPARE(d.pasteboard.text(), std::optional(u"second"_s));
        d.clock.advance(50ms);
        QCOMPARE(d.pasteboard.general.held, mine);
        QCOMPARE(d.pasteboard.general.restores, 1);
        QCOMPARE(d.pasteboard.general.copiesAsked, 1);
    }

    // A copy made by another application while the board is borrowed is kept. The restore is
    // skipped and logged.
    void aNewerCopyIsNeverOverwritten() {
        Desktop d;
        TestLog log;
        d.pasteboard.general.held = {{{u"text/plain"_s, "mine"}}};
        d.service.insertText(u"dictated"_s);
        drainEvents();
        d.clock.advance(100ms);
        const PasteboardContents newer{{{u"text/plain"_s, "copied meanwhile"}}};
        d.pasteboard.copyElsewhere(general, newer);
        d.clock.advance(PasteboardRestorer::transferWait);
        QCOMPARE(d.pasteboard.general.held, newer);
        QCOMPARE(d.pasteboard.general.restores, 0);
        QVERIFY(log.contains(u"[Pasteboard] the clipboard changed after it was borrowed; it is left as it is"_s));
    }

    // The owner lists its formats at once and sends the contents later: the paste does not wait for them,
    // and they go back when they are in.
    void aSlowCopyIsPutBackWhenItArrives() {
        // With copyLater the owner answers only when deliverCopy runs, long after the paste and
        // the restore delay. Its contents are put back then, once. The line setting held again
        // stands for what the owner sends.
        Desktop d;
        const PasteboardContents image{{{u"image/png"_s, QByteArray(1024, 'x')}}};
        d.pasteboard.general.held = image;
        d.pasteboard.general.copyLater = true;
        auto task = d.service.insertText(u"dictated"_s);
        QVERIFY(task.isReady());
        QCOMPARE(d.keys.strokes.size(), 1);
        drainEvents();
        d.clock.advance(TextInserter::restoreDelay + 500ms);
        QCOMPARE(d.pasteboard.text(), std::optional(u"dictated"_s));
        d.pasteboard.general.held = image; // what the owner had when it was asked
        d.pasteboard.deliverCopy();
        drainEvents();
        QCOMPARE(d.pasteboard.general.held, image);
        QCOMPARE(d.pasteboard.general.restores, 1);
    }

    // If the delayed contents never come within transferWait, the pasted text stays and the 5000
    // ms timeout is logged.
    void aCopyThatNeverArrivesLeavesThePastedText() {
        Desktop d;
        TestLog log;
        d.pasteboard.general.held = {{{u"image/png"_s, "img"}}};
        d.pasteboard.general.copyLater = true;
        d.service.insertText(u"dictated"_s);
        drainEvents();
        d.clock.advance(PasteboardRestorer::transferWait);
        QCOMPARE(d.pasteboard.text(), std::optional(u"dictated"_s));
        QCOMPARE(d.pasteboard.general.restores, 0);
        QVERIFY(log.contains(u"[Pasteboard] the clipboard's contents did not come in within 5000 ms; they will not be put back"_s));
    }

    // An owner that hangs holds the paste back no longer than the wait for it, and the clipboard is not
    // emptied afterwards.
    void aHungOwnerDelaysThePasteOnlyUntilTheDeadline() {
        // A hung owner holds the keystroke back until requestWait and no longer. The insertion
        // then finishes, and the held text is given up with a log line rather than emptied.
        Desktop d;
        TestLog log;
        d.pasteboard.general.hangs = true;
        d.pasteboard.general.held = {{{u"text/plain"_s, "lost with its owner"}}};
        auto insertion = startTask(d.service.insertText(u"dictated"_s));
        drainEvents();
        d.clock.advance(PasteboardRestorer::requestWait - 1ms);
        QVERIFY(d.keys.strokes.isEmpty());
        d.clock.advance(1ms);
        QVERIFY(insertion->done);
        QCOMPARE(d.keys.strokes.size(), 1);
        d.clock.advance(PasteboardRestorer::transferWait);
        QCOMPARE(d.pasteboard.text(), std::optional(u"dictated"_s));
        QCOMPARE(d.pasteboard.general.restores, 0);
        QVERIFY(log.contains(u"[Pasteboard] the clipboard's owner did not answer within 300 ms; its contents will not be put back"_s));
    }

    // A restoration whose timer fired in the same pass as a new insertion does not put back the contents
    // over the new text.
    void aRestorationDueWhenANewInsertionComesWaitsForIt() {
        // fireWithoutRunning lets the first restore's time pass without running its handler, so it
        // is still due when the second insertion starts. It must not put the contents over
        // "second"; they come back only after the second restore delay.
        Desktop d;
        const PasteboardContents mine{{{u"text/plain"_s, "mine"}}};
        d.pasteboard.general.held = mine;
        d.service.insertText(u"first"_s);
        drainEvents();
        d.clock.fireWithoutRunning(TextInserter::restoreDelay);
        d.service.insertText(u"second"_s);
        drainEvents();
        QCOMPARE(d.pasteboard.text(), std::optional(u"second"_s));
        d.clock.advance(TextInserter::restoreDelay);
        QCOMPARE(d.pasteboard.general.held, mine);
    }
};

// Registers each test class. The moc include is needed because the Q_OBJECT classes are declared
// in this .cpp file.
PELIO_TEST(AccessibilityContextTests)
PELIO_TEST(AccessibilitySelectionTests)
PELIO_TEST(TextInsertionTests)
#include "tst_AccessibilityService.moc"
