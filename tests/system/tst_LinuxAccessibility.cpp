#include "AccessibilityReads.h"
#include "LinuxAdapters.h"
#include "TargetWindow.h"
#include "TestDesktop.h"
#include "TestRegistry.h"

#include "platform/linux/X11Connection.h"
#include "core/Race.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QTemporaryDir>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTimer>
#include <QTest>

#include <X11/Xlib.h>
#include <csignal>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef KeyPress
#undef KeyRelease

using namespace pelio;
using namespace pelio::platform;
using namespace pelio::test;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {
const QString secret = u"correct horse battery staple"_s;
} // namespace

// The accessibility, selection and insertion adapters against a real Qt Widgets application and a real
// terminal, on the test desktop's X server and accessibility bus.
class LinuxAccessibilityTests : public QObject, LinuxAdapters {
    Q_OBJECT

    // The target window focused and listed by the accessibility registry (it joins shortly after its
    // window shows).
    bool targetOnTheBus(const TargetWindow& target) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 10000) {
            const auto app = bridge->frontmostApplication();
            if (app && app->processIdentifier == target.pid() &&
                AccessibilityService::describe(app).contains(u"windowTitle"_s))
                return true;
            QTest::qWait(100);
        }
        return false;
    }

    std::optional<QString> readSelection() { return readSelectionNow(*service, *clock); }

    // The target window started, on the bus, with its subject field focused and read once.
    bool startWithTheSubjectRead(TargetWindow& target) {
        if (!target.start(QStringLiteral(PELIO_TARGET_WINDOW)) || !targetOnTheBus(target) ||
            target.command(u"focus subject"_s, u"focused"_s) != u"focused subject"_s)
            return false;
        return QTest::qWaitFor(
            [&] { return readContextNow(*service).value(u"existingText"_s) == u"Quarterly report"_s; }, 20000);
    }

    // Strikes keys on the test desktop's keyboard, wherever its focus is. Each stroke is key names joined by
    // '+' (the last one struck, the others held while it is), repeated N times when followed by "*N".
    static bool type(const QStringList& strokes) {
        Display* display = X11Connection::instance()->display();
        for (const QString& stroke : strokes) {
            QString chord = stroke;
            int times = 1;
            if (const qsizetype star = chord.indexOf(u'*'); star >= 0) {
                times = chord.mid(star + 1).toInt();
                chord.truncate(star);
            }
            QList<unsigned> keys;
            for (const QString& name : chord.split(u'+')) {
                const unsigned key = XKeysymToKeycode(display, XStringToKeysym(qPrintable(name)));
                if (key == 0)
                    return false;
                keys.append(key);
            }
            for (int i = 0; i < times; ++i) {
                for (unsigned key : std::as_const(keys))
                    XTestFakeKeyEvent(display, key, True, CurrentTime);
                for (auto key = keys.crbegin(); key != keys.crend(); ++key)
                    XTestFakeKeyEvent(display, *key, False, CurrentTime);
            }
        }
        XSync(display, False);
        return true;
    }

private Q_SLOTS:
    void initTestCase() {
        PELIO_REQUIRE_TEST_DESKTOP();
        // The clipboard and the selections are the X server's only on the xcb platform (ctest sets it).
        QVERIFY2(QGuiApplication::platformName() == u"xcb"_s, "run with QT_QPA_PLATFORM=xcb");
        // The target window does not announce its desktop id (Qt 6.4 sets no such window property); it is
        // installed, as applications are, with a desktop entry that names its window class.
        const QString applications = QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation);
        QVERIFY(QDir().mkpath(applications));
        QFile entry(applications + u"/org.pelio.TargetWindow.desktop"_s);
        QVERIFY(entry.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // An entry counts as installed only when its program is found: this one names it by its full path.
        entry.write("[Desktop Entry]\nType=Application\nName=Pelio Target\nExec=\"" PELIO_TARGET_WINDOW "\"\n"
                    "StartupWMClass=Pelio Target\n");
        entry.close();
        QVERIFY(X11Connection::instance());
        createAdapters();
        QVERIFY(bridge->isTrusted());
    }
    void cleanupTestCase() {
        service.reset();
        bridge.reset();
    }

    void contextOfTheFocusedWindow() {
        TargetWindow target;
        QVERIFY(target.start(QStringLiteral(PELIO_TARGET_WINDOW), {u"--extra"_s, u"1"_s}));
        QVERIFY2(targetOnTheBus(target), "the target window did not join the accessibility registry");
        WritingContext context;
        // A freshly started application joins the accessibility bus shortly after its window appears.
        QTRY_VERIFY2_WITH_TIMEOUT((context = readContextNow(*service)).contains(u"role"_s),
                                  qPrintable(QStringList(context.keys()).join(u", "_s)), 20000);
        QCOMPARE(context.value(u"appName"_s), u"Pelio Target"_s);
        QCOMPARE(context.value(u"bundleId"_s), u"org.pelio.TargetWindow"_s);
        QCOMPARE(context.value(u"windowTitle"_s), u"Compose — Pelio Target"_s);
        QCOMPARE(context.value(u"role"_s), u"AXTextField"_s);
        QCOMPARE(context.value(u"existingText"_s), u"Quarterly report"_s);
        // Qt reports a line edit's placeholder as its description when it has none of its own, and the
        // description is the first of the labels; a field with neither is labelled by its buddy label.
        QCOMPARE(context.value(u"field:What is it about?"_s), u"Quarterly report"_s);
        QCOMPARE(context.value(u"field:Extra field 1"_s), u"value 1"_s);
        QCOMPARE(context.value(u"field:Message body"_s), u"Dear team,\nthe numbers are in."_s);
        QCOMPARE(context.value(u"field:Password"_s, u"absent"_s), u""_s);
        QVERIFY(context.contains(u"roleDescription"_s));
        for (auto it = context.cbegin(); it != context.cend(); ++it)
            QVERIFY2(!it.value().contains(u"horse"_s), qPrintable(it.key()));

        // The password field focused: nothing of it is read.
        QCOMPARE(target.command(u"focus password"_s, u"focused"_s), u"focused password"_s);
        QTRY_COMPARE(readContextNow(*service).value(u"role"_s), u"AXTextField"_s);
        QTRY_VERIFY(!readContextNow(*service).contains(u"existingText"_s));
        for (const QString& value : readContextNow(*service))
            QVERIFY(!value.contains(u"horse"_s));
        QCOMPARE(readSelection(), std::nullopt);
    }

    // What was learned about an application is kept between reads, and read again once the application
    // tells of a change: a new text, another focused field.
    void keptKnowledgeFollowsTheApplication() {
        TargetWindow target;
        QVERIFY2(startWithTheSubjectRead(target), "the target window's subject field could not be read");
        // A second read of the unchanged window answers the same.
        QCOMPARE(readContextNow(*service).value(u"existingText"_s), u"Quarterly report"_s);

        QCOMPARE(target.command(u"set subject Annual review"_s, u"set"_s), u"set subject"_s);
        QTRY_COMPARE(readContextNow(*service).value(u"existingText"_s), u"Annual review"_s);
        QCOMPARE(target.command(u"focus message"_s, u"focused"_s), u"focused message"_s);
        QTRY_COMPARE(readContextNow(*service).value(u"role"_s), u"AXTextArea"_s);
    }

    // An application that stopped answering (stopped with SIGSTOP, as a hung one) costs a press its read
    // deadline and nothing more: the main thread goes on, and reads work again once it answers.
    void aHungApplicationCostsOnlyTheDeadline() {
        TargetWindow target;
        QVERIFY2(startWithTheSubjectRead(target), "the target window's subject field could not be read");
        // A change the reader has not seen yet, so the next read has to ask the application.
        QCOMPARE(target.command(u"set subject Stopped soon"_s, u"set"_s), u"set subject"_s);
        QTest::qWait(100);
        QCOMPARE(::kill(pid_t(target.pid()), SIGSTOP), 0);
        struct Resume {
            qint64 pid;
            ~Resume() { ::kill(pid_t(pid), SIGCONT); }
        } resume{target.pid()};

        AccessibilityService* reader = service.get();
        auto outcome = startTask(core::withTimeout(
            *clock, 150ms, [reader](core::CancellationToken t) { return reader->readContext(std::move(t)); }));
        // The main thread is free while the read waits for the stopped application.
        int ticks = 0;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
        ticker.start(10);
        QTRY_VERIFY(ticks >= 3);
        QVERIFY(!outcome->done);
        clock->advance(150ms);
        QTRY_VERIFY(outcome->done);
        QVERIFY(outcome->value.has_value());
        QVERIFY2(!outcome->value->has_value(), "a stopped application answered");

        ::kill(pid_t(target.pid()), SIGCONT);
        QTRY_COMPARE_WITH_TIMEOUT(readContextNow(*service).value(u"existingText"_s), u"Stopped soon"_s, 20000);
    }

    // What is read of the focused field: its role and text for the context, and the part of its text the
    // user selected - from the keyboard, as a user does - read over the accessibility bus without a copy.
    void theFocusedField_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("strokes");
        QTest::addColumn<QString>("selected");
        const QString message = u"Dear team,\nthe numbers are in."_s;
        QTest::newRow("line edit") << u"subject"_s << u"AXTextField"_s << u"Quarterly report"_s
                                   << QStringList{u"Home"_s, u"Shift_L+Right*9"_s} << u"Quarterly"_s;
        QTest::newRow("multi-line editor, first line")
            << u"message"_s << u"AXTextArea"_s << message << QStringList{u"Control_L+Home"_s, u"Shift_L+Right*9"_s}
            << u"Dear team"_s;
        // Offsets past the first line break.
        QTest::newRow("multi-line editor, second line")
            << u"message"_s << u"AXTextArea"_s << message << QStringList{u"Control_L+End"_s, u"Shift_L+Left*15"_s}
            << u"numbers are in."_s;
        QTest::newRow("multi-line editor, across the line break")
            << u"message"_s << u"AXTextArea"_s << message
            << QStringList{u"Control_L+Home"_s, u"Right*5"_s, u"Shift_L+Down"_s} << u"team,\nthe n"_s;
    }

    void theFocusedField() {
        QFETCH(QString, field);
        QFETCH(QString, role);
        QFETCH(QString, text);
        QFETCH(QStringList, strokes);
        QFETCH(QString, selected);
        TargetWindow target;
        QVERIFY(target.start(QStringLiteral(PELIO_TARGET_WINDOW)));
        QVERIFY2(targetOnTheBus(target), "the target window did not join the accessibility registry");
        QCOMPARE(target.command(u"focus "_s + field, u"focused"_s), u"focused "_s + field);
        QTRY_COMPARE_WITH_TIMEOUT(readContextNow(*service).value(u"role"_s), role, 20000);
        QCOMPARE(readContextNow(*service).value(u"existingText"_s), text);

        const qint64 clipboardChanges = pasteboard->changeCount();
        QVERIFY(type(strokes));
        QTRY_COMPARE_WITH_TIMEOUT(readSelection(), std::optional(selected), 20000);
        // The selection given up: nothing is selected any more.
        QVERIFY(type({u"Right"_s}));
        QTRY_COMPARE(readSelection(), std::nullopt);
        // Both answers came from the accessibility bus: no copy shortcut went to the window.
        QCOMPARE(pasteboard->changeCount(), clipboardChanges);
        QCOMPARE(target.text(field), QString(text).replace(u'\n', u"\\n"_s));
    }

    void pasteLandsAndTheClipboardComesBack() {
        TargetWindow target;
        QVERIFY(target.start(QStringLiteral(PELIO_TARGET_WINDOW)));
        QVERIFY(!target.command(u"select subject 0 9"_s, u"selected"_s).isEmpty());

        QImage image(8, 8, QImage::Format_RGB32);
        image.fill(Qt::red);
        auto* mine = new QMimeData;
        mine->setText(u"my own words"_s);
        mine->setImageData(image);
        QGuiApplication::clipboard()->setMimeData(mine);

        // The keystroke goes wherever the keyboard focus is: wait until that is the target's window.
        QTRY_VERIFY_WITH_TIMEOUT(bridge->frontmostApplication() &&
                                     bridge->frontmostApplication()->processIdentifier == target.pid(),
                                 10000);
        auto insertion = service->insertText(u"Annual"_s);
        QTRY_COMPARE(target.text(u"subject"_s), u"Annual report"_s);
        clock->advance(TextInserter::restoreDelay);
        const QMimeData* back = QGuiApplication::clipboard()->mimeData();
        QVERIFY(back);
        QCOMPARE(back->text(), u"my own words"_s);
        QVERIFY(back->hasFormat(u"image/png"_s));
        QCOMPARE(QImage::fromData(back->data(u"image/png"_s), "PNG").pixelColor(3, 3), QColor(Qt::red));
        QVERIFY(!back->hasFormat(u"x-kde-passwordManagerHint"_s));
    }

    void aTerminalGetsNoKeysWhenItsSelectionIsRead() {
        QTemporaryDir dir;
        const QString keysFile = dir.filePath(u"keys"_s);
        QProcess xterm;
        xterm.start(u"xterm"_s, {u"-geometry"_s, u"40x5+0+0"_s, u"-fa"_s, u""_s, u"-e"_s, u"sh"_s, u"-c"_s,
                                  u"printf 'hello terminal'; stty raw -echo; exec cat > '%1'"_s.arg(keysFile)});
        QVERIFY(xterm.waitForStarted());
        Display* display = X11Connection::instance()->display();
        // Give the terminal the focus and double-click its first word, which makes it the PRIMARY owner.
        std::optional<FrontmostApplication> app;
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(keysFile), 10000);
        for (int attempt = 0; attempt < 100; ++attempt) {
            XTestFakeMotionEvent(display, -1, 12, 8, CurrentTime);
            XSetInputFocus(display, PointerRoot, RevertToPointerRoot, CurrentTime);
            XSync(display, False);
            app = bridge->frontmostApplication();
            if (app && app->isTerminal)
                break;
            QTest::qWait(50);
        }
        QVERIFY(app && app->isTerminal);
        for (int click = 0; click < 2; ++click) {
            XTestFakeButtonEvent(display, 1, True, CurrentTime);
            XTestFakeButtonEvent(display, 1, False, CurrentTime);
        }
        XSync(display, False);
        QTRY_COMPARE(readSelection(), std::optional(u"hello"_s));
        QTest::qWait(200);
        QCOMPARE(QFile(keysFile).size(), 0);
        QCOMPARE(xterm.state(), QProcess::Running); // a Control + C would have ended its program
        xterm.kill();
        xterm.waitForFinished();
    }
};

PELIO_TEST(LinuxAccessibilityTests)
#include "tst_LinuxAccessibility.moc"
