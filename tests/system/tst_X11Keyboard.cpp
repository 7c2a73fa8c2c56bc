#include "SessionFakes.h"
#include "TargetWindow.h"
#include "TestDesktop.h"
#include "TestRegistry.h"

#include "platform/linux/LinuxEventMonitors.h"
#include "platform/linux/X11Connection.h"
#include "platform/linux/X11GlobalHotKeys.h"
#include "platform/linux/X11KeySynthesizer.h"
#include "system/HotkeyService.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QTest>
#include <QThread>
#include <QWindow>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef KeyPress
#undef KeyRelease

using namespace pelio;
using namespace pelio::platform;
using namespace Qt::StringLiterals;

namespace {
void key(unsigned long keysym, bool press) {
    QVERIFY(X11KeySynthesizer::sendKeysym(*X11Connection::instance(), keysym, press));
}

unsigned int keycodeOf(unsigned long keysym) {
    return XKeysymToKeycode(X11Connection::instance()->display(), keysym);
}

bool keyIsDown(unsigned long keysym) {
    char keys[32] = {};
    XQueryKeymap(X11Connection::instance()->display(), keys);
    const unsigned int keycode = keycodeOf(keysym);
    return keys[keycode / 8] & (1 << (keycode % 8));
}

// What the callbacks of a registration received.
struct Received {
    QList<HotkeyEvent> activations;
    QList<HotkeyEvent> deactivations;
    bool arm(HotkeyService& service, HotkeyMode mode) {
        return service.registerHotkey(
            mode, [this](const HotkeyEvent& event) { activations.append(event); },
            [this](const HotkeyEvent& event) { deactivations.append(event); });
    }
};

// A second client of the X server that records the raw key events with the server's own times, as an
// independent witness of when keys went down and up.
class RawKeyWitness {
public:
    struct Event {
        unsigned int keycode;
        bool press;
        quint64 time;
    };
    RawKeyWitness() : m_display(XOpenDisplay(nullptr)) {
        int event = 0, error = 0;
        XQueryExtension(m_display, "XInputExtension", &m_opcode, &event, &error);
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawKeyPress);
        XISetMask(bits, XI_RawKeyRelease);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof(bits)), bits};
        XISelectEvents(m_display, DefaultRootWindow(m_display), &mask, 1);
        XSync(m_display, False);
    }
    ~RawKeyWitness() { XCloseDisplay(m_display); }
    // The time of the first event of `keysym` going down or up seen so far.
    std::optional<quint64> time(unsigned long keysym, bool press) {
        read();
        const unsigned int keycode = XKeysymToKeycode(m_display, keysym);
        for (const Event& event : m_events) {
            if (event.keycode == keycode && event.press == press)
                return event.time;
        }
        return std::nullopt;
    }

private:
    void read() {
        XSync(m_display, False);
        while (XPending(m_display) > 0) {
            XEvent event;
            XNextEvent(m_display, &event);
            if (event.type != GenericEvent || event.xcookie.extension != m_opcode ||
                !XGetEventData(m_display, &event.xcookie))
                continue;
            const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
            m_events.append(
                {static_cast<unsigned int>(raw->detail), event.xcookie.evtype == XI_RawKeyPress, raw->time});
            XFreeEventData(m_display, &event.xcookie);
        }
    }
    Display* m_display;
    int m_opcode = -1;
    QList<Event> m_events;
};

// The keys a hotkey mode is held with, modifier first.
QList<unsigned long> hotkeyKeys(HotkeyMode mode) {
    switch (mode) {
    case HotkeyMode::fn:
        return {XK_Control_R};
    case HotkeyMode::optionSpace:
        return {XK_Alt_L, XK_space};
    case HotkeyMode::controlSpace:
        return {XK_Control_L, XK_space};
    case HotkeyMode::commandSpace:
        return {XK_Super_L, XK_space};
    }
    return {};
}
void hold(const QList<unsigned long>& keys) {
    for (unsigned long keysym : keys)
        key(keysym, true);
}
void letGo(const QList<unsigned long>& keys) {
    for (auto it = keys.rbegin(); it != keys.rend(); ++it)
        key(*it, false);
}

// Starts the target window so that it does not answer on the accessibility bus: given no session bus, it
// never finds the accessibility bus either.
bool startWithoutAccessibility(pelio::test::TargetWindow& target) {
    const QByteArray sessionBus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pelio-no-bus");
    const bool started = target.start(QStringLiteral(PELIO_TARGET_WINDOW));
    qputenv("DBUS_SESSION_BUS_ADDRESS", sessionBus);
    return started;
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

    // A test that failed while keys were held must not leave them down for the next.
    void cleanup() {
        Display* display = X11Connection::instance()->display();
        char keys[32] = {};
        XQueryKeymap(display, keys);
        for (unsigned int keycode = 8; keycode < 256; ++keycode) {
            if (keys[keycode / 8] & (1 << (keycode % 8)))
                XTestFakeKeyEvent(display, keycode, False, CurrentTime);
        }
        XSync(display, False);
    }

    void globalOptionSpaceReachesTheCallbacksOnceEach() {
        X11GlobalHotKeys hotKeys(X11Connection::instance());
        LinuxEventMonitors monitors(X11Connection::instance());
        HotkeyService service(hotKeys, monitors);
        int activations = 0, deactivations = 0;
        QVERIFY(service.registerHotkey(
            HotkeyMode::optionSpace, [&](const HotkeyEvent&) { ++activations; },
            [&](const HotkeyEvent&) { ++deactivations; }));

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

    // A combination another client grabs is not registered, whichever kind of grab it took: core grabs and
    // XInput2 grabs do not refuse each other, so each kind must be looked for.
    void aKeyHeldByAnotherClientIsNotRegistered_data() {
        QTest::addColumn<bool>("xinput2");
        QTest::addColumn<int>("device");
        QTest::addColumn<unsigned int>("grabbedMask");
        QTest::addColumn<bool>("registered");
        const unsigned int control = ControlMask, alt = Mod1Mask, capsLock = LockMask;
        QTest::newRow("core") << false << 0 << control << false;
        QTest::newRow("core, with caps lock only") << false << 0 << (control | capsLock) << false;
        QTest::newRow("core, another modifier") << false << 0 << alt << true;
        QTest::newRow("xinput2, master keyboards") << true << int(XIAllMasterDevices) << control << false;
        QTest::newRow("xinput2, every device") << true << int(XIAllDevices) << control << false;
        QTest::newRow("xinput2, the core keyboard") << true << 3 << control << false;
        QTest::newRow("xinput2, with caps lock only")
            << true << int(XIAllMasterDevices) << (control | capsLock) << false;
        QTest::newRow("xinput2, another modifier") << true << int(XIAllMasterDevices) << alt << true;
    }
    void aKeyHeldByAnotherClientIsNotRegistered() {
        QFETCH(bool, xinput2);
        QFETCH(int, device);
        QFETCH(unsigned int, grabbedMask);
        QFETCH(bool, registered);
        Display* other = XOpenDisplay(nullptr);
        QVERIFY(other);
        const int space = XKeysymToKeycode(other, XK_space);
        if (xinput2) {
            unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
            XISetMask(bits, XI_KeyPress);
            XISetMask(bits, XI_KeyRelease);
            XIEventMask mask{device, static_cast<int>(sizeof(bits)), bits};
            XIGrabModifiers modifiers{static_cast<int>(grabbedMask), 0};
            QCOMPARE(XIGrabKeycode(other, device, space, DefaultRootWindow(other), XIGrabModeAsync,
                                   XIGrabModeAsync, False, &mask, 1, &modifiers),
                     0);
        } else {
            XGrabKey(other, space, grabbedMask, DefaultRootWindow(other), False, GrabModeAsync,
                     GrabModeAsync);
        }
        XSync(other, False);
        X11GlobalHotKeys hotKeys(X11Connection::instance());
        auto registration = hotKeys.registerHotKey(
            KeyCode::Space, ModifierFlag::Control, [](quint64) {}, [](quint64) {});
        QCOMPARE(registration != nullptr, registered);
        registration.reset();
        XCloseDisplay(other);
        // Once the other client is gone, the combination is free (nothing of the refused attempt is left).
        QVERIFY(hotKeys.registerHotKey(
            KeyCode::Space, ModifierFlag::Control, [](quint64) {}, [](quint64) {}));
    }

    // An XInput2 grab of the other client must still get the key after a refused registration: the probe
    // leaves no grab of ours behind.
    void aRefusedRegistrationLeavesTheOtherClientsGrab() {
        Display* other = XOpenDisplay(nullptr);
        QVERIFY(other);
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_KeyPress);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof(bits)), bits};
        XIGrabModifiers modifiers{ControlMask, 0};
        QCOMPARE(XIGrabKeycode(other, XIAllMasterDevices, XKeysymToKeycode(other, XK_space),
                               DefaultRootWindow(other), XIGrabModeAsync, XIGrabModeAsync, False, &mask, 1,
                               &modifiers),
                 0);
        XSync(other, False);
        X11GlobalHotKeys hotKeys(X11Connection::instance());
        QVERIFY(!hotKeys.registerHotKey(
            KeyCode::Space, ModifierFlag::Control, [](quint64) {}, [](quint64) {}));
        key(XK_Control_L, true);
        key(XK_space, true);
        key(XK_space, false);
        key(XK_Control_L, false);
        int opcode = 0, event = 0, error = 0;
        XQueryExtension(other, "XInputExtension", &opcode, &event, &error);
        bool grabbedPress = false;
        QTRY_VERIFY([&] {
            XSync(other, False);
            while (XPending(other) > 0) {
                XEvent e;
                XNextEvent(other, &e);
                grabbedPress = grabbedPress || (e.type == GenericEvent && e.xcookie.extension == opcode &&
                                                e.xcookie.evtype == XI_KeyPress);
            }
            return grabbedPress;
        }());
        XCloseDisplay(other);
    }

    void rightControlIsTheFunctionKey() {
        X11GlobalHotKeys hotKeys(X11Connection::instance());
        LinuxEventMonitors monitors(X11Connection::instance());
        HotkeyService service(hotKeys, monitors);
        int activations = 0, deactivations = 0;
        QVERIFY(service.registerHotkey(
            HotkeyMode::fn, [&](const HotkeyEvent&) { ++activations; },
            [&](const HotkeyEvent&) { ++deactivations; }));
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
        // Each carries the X server's time, in order; the rest is compared without it.
        QVERIFY(seen[0].time != 0 && seen[0].time <= seen[1].time && seen[1].time <= seen[2].time);
        for (KeyEvent& event : seen)
            event.time = 0;
        QCOMPARE(seen[0], (KeyEvent{KeyEventType::flagsChanged, 0, ModifierFlag::Shift, false}));
        QCOMPARE(seen[1], (KeyEvent{KeyEventType::keyDown, KeyCode::Escape, ModifierFlag::Shift, false}));
        QCOMPARE(seen[2], (KeyEvent{KeyEventType::flagsChanged, 0, 0, false}));
        monitors.removeMonitor(token);
        key(XK_Escape, true);
        key(XK_Escape, false);
        QTest::qWait(50);
        QCOMPARE(seen.size(), 3);
    }

    // Without the accessibility bus, a selection is read by copying it: the synthetic Control + C must reach
    // the application while the hotkey is still held, in every mode. A modifier + Space hotkey holds a
    // keyboard grab, and Alt or Super held would turn the stroke into another shortcut.
    void theCopyReachesTheApplicationWhileTheHotkeyIsHeld_data() {
        QTest::addColumn<HotkeyMode>("mode");
        QTest::newRow("fn") << HotkeyMode::fn;
        QTest::newRow("option+space") << HotkeyMode::optionSpace;
        QTest::newRow("control+space") << HotkeyMode::controlSpace;
        QTest::newRow("command+space") << HotkeyMode::commandSpace;
    }
    void theCopyReachesTheApplicationWhileTheHotkeyIsHeld() {
        QFETCH(HotkeyMode, mode);
        pelio::test::TargetWindow target;
        QVERIFY(startWithoutAccessibility(target));
        QCOMPARE(target.command(u"select subject 0 9"_s, u"selected"_s), u"selected subject"_s);
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->setText(u"before the copy"_s);
        QTRY_COMPARE(clipboard->text(), u"before the copy"_s);

        X11GlobalHotKeys hotKeys(X11Connection::instance());
        LinuxEventMonitors monitors(X11Connection::instance());
        HotkeyService service(hotKeys, monitors);
        Received received;
        QVERIFY(received.arm(service, mode));
        const QList<unsigned long> keys = hotkeyKeys(mode);
        hold(keys);
        QTRY_COMPARE(received.activations.size(), 1);

        X11KeySynthesizer synthesizer(X11Connection::instance());
        QVERIFY(synthesizer.postKeyStroke(KeyCode::C, ModifierFlag::Control));
        QTRY_COMPARE(clipboard->text(), u"Quarterly"_s);
        // The held keys are down again as the user holds them; the stroke was not taken for the user's.
        for (unsigned long keysym : keys)
            QVERIFY(keyIsDown(keysym));
        QVERIFY(received.deactivations.isEmpty());

        letGo(keys);
        QTRY_COMPARE(received.deactivations.size(), 1);
        QVERIFY(!received.deactivations[0].partOfShortcut);
        QCOMPARE(received.activations.size(), 1);
        // Nothing stays down, and nothing of the hold was typed into the field.
        for (unsigned long keysym :
             QList<unsigned long>{XK_Control_L, XK_Control_R, XK_Alt_L, XK_Super_L, XK_space, XK_c})
            QVERIFY(!keyIsDown(keysym));
        QCOMPARE(target.text(u"subject"_s), u"Quarterly report"_s);
    }

    // Right Control + C is an ordinary shortcut: once C goes down, the press ends as part of a shortcut,
    // with C's time, and the release of Right Control is not reported again.
    void aShortcutOnTheFunctionKeyEndsThePressAtOnce() {
        X11GlobalHotKeys hotKeys(X11Connection::instance());
        LinuxEventMonitors monitors(X11Connection::instance());
        HotkeyService service(hotKeys, monitors);
        RawKeyWitness witness;
        Received received;
        QVERIFY(received.arm(service, HotkeyMode::fn));
        key(XK_Control_R, true);
        key(XK_c, true);
        key(XK_c, false);
        key(XK_Control_R, false);
        QTRY_COMPARE(received.deactivations.size(), 1);
        QTest::qWait(50);
        QCOMPARE(received.activations.size(), 1);
        QCOMPARE(received.deactivations.size(), 1);
        QVERIFY(received.deactivations[0].partOfShortcut);
        QCOMPARE(std::optional(received.activations[0].time), witness.time(XK_Control_R, true));
        QCOMPARE(std::optional(received.deactivations[0].time), witness.time(XK_c, true));
    }

    // Tap and hold are told apart by the key events' own times, not by when they were handled: the times
    // that reach the callbacks are the X server's, for the grabbed key, the raw events and our own window.
    void theCallbacksReceiveTheServersEventTimes_data() {
        QTest::addColumn<HotkeyMode>("mode");
        QTest::addColumn<bool>("ownWindow");
        QTest::newRow("option+space, grabbed") << HotkeyMode::optionSpace << false;
        QTest::newRow("command+space, grabbed") << HotkeyMode::commandSpace << false;
        QTest::newRow("fn, raw events") << HotkeyMode::fn << false;
        QTest::newRow("fn, our own window") << HotkeyMode::fn << true;
    }
    void theCallbacksReceiveTheServersEventTimes() {
        QFETCH(HotkeyMode, mode);
        QFETCH(bool, ownWindow);
        QWindow window;
        if (ownWindow) {
            window.resize(200, 100);
            window.show();
            window.requestActivate();
            QVERIFY(QTest::qWaitForWindowActive(&window));
        }
        X11GlobalHotKeys hotKeys(X11Connection::instance());
        LinuxEventMonitors monitors(X11Connection::instance());
        HotkeyService service(hotKeys, monitors);
        Received received;
        QVERIFY(received.arm(service, mode));
        const QList<unsigned long> keys = hotkeyKeys(mode);
        const unsigned long hotkey = keys.last();

        // Struck quickly but handled late: the event loop is busy while the key goes down and up.
        {
            RawKeyWitness witness;
            hold(keys);
            letGo(keys);
            QThread::msleep(400);
            QTRY_COMPARE(received.deactivations.size(), 1);
            QCOMPARE(received.activations.size(), 1);
            const auto pressed = witness.time(hotkey, true), released = witness.time(hotkey, false);
            QVERIFY(pressed && released);
            QCOMPARE(received.activations[0].time, *pressed);
            QCOMPARE(received.deactivations[0].time, *released);
            QVERIFY(received.deactivations[0].time - received.activations[0].time < 300);
        }
        // Held while the event loop runs: the difference is the hold, as the server saw it.
        {
            RawKeyWitness witness;
            hold(keys);
            QTRY_COMPARE(received.activations.size(), 2);
            QThread::msleep(400);
            letGo(keys);
            QTRY_COMPARE(received.deactivations.size(), 2);
            const auto pressed = witness.time(hotkey, true), released = witness.time(hotkey, false);
            QVERIFY(pressed && released);
            QCOMPARE(received.activations[1].time, *pressed);
            QCOMPARE(received.deactivations[1].time, *released);
            QVERIFY(received.deactivations[1].time - received.activations[1].time >= 400);
        }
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
        QTest::newRow("alt+space") << press << int(Qt::Key_Space) << int(Qt::AltModifier) << quint32(XK_space)
                                   << false << down << int(KeyCode::Space) << quint64(ModifierFlag::Option);
        QTest::newRow("super+space up")
            << release << int(Qt::Key_Space) << int(Qt::MetaModifier) << quint32(XK_space) << false << up
            << int(KeyCode::Space) << quint64(ModifierFlag::Command);
        QTest::newRow("escape with fn held")
            << press << int(Qt::Key_Escape) << int(Qt::ControlModifier) << quint32(XK_Escape) << true << down
            << int(KeyCode::Escape) << quint64(ModifierFlag::Control | ModifierFlag::Function);
        QTest::newRow("shift pressed") << press << int(Qt::Key_Shift) << 0 << quint32(XK_Shift_L) << false
                                       << changed << 0 << quint64(ModifierFlag::Shift);
        QTest::newRow("shift released") << release << int(Qt::Key_Shift) << int(Qt::ShiftModifier)
                                        << quint32(XK_Shift_L) << false << changed << 0 << quint64(0);
        QTest::newRow("right control pressed")
            << press << int(Qt::Key_Control) << 0 << quint32(XK_Control_R) << false << changed << 0
            << quint64(ModifierFlag::Control | ModifierFlag::Function);
        QTest::newRow("right control released")
            << release << int(Qt::Key_Control) << int(Qt::ControlModifier) << quint32(XK_Control_R) << true
            << changed << 0 << quint64(0);
        QTest::newRow("left control pressed") << press << int(Qt::Key_Control) << 0 << quint32(XK_Control_L)
                                              << false << changed << 0 << quint64(ModifierFlag::Control);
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
