/*
 * Tests the hotkey service that turns a system-wide key grab and key-event monitors into activate
 * and deactivate callbacks, using fakes for both. Fixture wires FakeGlobalHotKeys and
 * FakeEventMonitors into a HotkeyService and records every callback as a Call carrying the event's
 * time and shortcut flag. Each test arms a mode, then feeds events through the fake grab's press
 * and release, the local monitor (whose result is the event passed on, empty when swallowed) or
 * the global monitor, and compares counts or the recorded call list. Space modes use one grab and
 * three local monitors; fn mode uses two monitors and no grab.
 */
#include "PlatformFakes.h"
#include "SessionFakes.h"
#include "TestRegistry.h"

#include "system/HotkeyService.h"

#include <QTest>

using namespace Qt::StringLiterals;

using namespace pelio;
using namespace pelio::platform;
using namespace pelio::test;

namespace {

// The builders fill KeyEvent in the order type, key code, modifier flags, repeat, time; a flags
// change carries key 0 and is never a repeat, and time defaults to 0 for tests that ignore it.
KeyEvent flags(quint64 modifierFlags, quint64 time = 0) {
    return {KeyEventType::flagsChanged, 0, modifierFlags, false, time};
}
KeyEvent down(quint16 key, quint64 modifierFlags, bool repeat = false, quint64 time = 0) {
    return {KeyEventType::keyDown, key, modifierFlags, repeat, time};
}
KeyEvent up(quint16 key, quint64 modifierFlags, quint64 time = 0) {
    return {KeyEventType::keyUp, key, modifierFlags, false, time};
}

// Function decides activation in fn mode, while Control alone activates nothing (see
// keysWithoutFnHeldOrModifiersWithItAreNoShortcut), so a held Fn is sent with both bits set.
constexpr quint64 fnHeld = ModifierFlag::Function | ModifierFlag::Control;

// One callback as the session controller received it: 'a' activate, 'd' deactivate.
struct Call {
    char kind;
    quint64 time;
    bool partOfShortcut;
    // The defaulted equality lets QCOMPARE check a whole QList<Call>, order, times and shortcut
    // flags included.
    bool operator==(const Call&) const = default;
};

// Members are built in declaration order and destroyed in reverse, so the fakes exist before the
// service that holds references to them and outlive it.
struct Fixture {
    FakeGlobalHotKeys hotKeys;
    FakeEventMonitors monitors;
    HotkeyService service{hotKeys, monitors};
    int activations = 0;
    int deactivations = 0;
    QList<Call> calls;

    // Returns registerHotkey's own result, false when the fake grab is told to fail; the lambdas
    // capture this, so callbacks must not fire after the Fixture is gone.
    bool arm(HotkeyMode mode) {
        return service.registerHotkey(
            mode,
            [this](const HotkeyEvent& event) {
                ++activations;
                calls.append({'a', event.time, event.partOfShortcut});
            },
            [this](const HotkeyEvent& event) {
                ++deactivations;
                calls.append({'d', event.time, event.partOfShortcut});
            });
    }
    // Through our own windows (local) or another application's (global).
    void send(bool local, const KeyEvent& event) {
        // A QCOMPARE failure here returns from send only; the failure is still recorded and the
        // calling test goes on, so every local event sent through send must be one the service
        // lets through.
        if (local)
            QCOMPARE(monitors.sendLocal(event), std::optional(event)); // never swallowed
        else
            monitors.sendGlobal(event);
    }
};

} // namespace

class HotkeyServiceTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void spaceModesRegisterTheirModifier_data() {
        QTest::addColumn<HotkeyMode>("mode");
        QTest::addColumn<quint64>("flag");
        QTest::newRow("option") << HotkeyMode::optionSpace << quint64(ModifierFlag::Option);
        QTest::newRow("control") << HotkeyMode::controlSpace << quint64(ModifierFlag::Control);
        QTest::newRow("command") << HotkeyMode::commandSpace << quint64(ModifierFlag::Command);
    }
    // A space mode must grab Space with exactly its mode's flag and add three local monitors and
    // no global one.
    void spaceModesRegisterTheirModifier() {
        QFETCH(HotkeyMode, mode);
        QFETCH(quint64, flag);
        Fixture f;
        QVERIFY(f.arm(mode));
        QCOMPARE(f.hotKeys.liveCount(), 1);
        QCOMPARE(f.hotKeys.live()->keyCode, KeyCode::Space);
        QCOMPARE(f.hotKeys.live()->modifierFlag, flag);
        QCOMPARE(f.monitors.locals.size(), std::size_t(3));
        QVERIFY(f.monitors.globals.empty());
    }

    void spaceModeIsNotArmedWithoutTheSystemWideKey() {
        Fixture f;
        // The fake grab then fails, and arming must report it instead of claiming the mode.
        f.hotKeys.succeeds = false;
        QVERIFY(!f.arm(HotkeyMode::optionSpace));
    }

    // Local key-down: only Space with exactly the mode's modifier (Caps Lock aside) activates and is
    // swallowed.
    void localKeyDownMatchesFlagsExactly_data() {
        QTest::addColumn<quint16>("key");
        QTest::addColumn<quint64>("modifiers");
        QTest::addColumn<bool>("activates");
        QTest::newRow("option+space") << KeyCode::Space << quint64(ModifierFlag::Option) << true;
        // Per its row name, the extra bit is Caps Lock, which must not stop a match.
        QTest::newRow("with caps lock") << KeyCode::Space << quint64(ModifierFlag::Option | 0x10000) << true;
        QTest::newRow("option+shift+space")
            << KeyCode::Space << quint64(ModifierFlag::Option | ModifierFlag::Shift) << false;
        QTest::newRow("option+fn+space")
            << KeyCode::Space << quint64(ModifierFlag::Option | ModifierFlag::Function) << false;
        QTest::newRow("control+space") << KeyCode::Space << quint64(ModifierFlag::Control) << false;
        QTest::newRow("bare space") << KeyCode::Space << quint64(0) << false;
        QTest::newRow("option+v") << KeyCode::V << quint64(ModifierFlag::Option) << false;
    }
    void localKeyDownMatchesFlagsExactly() {
        QFETCH(quint16, key);
        QFETCH(quint64, modifiers);
        QFETCH(bool, activates);
        Fixture f;
        f.arm(HotkeyMode::optionSpace);
        // An empty result means the local event was swallowed; activating and swallowing must
        // happen together, row by row.
        const auto delivered = f.monitors.sendLocal(down(key, modifiers));
        QCOMPARE(f.activations, activates ? 1 : 0);
        QCOMPARE(delivered.has_value(), !activates);
    }

    void modifierReleasedBeforeSpaceDeactivatesOnce() {
        Fixture f;
        f.arm(HotkeyMode::optionSpace);
        f.monitors.sendLocal(down(KeyCode::Space, ModifierFlag::Option));
        // Releasing Option while Space is still down ends the press, and the flags event itself is
        // passed on.
        QCOMPARE(f.monitors.sendLocal(flags(0)), std::optional(flags(0)));
        QCOMPARE(f.deactivations, 1);
        // The later Space key-up is not ours any more and passes through.
        QVERIFY(f.monitors.sendLocal(up(KeyCode::Space, 0)).has_value());
        // The grab's own release arrives after the press already ended, so the count must stay at
        // 1.
        f.hotKeys.release();
        QCOMPARE(f.deactivations, 1);
    }

    void repeatsAndDoubleReportsActivateOnce() {
        Fixture f;
        f.arm(HotkeyMode::optionSpace);
        // The grab and the local key-down report the same press, and a repeat follows; all must
        // give one activation.
        f.hotKeys.press();
        f.monitors.sendLocal(down(KeyCode::Space, ModifierFlag::Option));
        f.monitors.sendLocal(down(KeyCode::Space, ModifierFlag::Option, true));
        f.hotKeys.press();
        QCOMPARE(f.activations, 1);
        // While the press is active, its Space key-up is swallowed.
        QVERIFY(!f.monitors.sendLocal(up(KeyCode::Space, ModifierFlag::Option)).has_value());
        f.hotKeys.release();
        QCOMPARE(f.deactivations, 1);
        // After the release a new grab press counts again, raising activations to 2.
        f.hotKeys.press();
        QCOMPARE(f.activations, 2);
    }

    void fnFollowsTheFunctionBitOnly() {
        Fixture f;
        QVERIFY(f.arm(HotkeyMode::fn));
        QCOMPARE(f.monitors.count(EventMask::FlagsChanged | EventMask::KeyDown), 2);
        QCOMPARE(f.hotKeys.liveCount(), 0);
        // Control is ignored; the Function bit alone starts the press.
        f.monitors.sendGlobal(flags(ModifierFlag::Function | ModifierFlag::Control));
        QCOMPARE(f.activations, 1);
        // Shift pressed while Fn is held changes nothing.
        f.monitors.sendGlobal(flags(ModifierFlag::Function | ModifierFlag::Shift));
        QCOMPARE(f.activations, 1);
        QCOMPARE(f.deactivations, 0);
        // Fn released while Shift is still down deactivates; local events let the event through.
        QCOMPARE(f.monitors.sendLocal(flags(ModifierFlag::Shift)), std::optional(flags(ModifierFlag::Shift)));
        QCOMPARE(f.deactivations, 1);
        // Nothing is active any more, so a second release adds no deactivation.
        f.monitors.sendGlobal(flags(0));
        QCOMPARE(f.deactivations, 1);
    }

    void unregisterWhileHeldIsSilentAndReArms() {
        Fixture f;
        f.arm(HotkeyMode::fn);
        f.monitors.sendGlobal(flags(ModifierFlag::Function));
        // Unregistering while Fn is held must not call deactivate, and must remove every monitor
        // and clear the active state.
        f.service.unregisterHotkey();
        QCOMPARE(f.deactivations, 0);
        QVERIFY(f.monitors.globals.empty() && f.monitors.locals.empty());
        QVERIFY(!f.service.fnIsActive());

        f.arm(HotkeyMode::optionSpace);
        f.hotKeys.press();
        f.service.unregisterHotkey();
        QCOMPARE(f.hotKeys.liveCount(), 0);
        QVERIFY(!f.service.modifierSpaceIsActive());
        f.arm(HotkeyMode::optionSpace);
        f.hotKeys.press();
        // Activations come from the Fn press (1), the first Space press (2) and the press after
        // re-arming (3); without the cleared state the last press would be taken as still held.
        QCOMPARE(f.activations, 3);
        QCOMPARE(f.deactivations, 0);
    }

    void registeringTwiceLeavesOneSetOfEverything_data() {
        QTest::addColumn<HotkeyMode>("mode");
        QTest::addColumn<int>("hotKeys");
        QTest::addColumn<int>("monitors");
        QTest::newRow("fn") << HotkeyMode::fn << 0 << 2;
        QTest::newRow("command+space") << HotkeyMode::commandSpace << 1 << 3;
    }
    // Arming twice replaces the first registration: fn leaves 0 grabs and 2 monitors,
    // command+space 1 grab and 3 monitors.
    void registeringTwiceLeavesOneSetOfEverything() {
        QFETCH(HotkeyMode, mode);
        QFETCH(int, hotKeys);
        QFETCH(int, monitors);
        Fixture f;
        f.arm(mode);
        f.arm(mode);
        QCOMPARE(f.hotKeys.liveCount(), hotKeys);
        QCOMPARE(int(f.monitors.globals.size() + f.monitors.locals.size()), monitors);
        QCOMPARE(f.service.currentMode(), mode);
    }

    // Fn's stand-in is an ordinary Control key too: a key struck while it is held ends the press at once as
    // part of a shortcut, with that key's time, and the release of Fn is not reported again.
    void aKeyStruckWhileFnIsHeldMakesAShortcut_data() {
        QTest::addColumn<bool>("local");
        QTest::newRow("another application") << false;
        QTest::newRow("our own window") << true;
    }
    void aKeyStruckWhileFnIsHeldMakesAShortcut() {
        QFETCH(bool, local);
        Fixture f;
        f.arm(HotkeyMode::fn);
        f.send(local, flags(fnHeld, 1000));
        f.send(local, down(KeyCode::C, fnHeld, false, 1040));
        // The press starts at 1000; C struck at 1040 ends it at once as a shortcut, using C's
        // time.
        QCOMPARE(f.calls, (QList<Call>{{'a', 1000, false}, {'d', 1040, true}}));
        // The key's repeat and release, and Fn's release, add nothing.
        f.send(local, down(KeyCode::C, fnHeld, true, 1500));
        f.send(local, up(KeyCode::C, fnHeld, 1510));
        f.send(local, flags(0, 1600));
        QCOMPARE(f.calls.size(), 2);
        // The next press is a press of its own again.
        f.send(local, flags(fnHeld, 2000));
        f.send(local, flags(0, 2100));
        QCOMPARE(f.calls.mid(2), (QList<Call>{{'a', 2000, false}, {'d', 2100, false}}));
    }

    void keysWithoutFnHeldOrModifiersWithItAreNoShortcut() {
        Fixture f;
        f.arm(HotkeyMode::fn);
        // Control without the Function bit is not Fn held, so C neither activates nor makes a
        // shortcut.
        f.monitors.sendGlobal(down(KeyCode::C, ModifierFlag::Control, false, 10));
        f.monitors.sendGlobal(up(KeyCode::C, ModifierFlag::Control, 20));
        QVERIFY(f.calls.isEmpty());
        // Shift (the language switch while recording) is a modifier, not a shortcut key.
        f.monitors.sendGlobal(flags(fnHeld, 100));
        f.monitors.sendGlobal(flags(fnHeld | ModifierFlag::Shift, 150));
        // Shift added at 150 is a flags change, not a struck key, so the press ends only when
        // Function clears at 900, as no shortcut.
        f.monitors.sendGlobal(flags(ModifierFlag::Shift, 900));
        QCOMPARE(f.calls, (QList<Call>{{'a', 100, false}, {'d', 900, false}}));
    }

    void unregisterAfterAShortcutForgetsIt() {
        Fixture f;
        f.arm(HotkeyMode::fn);
        f.monitors.sendGlobal(flags(fnHeld, 1));
        f.monitors.sendGlobal(down(KeyCode::V, fnHeld, false, 2));
        f.arm(HotkeyMode::fn);
        f.monitors.sendGlobal(flags(fnHeld, 10));
        f.monitors.sendGlobal(flags(0, 20));
        // The first two calls are the shortcut's pair; after re-arming, the press at 10 and
        // release at 20 must come out as an ordinary pair, so the shortcut state may not survive
        // registration.
        QCOMPARE(f.calls.mid(2), (QList<Call>{{'a', 10, false}, {'d', 20, false}}));
    }

    // The callbacks receive the key events' own times, from whichever source reported the key.
    void eventTimesReachTheCallbacks_data() {
        QTest::addColumn<HotkeyMode>("mode");
        QTest::addColumn<QString>("source");
        QTest::newRow("option+space grabbed") << HotkeyMode::optionSpace << u"grab"_s;
        QTest::newRow("option+space in our window") << HotkeyMode::optionSpace << u"local"_s;
        QTest::newRow("option+space, option let go first") << HotkeyMode::optionSpace << u"local-flags"_s;
        QTest::newRow("fn elsewhere") << HotkeyMode::fn << u"global"_s;
        QTest::newRow("fn in our window") << HotkeyMode::fn << u"local"_s;
    }
    void eventTimesReachTheCallbacks() {
        QFETCH(HotkeyMode, mode);
        QFETCH(QString, source);
        Fixture f;
        f.arm(mode);
        // 4294967000 is 296 and 4294967290 is 6 below 2^32; both must reach the callbacks
        // unchanged, with nothing narrowed to 32 bits.
        const quint64 pressed = 4294967000, released = 4294967290; // near the X server clock's wrap
        // Fn goes through the local or global monitor as the row says; space modes use either the
        // fake grab or a local key-down ended by Option's release ("local-flags") or by Space's
        // key-up.
        if (mode == HotkeyMode::fn) {
            f.send(source == u"local"_s, flags(fnHeld, pressed));
            f.send(source == u"local"_s, flags(0, released));
        } else if (source == u"grab"_s) {
            f.hotKeys.press(pressed);
            f.hotKeys.release(released);
        } else {
            f.monitors.sendLocal(down(KeyCode::Space, ModifierFlag::Option, false, pressed));
            if (source == u"local-flags"_s)
                f.monitors.sendLocal(flags(0, released));
            else
                f.monitors.sendLocal(up(KeyCode::Space, ModifierFlag::Option, released));
        }
        QCOMPARE(f.calls, (QList<Call>{{'a', pressed, false}, {'d', released, false}}));
    }

    void logsItsSteps() {
        Fixture f;
        // ignoreMessage must come before the call that logs; the expected unregister line shows
        // registration unregisters first and that a fresh service reports fn as its current mode.
        QTest::ignoreMessage(QtInfoMsg, "register called with mode=option+space");
        QTest::ignoreMessage(QtInfoMsg, "unregister called (currentMode=fn)");
        f.arm(HotkeyMode::optionSpace);
        QTest::ignoreMessage(QtInfoMsg, "Modifier+Space DOWN → activating (mode=option+space)");
        f.hotKeys.press();
        QTest::ignoreMessage(QtInfoMsg, "Modifier+Space UP → deactivating (mode=option+space)");
        f.hotKeys.release();
    }

    void callbacksStopOnceTheServiceIsGone() {
        FakeGlobalHotKeys hotKeys;
        FakeEventMonitors monitors;
        int activations = 0;
        // Held in a unique_ptr so the service can be destroyed while the fakes live on.
        auto service = std::make_unique<HotkeyService>(hotKeys, monitors);
        service->registerHotkey(
            HotkeyMode::fn, [&](const HotkeyEvent&) { ++activations; }, [](const HotkeyEvent&) {});
        service.reset();
        // Destroying the service removes its monitors, so the armed fn callback can no longer be
        // reached.
        QVERIFY(monitors.globals.empty() && monitors.locals.empty());
        QCOMPARE(activations, 0);
    }
};

PELIO_TEST(HotkeyServiceTests)
#include "tst_HotkeyService.moc"
