#include "AccessibilityReads.h"
#include "LinuxAdapters.h"
#include "TargetWindow.h"
#include "TaskOutcome.h"
#include "TestDesktop.h"
#include "TestLog.h"
#include "TestRegistry.h"

#include "platform/linux/X11Connection.h"

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef KeyPress
#undef KeyRelease

#include <csignal>

using namespace pelio;
using namespace pelio::platform;
using namespace pelio::test;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

QProcessEnvironment ownerEnvironment() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The suite may run with a list of platforms to fall back on; the owner lives on the X server.
    env.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
    return env;
}

// A program owning the clipboard or PRIMARY (tests/support/clipboard-owner), which reports the conversions
// it is asked for.
class ClipboardOwner {
public:
    bool start(const QStringList& arguments) {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.setProcessEnvironment(ownerEnvironment());
        m_process.start(QStringLiteral(PELIO_CLIPBOARD_OWNER), arguments);
        return m_process.waitForStarted(10000) && waitFor("ready");
    }
    // Waits for a line of the owner's output that starts with `line`, and consumes the lines up to it.
    bool waitFor(const QByteArray& line) {
        // The predicate runs once more after it held: what it found is remembered, not read again.
        bool found = false;
        spinUntil(
            [&] {
                take();
                for (qsizetype i = 0; !found && i < m_lines.size(); ++i) {
                    if (m_lines[i].startsWith(line)) {
                        m_lines.remove(0, i + 1);
                        found = true;
                    }
                }
                return found;
            },
            15000);
        return found;
    }
    // Every target the owner was asked to convert its selection to so far.
    QStringList asked() {
        take();
        return m_asked;
    }
    void hang() { ::kill(pid_t(m_process.processId()), SIGSTOP); }
    void resume() { ::kill(pid_t(m_process.processId()), SIGCONT); }
    ~ClipboardOwner() {
        if (m_process.state() == QProcess::NotRunning)
            return;
        resume();
        m_process.write("quit\n");
        if (!m_process.waitForFinished(3000))
            m_process.kill();
        m_process.waitForFinished(3000);
    }

private:
    void take() {
        while (m_process.canReadLine()) {
            const QByteArray line = m_process.readLine().trimmed();
            if (line.startsWith("asked "))
                m_asked.append(QString::fromLatin1(line.mid(6)));
            m_lines.append(line);
        }
    }

    QProcess m_process;
    QList<QByteArray> m_lines;
    QStringList m_asked;
};

// What any other application gets when it reads `kind` through its toolkit: the owner's output lines
// ("formats …", "image WxH", "text …"). The event loop keeps running meanwhile: this process may be the
// owner that has to answer.
QStringList readByAnotherApplication(PasteboardKind kind) {
    QProcess reader;
    reader.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    reader.setProcessEnvironment(ownerEnvironment());
    QStringList arguments{u"--read"_s};
    if (kind == PasteboardKind::selection)
        arguments.append(u"--primary"_s);
    reader.start(QStringLiteral(PELIO_CLIPBOARD_OWNER), arguments);
    if (!reader.waitForStarted(10000) ||
        !spinUntil([&] { return reader.state() == QProcess::NotRunning; }, 30000))
        return {u"the reader did not finish"_s};
    return QString::fromUtf8(reader.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
}

// The copy of a pasteboard, as it comes in (real time: the owner encodes what it is asked for).
std::optional<PasteboardContents> copyOf(X11Pasteboard& pasteboard, PasteboardKind kind) {
    const auto requested = runToEnd(pasteboard.requestContents(kind, {}), 5000);
    if (!requested.value)
        return std::nullopt;
    auto arrival = [](PendingContents copy) -> QCoro::Task<std::optional<PasteboardContents>> {
        co_return co_await copy.wait();
    };
    const auto copied = runToEnd(arrival(*requested.value), 30000);
    return copied.value ? *copied.value : std::nullopt;
}

QStringList formatsOf(const PasteboardContents& contents) {
    QStringList formats;
    for (const auto& item : contents.items)
        formats.append(item.first);
    return formats;
}

std::optional<QString> textOf(X11Pasteboard& pasteboard, PasteboardKind kind) {
    const auto text = runToEnd(pasteboard.string(kind, {}), 5000);
    return text.value ? *text.value : std::nullopt;
}

// Strikes one key (by keysym name) on the test desktop's keyboard.
void strike(const char* name) {
    Display* display = X11Connection::instance()->display();
    const auto key = XKeysymToKeycode(display, XStringToKeysym(name));
    XTestFakeKeyEvent(display, key, True, CurrentTime);
    XTestFakeKeyEvent(display, key, False, CurrentTime);
    XSync(display, False);
}

// Clicks `times` in a row at one place. xterm takes clicks closer together than its multi-click time
// (250 ms) for one double or triple click, so each gesture first lets that time pass since the last one.
void click(int x, int y, int times = 1) {
    static QElapsedTimer lastGesture;
    if (lastGesture.isValid() && lastGesture.elapsed() < 300)
        QTest::qWait(int(300 - lastGesture.elapsed()));
    Display* display = X11Connection::instance()->display();
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    for (int i = 0; i < times; ++i) {
        XTestFakeButtonEvent(display, 1, True, CurrentTime);
        XTestFakeButtonEvent(display, 1, False, CurrentTime);
    }
    XSync(display, False);
    lastGesture.start();
}

} // namespace

// The clipboard and PRIMARY adapter and the insertion through them, against real owners on the test
// desktop's X server: a Qt program holding a big image, an owner that hangs, real terminals.
class X11ClipboardTests : public QObject, LinuxAdapters {
    Q_OBJECT

    // Starts `program` in a small window at the top left with the pointer over it and the focus following
    // the pointer, and waits until the desktop names it as the frontmost application, a terminal.
    std::optional<FrontmostApplication> startTerminal(QProcess& terminal, const QString& program,
                                                      const QStringList& arguments) {
        terminal.start(program, arguments);
        if (!terminal.waitForStarted())
            return std::nullopt;
        Display* display = X11Connection::instance()->display();
        for (int attempt = 0; attempt < 200; ++attempt) {
            XTestFakeMotionEvent(display, -1, 12, 8, CurrentTime);
            XSetInputFocus(display, PointerRoot, RevertToPointerRoot, CurrentTime);
            XSync(display, False);
            const auto app = bridge->frontmostApplication();
            if (app && app->isTerminal && app->processIdentifier == terminal.processId())
                return app;
            QTest::qWait(50);
        }
        return std::nullopt;
    }

    // The target window, shown with the keyboard focus in its empty subject field.
    bool startTarget(TargetWindow& target) {
        if (!target.start(QStringLiteral(PELIO_TARGET_WINDOW)) ||
            target.command(u"set subject "_s, u"set"_s).isEmpty())
            return false;
        return spinUntil(
            [&] {
                const auto app = bridge->frontmostApplication();
                return app && app->processIdentifier == target.pid();
            },
            10000);
    }

private Q_SLOTS:
    void initTestCase() {
        PELIO_REQUIRE_TEST_DESKTOP();
        QVERIFY2(QGuiApplication::platformName() == u"xcb"_s, "run with QT_QPA_PLATFORM=xcb");
        QVERIFY(X11Connection::instance());
        createAdapters();
    }
    void cleanupTestCase() {
        service.reset();
        settleEvents();
    }
    void cleanup() {
        // Whatever a test left pending runs out on the manual clock.
        if (clock)
            clock->advance(PasteboardRestorer::transferWait + 1s);
    }

    // A program holding a screenshot-sized image offers it in a dozen encodings: the text and one lossless
    // image are copied, and nothing else is asked of the owner, least of all the targets that would make it
    // act (delete its selection, insert something).
    void aBigImageIsCopiedInOneLosslessFormat() {
        ClipboardOwner owner;
        QVERIFY(
            owner.start({u"--image"_s, u"3000x2000"_s, u"--text"_s, u"caption"_s, u"--offer"_s, u"DELETE"_s,
                         u"--offer"_s, u"INSERT_SELECTION"_s, u"--offer"_s, u"INSERT_PROPERTY"_s}));
        const auto copy = copyOf(*pasteboard, PasteboardKind::general);
        QVERIFY(copy);
        QCOMPARE(formatsOf(*copy), (QStringList{u"text/plain"_s, u"image/png"_s}));
        QCOMPARE(copy->items[0].second, QByteArray("caption"));
        const QImage image = QImage::fromData(copy->items[1].second, "PNG");
        QCOMPARE(image.size(), QSize(3000, 2000));
        const quint32 hash = 2999u * 2654435761u ^ 1999u * 2246822519u;
        QCOMPARE(image.pixel(2999, 1999), qRgb(2999 % 256, 1999 % 256, int((hash ^ (hash >> 15)) & 0xff)));
        QCOMPARE(owner.asked(), (QStringList{u"TARGETS"_s, u"UTF8_STRING"_s, u"image/png"_s}));
        // They were on offer.
        const QStringList offered = readByAnotherApplication(PasteboardKind::general).value(0).split(u' ');
        for (const QString& target : {u"DELETE"_s, u"INSERT_SELECTION"_s, u"INSERT_PROPERTY"_s})
            QVERIFY2(offered.contains(target), qPrintable(offered.join(u' ')));
    }

    void aFormatOverItsLimitIsLeftOutAndLogged() {
        TestLog log;
        ClipboardOwner owner;
        QVERIFY(owner.start({u"--text"_s, u"small"_s, u"--extra"_s, QString::number(2'000'000)}));
        const auto copy = copyOf(*pasteboard, PasteboardKind::general);
        QVERIFY(copy);
        QCOMPARE(formatsOf(*copy), QStringList{u"text/plain"_s});
        QVERIFY2(
            log.contains(
                u"[Pasteboard] not kept of the clipboard: application/x-pelio-extra (1.9 MB, over the 1.0 MB kept)"_s),
            qPrintable(log.lines().join(u'\n')));
    }

    // The owner of a screenshot is still encoding it (it stopped itself on the request) while the text is
    // pasted: the paste goes ahead without it, and this process answers the window's paste meanwhile.
    // Once the image comes in, it is put back; when it never does, the clipboard keeps the pasted text.
    void theImageIsNotWaitedForByThePaste_data() {
        QTest::addColumn<bool>("encoded");
        QTest::newRow("the image comes in") << true;
        QTest::newRow("the owner never finishes") << false;
    }
    void theImageIsNotWaitedForByThePaste() {
        QFETCH(bool, encoded);
        TestLog log;
        ClipboardOwner owner;
        QVERIFY(owner.start(
            {u"--image"_s, u"3000x2000"_s, u"--text"_s, u"caption"_s, u"--stop-at"_s, u"image/png"_s}));
        TargetWindow target;
        QVERIFY2(startTarget(target), "the target window did not take the focus");

        auto insertion = startTask(service->insertText(u"dictated"_s));
        QVERIFY(owner.waitFor("asked image/png"));
        QVERIFY(spinUntil([&] { return insertion->done; }));
        QVERIFY(insertion->succeeded());
        QTRY_COMPARE_WITH_TIMEOUT(target.text(u"subject"_s), u"dictated"_s, 10000);
        QCOMPARE(owner.asked().last(), u"image/png"_s);
        const qint64 pasted = pasteboard->changeCount();

        if (encoded) {
            owner.resume();
            clock->advance(TextInserter::restoreDelay);
            QVERIFY2(spinUntil([&] { return pasteboard->changeCount() > pasted; }, 30000),
                     "the clipboard was not put back");
            const QStringList read = readByAnotherApplication(PasteboardKind::general);
            QVERIFY2(read.contains(u"image 3000x2000"_s), qPrintable(read.join(u'\n')));
            QVERIFY2(read.contains(u"text caption"_s), qPrintable(read.join(u'\n')));
            QVERIFY2(!read.join(u'\n').contains(u"x-kde-passwordManagerHint"_s),
                     qPrintable(read.join(u'\n')));
        } else {
            clock->advance(TextInserter::restoreDelay);
            clock->advance(PasteboardRestorer::transferWait);
            QVERIFY2(
                log.contains(u"[Pasteboard] the clipboard's contents did not come in within 5000 ms; they "
                             u"will not be put back"_s),
                qPrintable(log.lines().join(u'\n')));
            QCOMPARE(pasteboard->changeCount(), pasted);
            QVERIFY(readByAnotherApplication(PasteboardKind::general).contains(u"text dictated"_s));
        }
    }

    // The owner stops answering before it even lists its formats: the paste goes ahead once the wait for
    // the owner is over, and the clipboard keeps the pasted text rather than being emptied.
    void anOwnerThatHangsNeitherBlocksNorEmptiesTheClipboard() {
        TestLog log;
        ClipboardOwner owner;
        QVERIFY(owner.start({u"--text"_s, u"mine"_s}));
        owner.hang();
        auto insertion = startTask(service->insertText(u"dictated"_s));
        settleEvents(100); // the owner has the request and does not answer
        QVERIFY(!insertion->done);
        clock->advance(PasteboardRestorer::requestWait);
        QVERIFY(spinUntil([&] { return insertion->done; }));
        QVERIFY(insertion->succeeded());
        QVERIFY(log.contains(
            u"[Pasteboard] the clipboard's owner did not answer within 300 ms; its contents will not be put back"_s));
        clock->advance(TextInserter::restoreDelay + PasteboardRestorer::transferWait);
        // Woken up, the owner answers a request nobody waits for any more; nothing changes.
        owner.resume();
        QVERIFY(owner.waitFor("asked TARGETS"));
        QVERIFY(owner.waitFor("lost"));
        QVERIFY(readByAnotherApplication(PasteboardKind::general).contains(u"text dictated"_s));
    }

    // Another program copies while the pasted text is on the clipboard: its copy stays. Without it, the
    // user's own contents come back.
    void aNewerCopyIsNotOverwritten_data() {
        QTest::addColumn<bool>("copiedMeanwhile");
        QTest::newRow("copied meanwhile") << true;
        QTest::newRow("nothing copied") << false;
    }
    void aNewerCopyIsNotOverwritten() {
        QFETCH(bool, copiedMeanwhile);
        TestLog log;
        ClipboardOwner first;
        QVERIFY(first.start({u"--text"_s, u"mine"_s}));
        auto insertion = startTask(service->insertText(u"dictated"_s));
        QVERIFY(spinUntil([&] { return insertion->done; }));
        QCOMPARE(textOf(*pasteboard, PasteboardKind::general), std::optional(u"dictated"_s));
        ClipboardOwner second;
        if (copiedMeanwhile)
            QVERIFY(second.start({u"--text"_s, u"copied meanwhile"_s}));
        clock->advance(TextInserter::restoreDelay);
        if (copiedMeanwhile) {
            QVERIFY(spinUntil([&] {
                return log.contains(
                    u"[Pasteboard] the clipboard changed after it was borrowed; it is left as it is"_s);
            }));
            QVERIFY(readByAnotherApplication(PasteboardKind::general).contains(u"text copied meanwhile"_s));
        } else {
            QVERIFY(spinUntil([&] { return textOf(*pasteboard, PasteboardKind::general) == u"mine"_s; }));
            QVERIFY(readByAnotherApplication(PasteboardKind::general).contains(u"text mine"_s));
        }
    }

    // xterm owns PRIMARY for as long as nothing else takes it: a selection counts only until the user
    // types, so an old selection does not turn the next dictation into a command.
    void anOldTerminalSelectionIsNotACommand() {
        QTemporaryDir dir;
        const QString typed = dir.filePath(u"typed"_s);
        QProcess xterm;
        const auto app =
            startTerminal(xterm, u"xterm"_s,
                          {u"-geometry"_s, u"40x5+0+0"_s, u"-e"_s, u"sh"_s, u"-c"_s,
                           u"printf 'hello terminal'; stty raw -echo; exec cat > '%1'"_s.arg(typed)});
        QVERIFY(app);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(typed), 10000);
        // Select, press: the selection is the command's text.
        click(12, 8, 2);
        QTRY_COMPARE(readSelectionNow(*service, *clock), std::optional(u"hello"_s));
        // Click elsewhere in the terminal and type: the text is no longer the one the user works on.
        click(200, 40);
        strike("x");
        QTRY_COMPARE(QFile(typed).size(), qint64(1));
        QCOMPARE(pasteboard->owner(PasteboardKind::selection), app->displayClient);
        QCOMPARE(readSelectionNow(*service, *clock), std::nullopt);
        // Selected again after typing: current again.
        click(12, 8, 2);
        QTRY_COMPARE(readSelectionNow(*service, *clock), std::optional(u"hello"_s));
        xterm.kill();
        xterm.waitForFinished();
    }

    // The dictated text arrives in terminals that do not paste the clipboard with Control + Shift + V, and
    // PRIMARY is given back afterwards; the clipboard is not touched.
    void pasteReachesTerminals_data() {
        QTest::addColumn<QString>("program");
        QTest::newRow("xterm") << u"xterm"_s;
        QTest::newRow("rxvt-unicode") << u"urxvt"_s;
    }
    void pasteReachesTerminals() {
        QFETCH(QString, program);
        ClipboardOwner selection;
        QVERIFY(selection.start({u"--primary"_s, u"--text"_s, u"earlier selection"_s}));
        ClipboardOwner clipboard;
        QVERIFY(clipboard.start({u"--text"_s, u"copied"_s}));
        QTemporaryDir dir;
        const QString typed = dir.filePath(u"typed"_s);
        QProcess terminal;
        const auto app = startTerminal(terminal, program,
                                       {u"-geometry"_s, u"40x5+0+0"_s, u"-e"_s, u"sh"_s, u"-c"_s,
                                        u"stty raw -echo; exec cat > '%1'"_s.arg(typed)});
        QVERIFY(app);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(typed), 10000);
        const qint64 clipboardChanges = pasteboard->changeCount(PasteboardKind::general);
        auto insertion = startTask(service->insertText(u"echo dictated"_s));
        QVERIFY(spinUntil([&] { return insertion->done; }));
        QTRY_COMPARE(QFile(typed).size(), qint64(13));
        QFile file(typed);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("echo dictated"));
        clock->advance(TextInserter::restoreDelay);
        QTRY_VERIFY(
            readByAnotherApplication(PasteboardKind::selection).contains(u"text earlier selection"_s));
        QCOMPARE(pasteboard->changeCount(PasteboardKind::general), clipboardChanges);
        QCOMPARE(clipboard.asked(), QStringList());
        terminal.kill();
        terminal.waitForFinished();
    }
};

PELIO_TEST(X11ClipboardTests)
#include "tst_X11Clipboard.moc"
