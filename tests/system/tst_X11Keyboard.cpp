#include "SessionFakes.h"
#include "TestDesktop.h"
#include "TestRegistry.h"

#include "platform/linux/LinuxEventMonitors.h"
#include "platform/linux/X11Connection.h"
#include "platform/linux/X11GlobalHotKeys.h"
#include "platform/linux/X11KeySynthesizer.h"
#include "system/HotkeyService.h"

#include <QKeyEvent>
#include <QTest>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef KeyPress
#undef KeyRelease

using namespace pelio;
using namespace pelio::platform;

namespace {
void key(unsigned long keysym, bool press) {
    QVERIFY(X11KeySynthesizer::sendKeysym(*X11Connection::instance(), keysym, press));
}
} // namespace

// The hotkey and key monitors on a real X server, fed by XTEST as if typed.
class X11KeyboardTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() {
        PELIO_REQUIRE_TEST_DESKTOP();
        QVERIFY2(X11Connection::instance(), "no X display");
        QVERIFY(X11Connection::instance()->xinputOpcode() >= 0);
    }

    void globalOptionSpaceReachesTheCallbacksOnceEach() {
        X11GlobalHotKeys hotKeys(X11Connection::instance());
        LinuxEventMonitors monitors(X11Connection::instance());
        HotkeyService service(hotKeys, monitors);
        int activations = 0, deactivations = 0;
        QVERIFY(service.registerHotkey(
            HotkeyMode::optionSpace, [&] { ++activations; }, [&] { ++deactivations; }));

        key(XK_Alt_L, true);
        key(XK_space, true);
        key(XK_space, true); // held: the key repeats
        QTRY_COMPARE(activations, 1);
        key(XK_space, false);
        key(XK_Alt_L, false);
        QTRY_COMPARE(deactivations, 1);
        QTest::qWait(50);
        QCOMPARE(activations, 1);
        QCOMPARE(deactivations, 1);

        // With Num Lock on, the key is still seen.
        key(XK_Num_Lock, true);
        key(XK_Num_Lock, false);
        key(XK_Alt_L, true);
        key(XK_space, true);
        key(XK_space, false);
        key(XK_Alt_L, false);
        key(XK_Num_Lock, true);
        key(XK_Num_Lock, false);
        QTRY_COMPARE(deactivations, 2);
        QCOMPARE(activations, 2);

        // Shift + Option + Space is not the hotkey; once unregistered, nothing is seen.
        key(XK_Shift_L, true);
        key(XK_Alt_L, true);
        key(XK_space, true);
        key(XK_space, false);
        key(XK_Alt_L, false);
        key(XK_Shift_L, false);
        service.unregisterHotkey();
        key(XK_Alt_L, true);
        key(XK_space, true);
        key(XK_space, false);
        key(XK_Alt_L, false);
        QTest::qWait(100);
        QCOMPARE(activations, 2);
    }

    void aKeyHeldByAnotherClientIsNotRegistered() {
        Display* other = XOpenDisplay(nullptr);
        QVERIFY(other);
        const int space = XKeysymToKeycode(other, XK_space);
        XGrabKey(other, space, ControlMask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
        XSync(other, False);
        X11GlobalHotKeys hotKeys(X11Connection::instance());
        QVERIFY(!hotKeys.registerHotKey(KeyCode::Space, ModifierFlag::Control, [] {}, [] {}));
        XCloseDisplay(other);
        QVERIFY(hotKeys.registerHotKey(KeyCode::Space, ModifierFlag::Control, [] {}, [] {}));
    }

    void rightControlIsTheFunctionKey() {
        X11GlobalHotKeys hotKeys(X11Connection::instance());
        LinuxEventMonitors monitors(X11Connection::instance());
        HotkeyService service(hotKeys, monitors);
        int activations = 0, deactivations = 0;
        QVERIFY(service.registerHotkey(
            HotkeyMode::fn, [&] { ++activations; }, [&] { ++deactivations; }));
        key(XK_Control_L, true);
        key(XK_Control_L, false);
        QTest::qWait(50);
        QCOMPARE(activations, 0);
        key(XK_Control_R, true);
        QTRY_COMPARE(activations, 1);
        key(XK_Shift_L, true);
        key(XK_Control_R, false);
        QTRY_COMPARE(deactivations, 1);
        key(XK_Shift_L, false);
        QTest::qWait(50);
        QCOMPARE(activations, 1);
        QCOMPARE(deactivations, 1);
    }

    void globalMonitorsSeeKeysAndModifiers() {
        LinuxEventMonitors monitors(X11Connection::instance());
        QList<KeyEvent> seen;
        const auto token = monitors.addGlobalMonitor(EventMask::KeyDown | EventMask::FlagsChanged,
                                                     [&](const KeyEvent& event) { seen.append(event); });
        key(XK_Shift_L, true);
        key(XK_Escape, true);
        key(XK_Escape, false);
        key(XK_Shift_L, false);
        QTRY_COMPARE(seen.size(), 3);
        QCOMPARE(seen[0], (KeyEvent{KeyEventType::flagsChanged, 0, ModifierFlag::Shift, false}));
        QCOMPARE(seen[1], (KeyEvent{KeyEventType::keyDown, KeyCode::Escape, ModifierFlag::Shift, false}));
        QCOMPARE(seen[2], (KeyEvent{KeyEventType::flagsChanged, 0, 0, false}));
        monitors.removeMonitor(token);
        key(XK_Escape, true);
        key(XK_Escape, false);
        QTest::qWait(50);
        QCOMPARE(seen.size(), 3);
    }
};

// How this application's own Qt key events read in the neutral vocabulary.
class LocalKeyTranslationTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void translate_data() {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<quint32>("keysym");
        QTest::addColumn<bool>("fnHeld");
        QTest::addColumn<int>("eventType");
        QTest::addColumn<int>("keyCode");
        QTest::addColumn<quint64>("flags");
        const int press = QEvent::KeyPress, release = QEvent::KeyRelease;
        const int down = int(KeyEventType::keyDown), up = int(KeyEventType::keyUp),
                  changed = int(KeyEventType::flagsChanged);
        QTest::newRow("alt+space") << press << int(Qt::Key_Space) << int(Qt::AltModifier) << quint32(XK_space) << false
                                   << down << int(KeyCode::Space) << quint64(ModifierFlag::Option);
        QTest::newRow("super+space up") << release << int(Qt::Key_Space) << int(Qt::MetaModifier) << quint32(XK_space)
                                        << false << up << int(KeyCode::Space) << quint64(ModifierFlag::Command);
        QTest::newRow("escape with fn held") << press << int(Qt::Key_Escape) << int(Qt::ControlModifier)
                                             << quint32(XK_Escape) << true << down << int(KeyCode::Escape)
                                             << quint64(ModifierFlag::Control | ModifierFlag::Function);
        QTest::newRow("shift pressed") << press << int(Qt::Key_Shift) << 0 << quint32(XK_Shift_L) << false << changed
                                       << 0 << quint64(ModifierFlag::Shift);
        QTest::newRow("shift released") << release << int(Qt::Key_Shift) << int(Qt::ShiftModifier)
                                        << quint32(XK_Shift_L) << false << changed << 0 << quint64(0);
        QTest::newRow("right control pressed") << press << int(Qt::Key_Control) << 0 << quint32(XK_Control_R) << false
                                               << changed << 0
                                               << quint64(ModifierFlag::Control | ModifierFlag::Function);
        QTest::newRow("right control released") << release << int(Qt::Key_Control) << int(Qt::ControlModifier)
                                                << quint32(XK_Control_R) << true << changed << 0 << quint64(0);
        QTest::newRow("left control pressed") << press << int(Qt::Key_Control) << 0 << quint32(XK_Control_L) << false
                                              << changed << 0 << quint64(ModifierFlag::Control);
        QTest::newRow("a letter") << press << int(Qt::Key_A) << 0 << quint32(XK_a) << false << down
                                  << int(0xffff) << quint64(0);
    }
    void translate() {
        QFETCH(int, type);
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(quint32, keysym);
        QFETCH(bool, fnHeld);
        QFETCH(int, eventType);
        QFETCH(int, keyCode);
        QFETCH(quint64, flags);
        QKeyEvent event(QEvent::Type(type), key, Qt::KeyboardModifiers(modifiers), 0, keysym, 0);
        const auto out = LinuxEventMonitors::translate(event, fnHeld);
        QVERIFY(out);
        QCOMPARE(int(out->type), eventType);
        QCOMPARE(int(out->keyCode), keyCode);
        QCOMPARE(out->modifierFlags, flags);
    }
};

PELIO_TEST(X11KeyboardTests)
PELIO_TEST(LocalKeyTranslationTests)
#include "tst_X11Keyboard.moc"
