/*
 * Tests for Orchestrator, the controller that turns hotkey presses into voice sessions. It is
 * driven only through fakes, a manual clock and a settings file of its own. Each test builds a
 * Harness, which wires AppState and the controller to the fakes and starts it. Helpers press or
 * release the hotkey, or send Escape and Shift through the fake event monitors, then drain the
 * event loop so queued handlers run before anything is checked. Time moves only when a test
 * advances ManualClock, so the tap threshold, watchdog, message and read-deadline timers fire at
 * exact instants. Tests swap the session body on the fake paths service to pause, throw or show a
 * message.
 */
#include "ManualClock.h"
#include "SessionFakes.h"
#include "TestLog.h"
#include "TestRegistry.h"

#include "app/AppState.h"
#include "app/PelioError.h"
#include "core/Cancellation.h"
#include "session/Orchestrator.h"

#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace pelio;
using namespace pelio::test;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

// Builds a key-down event for `code` with no modifier flags, as the keyboard monitors would
// deliver it.
platform::KeyEvent keyDown(quint16 code) { return {platform::KeyEventType::keyDown, code, 0, false}; }
// Builds a flagsChanged event that carries only modifier state, with key code 0; flags(0) reports
// every modifier up, which is how a Shift release is sent.
platform::KeyEvent flags(quint64 modifierFlags) {
    return {platform::KeyEventType::flagsChanged, 0, modifierFlags, false};
}
const quint64 shiftFlag = platform::ModifierFlag::Shift;

// A settings file of its own, holding `values` before anyone reads it.
struct SeededStore {
    // Declared before `store` because the store's path is taken from it; members are built in
    // declaration order and destroyed in reverse, so the directory outlives the settings object.
    QTemporaryDir dir;
    // An INI file inside the temporary directory keeps each test's settings apart from every other
    // test and from the user's own settings.
    QSettings store{dir.filePath(u"settings.ini"_s), QSettings::IniFormat};
    // Runs before any reader exists, because Harness constructs `seeded` ahead of AppState.
    explicit SeededStore(const QVariantMap& values) {
        for (auto it = values.begin(); it != values.end(); ++it)
            store.setValue(it.key(), it.value());
    }
};

// A controller wired to fakes, a manual clock and a settings file of its own, started. The default session
// body behaves like a path: listening once started, processing after the release, idle when `finish` is
// resumed.
struct Harness {
    // Must stay the first member so the seeded values are already in the store when AppState is
    // constructed from it.
    SeededStore seeded;
    QSettings& store = seeded.store;
    FakeApplicationPresence presence;
    // AppState reads and writes through the seeded store; hotkey mode, output language and similar
    // settings therefore start from the constructor's `stored` map.
    AppState state{store, &presence};
    ManualClock clock;
    FakeHotkeyService hotkeys;
    FakeAudioService audio;
    FakeAudioInputManager devices;
    FakeAccessibilityService accessibility;
    FakeSessionProviders providers;
    FakeBubble bubble;
    FakeSessionPaths paths;
    FakeEventMonitors monitors;
    FakePointerLocator pointer;
    // Declared after every fake it refers to, so the fakes are built before it and destroyed after
    // it.
    Orchestrator orchestrator{state,
                              {hotkeys, audio, devices, accessibility, providers, bubble, paths, monitors, pointer, clock}};

    // Counts how often the default body got past waitForRelease; tests use it to prove a release
    // was delivered exactly once.
    int released = 0;
    // Set only when the default body got past `finish`, just before it inserts text and resets to
    // idle.
    bool reachedEnd = false;
    // The one-shot the default body waits on while processing; resuming it lets the session
    // finish. A one-shot is spent once resumed, so a test that needs a second one assigns a fresh
    // object.
    core::OneShot<> finish;

    // `stored` seeds the settings file and `hotkeyRegistrationSucceeds` decides what the fake
    // hotkey service reports when the controller registers.
    explicit Harness(const QVariantMap& stored = {}, bool hotkeyRegistrationSucceeds = true) : seeded(stored) {
        hotkeys.succeeds = hotkeyRegistrationSucceeds;
        // Key events are stamped from the manual clock, so tap-or-hold decisions follow the time a
        // test advanced rather than the wall clock.
        hotkeys.now = [this] { return now(); };
        // The default body moves to listening, waits for the release, moves to processing, waits
        // for `finish`, inserts "text" and calls resetToIdle, much as a real path would.
        paths.body = [this](FakeSessionPaths::Call call) -> QCoro::Task<void> {
            state.setCurrentMode(VoiceMode::listening);
            co_await orchestrator.waitForRelease(call.token);
            ++released;
            // A cancelled session stops here and never enters processing or inserts anything.
            if (call.token.isCancelled())
                co_return;
            state.setCurrentMode(VoiceMode::processing);
            co_await finish.wait(call.token);
            reachedEnd = true;
            accessibility.inserted << u"text"_s;
            // Ending through resetToIdle lets the tests check that the bubble hides, monitors go
            // and the session handle clears.
            orchestrator.resetToIdle();
        };
        // Starting registers the hotkey; draining afterwards lets the registration finish so every
        // test begins from a registered, idle controller.
        orchestrator.start();
        drainEvents();
    }

    // The time of a key event now, as the keyboard stamps it.
    quint64 now() const { return quint64(std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic()).count()); }
    // Every helper drains the event loop after acting, because the controller handles key events
    // through queued work.
    void press() {
        hotkeys.press();
        drainEvents();
    }
    void release() {
        hotkeys.release();
        drainEvents();
    }
    // Holds the key for `held`, then lets go.
    void hold(std::chrono::milliseconds held) {
        press();
        // Moving the clock between press and release makes the release's own timestamp `held`
        // later than the press's.
        clock.advance(held);
        release();
    }
    void escape() {
        // Sent through the global monitor, as when another application has focus.
        monitors.sendGlobal(keyDown(platform::KeyCode::Escape));
        drainEvents();
    }
    void shift(bool down) {
        // The event carries the Shift bit when `down` is true and no modifier bits otherwise.
        monitors.sendGlobal(flags(down ? shiftFlag : 0));
        drainEvents();
    }
    void tapShift() {
        // One down and one up make one Shift press, the unit the language cycling counts.
        shift(true);
        shift(false);
    }
};

} // namespace

class OrchestratorSessionTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Follows one held press from the first key-down to idle and checks everything that the
    // session sets up and takes down.
    void heldPressRunsThroughTheStates() {
        Harness h;
        h.pointer.location = QPoint(12, 34);
        h.press();
        // The bubble appears once, at the pointer location the fake reports at press time.
        QCOMPARE(h.bubble.shownAt, QList<QPoint>{QPoint(12, 34)});
        QCOMPARE(h.paths.calls.size(), 1);
        QCOMPARE(h.state.currentMode(), VoiceMode::listening);
        // While the session runs, two monitors watch key-downs and two watch modifier changes; all
        // of them must be gone when the session ends.
        QCOMPARE(h.monitors.count(platform::EventMask::KeyDown), 2);
        QCOMPARE(h.monitors.count(platform::EventMask::FlagsChanged), 2);
        // No hotkey mode was seeded, so the press is detected under fn, stamped with the clock's
        // current time.
        QCOMPARE(h.state.lastDetectedHotkeyMode(), HotkeyMode::fn);
        QCOMPARE(h.state.lastDetectedHotkeyAt(), h.clock.now());

        // Two seconds is well past the tap threshold, so the release ends the recording and the
        // body moves to processing.
        h.clock.advance(2s);
        h.release();
        QCOMPARE(h.state.currentMode(), VoiceMode::processing);

        // Resuming `finish` lets the body insert its text and call resetToIdle; the checks that
        // follow cover that full teardown.
        h.finish.resume();
        drainEvents();
        QVERIFY(h.reachedEnd);
        QCOMPARE(h.state.currentMode(), VoiceMode::idle);
        QVERIFY(!h.bubble.visible);
        QVERIFY(!h.orchestrator.hasSession());
        QVERIFY2(h.monitors.globals.empty() && h.monitors.locals.empty(), "monitors end with the session");
    }

    // The boundary sits between 290 ms and 300 ms: a press held exactly 300 ms already counts as a
    // hold.
    void releaseAtTheTapThreshold_data() {
        QTest::addColumn<int>("heldMs");
        QTest::addColumn<bool>("isTap");
        QTest::newRow("0.29 s is a tap") << 290 << true;
        QTest::newRow("0.3 s is a hold") << 300 << false;
        QTest::newRow("a long hold") << 4000 << false;
    }
    void releaseAtTheTapThreshold() {
        QFETCH(int, heldMs);
        QFETCH(bool, isTap);
        Harness h;
        h.hold(std::chrono::milliseconds(heldMs));
        // A tap leaves the recording running hands-free in listening; a hold ends it and moves to
        // processing.
        QCOMPARE(h.state.currentMode(), isTap ? VoiceMode::listening : VoiceMode::processing);
        if (isTap) {
            h.clock.advance(3s);
            h.press(); // the next press ends a tap's recording
            QCOMPARE(h.state.currentMode(), VoiceMode::processing);
            h.release();
            // The press that ended the tap's recording started no second session.
            QCOMPARE(h.paths.calls.size(), 1);
        }
        // In both cases the body's wait for the release ended exactly once.
        QCOMPARE(h.released, 1);
    }

    // A second full press and release during processing neither starts a session nor delivers
    // another release to the running one.
    void pressDuringProcessingOfAHeldSessionIsIgnored() {
        Harness h;
        h.hold(1s);
        QCOMPARE(h.state.currentMode(), VoiceMode::processing);
        h.hold(1s);
        QCOMPARE(h.paths.calls.size(), 1);
        QCOMPARE(h.state.currentMode(), VoiceMode::processing);
        QCOMPARE(h.released, 1);
    }

    // The watchdog ends a recording after 300 s: at 299 s it is still listening, and one more
    // second makes it end as if the key were released.
    void recordingEndsByItselfAfterFiveMinutes() {
        Harness h;
        h.press();
        h.clock.advance(299s);
        QCOMPARE(h.state.currentMode(), VoiceMode::listening);
        h.clock.advance(1s);
        QCOMPARE(h.state.currentMode(), VoiceMode::processing);
        QCOMPARE(h.released, 1);
        // The watchdog's sleep was spent, so no timer from this session remains.
        QCOMPARE(h.clock.pendingSleeps(), 0);
    }

    // The release arrives at 500 ms while the body is still sleeping until 1 s. It must be
    // remembered and consumed by the first wait, exactly once.
    void releaseBeforeTheSessionWaitsIsConsumedOnce() {
        Harness h;
        int waits = 0;
        h.paths.body = [&](FakeSessionPaths::Call call) -> QCoro::Task<void> {
            // The release arrives while the path is still connecting.
            co_await h.clock.sleep(1s, call.token);
            co_await h.orchestrator.waitForRelease(call.token);
            ++waits;
        };
        h.hold(500ms);
        h.clock.advance(1s);
        QCOMPARE(waits, 1);
        // No sleep remains: the body's own sleep ended and the release also cancelled the
        // watchdog.
        QCOMPARE(h.clock.pendingSleeps(), 0);
    }

    // After a release no watchdog sleep is left, so moving 400 s past the 300 s limit cannot
    // deliver a second release.
    void watchdogIsCancelledByTheRelease() {
        Harness h;
        h.hold(1s);
        QCOMPARE(h.clock.pendingSleeps(), 0);
        h.clock.advance(400s);
        QCOMPARE(h.released, 1);
    }
};
PELIO_TEST(OrchestratorSessionTests)

class OrchestratorSelectionTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void selectionDecidesTheInteraction_data() {
        const QString family = u"👨‍👩‍👧"_s; // several code points, one character
        QTest::addColumn<std::optional<QString>>("selection");
        QTest::addColumn<bool>("startsSession");
        QTest::addColumn<InteractionType>("interaction");
        QTest::addColumn<QString>("selectedText");
        // With no selection the press dictates, and the stored selected text is empty.
        QTest::newRow("nothing selected") << std::optional<QString>() << true << InteractionType::dictation << QString();
        // Text made only of spaces, tabs and line breaks counts as no selection at all.
        QTest::newRow("only spaces and line breaks")
            << std::optional<QString>(u"  \n\t \r\n"_s) << true << InteractionType::dictation << QString();
        // 1999 letters plus one character built from several code points is 2000 characters. The
        // limit is therefore counted in visible characters, not in UTF-16 units, and this row is
        // still accepted as a command.
        const QString exact = QString(1999, u'a') + family;
        QTest::newRow("2000 characters with an emoji")
            << std::optional<QString>(exact) << true << InteractionType::command << exact;
        // One more letter makes 2001 characters: no session starts, though the interaction type
        // and the text are still recorded.
        const QString over = QString(2000, u'a') + family;
        QTest::newRow("2001 characters") << std::optional<QString>(over) << false << InteractionType::command << over;
    }
    void selectionDecidesTheInteraction() {
        QFETCH(std::optional<QString>, selection);
        QFETCH(bool, startsSession);
        QFETCH(InteractionType, interaction);
        QFETCH(QString, selectedText);
        Harness h;
        h.accessibility.selection = selection;
        h.press();
        // Both reads happen on every press, in this order, whether or not a session follows.
        QCOMPARE(h.accessibility.calls, (QStringList{u"readSelectedText"_s, u"readContext"_s}));
        QCOMPARE(h.state.interactionType(), interaction);
        QCOMPARE(h.state.selectedText(), selectedText);
        QCOMPARE(h.paths.calls.size(), startsSession ? 1 : 0);
        // The bubble is shown once even when no session starts, because it carries the info
        // message.
        QCOMPARE(h.bubble.shownAt.size(), 1);
        if (startsSession) {
            QCOMPARE(h.paths.calls[0].interaction, interaction);
            return;
        }
        QCOMPARE(h.state.currentMode(), VoiceMode::info);
        // A rejected selection shows only a message, with no suggestions.
        QCOMPARE(h.state.infoMessage(), u"Selection is too long — try a shorter passage."_s);
        QVERIFY(h.state.infoSuggestions().isEmpty());
        // The info message lasts 5000 ms: at 4999 ms it is still shown, and one more millisecond
        // returns to idle with the bubble hidden.
        h.clock.advance(4999ms);
        QCOMPARE(h.state.currentMode(), VoiceMode::info);
        h.clock.advance(1ms);
        QCOMPARE(h.state.currentMode(), VoiceMode::idle);
        QVERIFY(!h.bubble.visible);
    }

    // A press clears the previous session's transcript and error. It copies the stored output
    // language into the session language and passes the focused application's context to the path.
    void pressResetsThePreviousSessionsValues() {
        Harness h;
        h.state.setRealtimeTranscript(u"old"_s);
        h.state.setErrorMessage(u"old error"_s);
        h.state.setOutputLanguage(OutputLanguage::english);
        h.accessibility.context = {{u"appName"_s, u"Editor"_s}};
        h.press();
        QCOMPARE(h.state.realtimeTranscript(), QString());
        QCOMPARE(h.state.errorMessage(), std::nullopt);
        QCOMPARE(h.state.sessionOutputLanguage(), OutputLanguage::english);
        QCOMPARE(h.paths.calls[0].context, h.accessibility.context);
    }

    // A preferred device is used only while it is in the device list. Otherwise the system default
    // is used, named only when a default input exists.
    void captureSourceFollowsTheCatalogue_data() {
        QTest::addColumn<std::optional<QString>>("preferred");
        QTest::addColumn<bool>("defaultPresent");
        QTest::addColumn<AudioCaptureSource>("expected");
        QTest::addColumn<std::optional<QString>>("shownName");
        QTest::newRow("preferred device present")
            << std::optional<QString>(u"usb-1"_s) << true << AudioCaptureSource::specificDevice(u"usb-1"_s, u"USB Mic"_s)
            << std::optional<QString>(u"USB Mic"_s);
        QTest::newRow("preferred device gone")
            << std::optional<QString>(u"gone"_s) << true << AudioCaptureSource::systemDefault(u"Built-in Mic"_s)
            << std::optional<QString>(u"Built-in Mic"_s);
        QTest::newRow("no preference") << std::optional<QString>() << true
                                       << AudioCaptureSource::systemDefault(u"Built-in Mic"_s)
                                       << std::optional<QString>(u"Built-in Mic"_s);
        // With no default input the source carries no name, and no input name is shown.
        QTest::newRow("no default input") << std::optional<QString>() << false << AudioCaptureSource::systemDefault()
                                          << std::optional<QString>();
    }
    void captureSourceFollowsTheCatalogue() {
        QFETCH(std::optional<QString>, preferred);
        QFETCH(bool, defaultPresent);
        QFETCH(AudioCaptureSource, expected);
        QFETCH(std::optional<QString>, shownName);
        Harness h;
        const AudioInputDevice builtIn{u"0"_s, u"builtin"_s, u"Built-in Mic"_s, true};
        // The catalogue holds the built-in device and a USB device whose unique id is "usb-1", the
        // one the first row prefers.
        h.devices.devices = {builtIn, {u"1"_s, u"usb-1"_s, u"USB Mic"_s, false}};
        if (defaultPresent)
            h.devices.defaultDevice = builtIn;
        h.state.setPreferredAudioInputUID(preferred);
        h.press();
        // The source is resolved at press time and handed to the path along with the name shown to
        // the user.
        QCOMPARE(h.paths.calls[0].source, expected);
        QCOMPARE(h.state.activeAudioInputName(), shownName);
        // Once a release and `finish` end the session, the shown input name is cleared again.
        h.hold(1s);
        h.finish.resume();
        drainEvents();
        QCOMPARE(h.state.activeAudioInputName(), std::nullopt);
    }

    // Flow Mode is read when the queued session task runs, not when the key goes down, and a
    // command session never takes the Flow path.
    void pathIsChosenWhenTheSessionRuns_data() {
        QTest::addColumn<bool>("selectText");
        QTest::addColumn<bool>("flowModeAtPress");
        QTest::addColumn<bool>("flowModeWhenRun");
        QTest::addColumn<bool>("expectFlowPath");
        QTest::newRow("dictation, Flow Mode on") << false << true << true << true;
        QTest::newRow("dictation, Flow Mode off") << false << false << false << false;
        QTest::newRow("command never takes Flow Mode") << true << true << true << false;
        QTest::newRow("switched on after the press") << false << false << true << true;
        QTest::newRow("switched off after the press") << false << true << false << false;
    }
    void pathIsChosenWhenTheSessionRuns() {
        QFETCH(bool, selectText);
        QFETCH(bool, flowModeAtPress);
        QFETCH(bool, flowModeWhenRun);
        QFETCH(bool, expectFlowPath);
        Harness h;
        if (selectText)
            h.accessibility.selection = u"some text"_s;
        h.state.setFlowModeEnabled(flowModeAtPress);
        h.hotkeys.press();
        QCoreApplication::sendPostedEvents(); // the press is handled; the session task is queued behind it
        // Flipping the setting between the handled press and the queued task shows which moment
        // decides the path.
        h.state.setFlowModeEnabled(flowModeWhenRun);
        drainEvents();
        QCOMPARE(h.paths.calls.size(), 1);
        QCOMPARE(h.paths.calls[0].flowMode, expectFlowPath);
    }
};
PELIO_TEST(OrchestratorSelectionTests)

class OrchestratorEscapeTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Every stage from connecting to a shown error is tried twice: once with a speech recogniser
    // already resolved and once without.
    void escapeByStage_data() {
        QTest::addColumn<QString>("stage");
        QTest::addColumn<bool>("recogniserResolved");
        for (const char* stage : {"connecting", "listening", "processing", "info", "error"}) {
            QTest::newRow(stage) << QString::fromLatin1(stage) << false;
            QTest::newRow(QByteArray(QByteArray(stage) + " with a resolved recogniser").constData())
                << QString::fromLatin1(stage) << true;
        }
    }
    void escapeByStage() {
        QFETCH(QString, stage);
        QFETCH(bool, recogniserResolved);
        Harness h;
        // Decides whether the recogniser cleanup is expected when Escape ends the session.
        h.providers.resolved = recogniserResolved;
        // Holds the body in connecting until the test resumes it; the connecting row never resumes
        // it before Escape.
        core::OneShot<> connected;
        h.paths.body = [&](FakeSessionPaths::Call call) -> QCoro::Task<void> {
            co_await connected.wait(call.token);
            h.state.setCurrentMode(VoiceMode::listening);
            co_await h.orchestrator.waitForRelease(call.token);
            if (call.token.isCancelled())
                co_return;
            h.state.setCurrentMode(VoiceMode::processing);
            co_await h.finish.wait(call.token);
            if (call.token.isCancelled())
                co_return;
            h.accessibility.inserted << u"text"_s;
            h.orchestrator.resetToIdle();
        };
        h.press();
        // The controller sets connecting itself, before the body has run far enough to change the
        // mode.
        QCOMPARE(h.state.currentMode(), VoiceMode::connecting);
        if (stage != u"connecting"_s) {
            connected.resume();
            drainEvents();
        }
        if (stage == u"processing"_s) {
            // One second makes the release a hold, so the body moves to processing.
            h.clock.advance(1s);
            h.release();
            QCOMPARE(h.state.currentMode(), VoiceMode::processing);
        }
        if (stage == u"info"_s)
            h.orchestrator.showInfo(u"note"_s, {u"try this"_s});
        if (stage == u"error"_s)
            h.orchestrator.showError(u"failed"_s);
        // The token is copied before Escape so its cancellation can be checked after the session
        // is gone.
        const auto token = h.paths.calls[0].token;

        h.escape();

        QCOMPARE(h.state.currentMode(), VoiceMode::idle);
        QVERIFY(!h.bubble.visible);
        QVERIFY(h.audio.stops >= 1);
        QVERIFY(token.isCancelled());
        QVERIFY(!h.orchestrator.hasSession());
        // Escape always runs the first provider cleanup once, and runs the recogniser cleanup only
        // when a recogniser was resolved.
        QCOMPARE(h.providers.omniCleanups, 1);
        QCOMPARE(h.providers.asrCleanups, recogniserResolved ? 1 : 0);
        // Escape also clears any error or info message that the stage had put up.
        QCOMPARE(h.state.errorMessage(), std::nullopt);
        QCOMPARE(h.state.infoMessage(), std::nullopt);
        QVERIFY(h.monitors.globals.empty() && h.monitors.locals.empty());

        // Whatever the provider still delivers is discarded.
        h.finish.resume();
        // Both waits resume after cancellation; the body's token checks keep the late wake-ups
        // from inserting text or changing the mode.
        connected.resume();
        // Ten seconds is past every message timer, so a stale timer would show up here as a mode
        // change.
        h.clock.advance(10s);
        QVERIFY(h.accessibility.inserted.isEmpty());
        QCOMPARE(h.state.currentMode(), VoiceMode::idle);
    }

    // While idle, a local Escape passes through unchanged, and a global Escape starts no cleanup.
    void escapeWhileIdleReachesTheFocusedApplication() {
        Harness h;
        const auto escape = keyDown(platform::KeyCode::Escape);
        QCOMPARE(h.monitors.sendLocal(escape), std::optional(escape));
        h.escape();
        QCOMPARE(h.providers.omniCleanups, 0);
    }

    // During a session, local key events other than Escape pass through. Escape is swallowed so
    // the app's own windows never see it, and it still cancels the session.
    void ourWindowsDoNotReceiveEscapeDuringASession() {
        Harness h;
        h.press();
        const auto letter = keyDown(platform::KeyCode::C);
        QCOMPARE(h.monitors.sendLocal(letter), std::optional(letter));
        QCOMPARE(h.monitors.sendLocal(keyDown(platform::KeyCode::Escape)), std::nullopt);
        drainEvents();
        QCOMPARE(h.state.currentMode(), VoiceMode::idle);
    }

    void cancelledSessionWaitingForReleaseEndsWithoutEffect() {
        Harness h;
        h.press();
        h.orchestrator.cancelSession();
        drainEvents();
        QCOMPARE(h.released, 0); // the wait ended in the session's cancellation, not as a release
        QCOMPARE(h.state.currentMode(), VoiceMode::idle);
        // The next session gets a release of its own: the old one left nothing behind that ends it.
        h.press();
        // Listening right after the press shows the cancelled session left nothing that ends the
        // new one.
        QCOMPARE(h.state.currentMode(), VoiceMode::listening);
        h.clock.advance(1s);
        h.release();
        // Two path calls and a single release: the second session got its own release, and the
        // cancelled wait was never counted.
        QCOMPARE(h.paths.calls.size(), 2);
        QCOMPARE(h.released, 1);
        QCOMPARE(h.state.currentMode(), VoiceMode::processing);
    }
};
PELIO_TEST(OrchestratorEscapeTests)

class OrchestratorShiftTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The cycle runs automatic, mandarin, english, cantonese and back to automatic, so one press
    // gives mandarin, three give cantonese and four wrap around.
    void shiftCyclesTheLanguageOncePerPress_data() {
        QTest::addColumn<int>("presses");
        QTest::addColumn<OutputLanguage>("expected");
        QTest::newRow("once") << 1 << OutputLanguage::mandarin;
        QTest::newRow("three times") << 3 << OutputLanguage::cantonese;
        QTest::newRow("four times wraps to auto") << 4 << OutputLanguage::automatic;
    }
    void shiftCyclesTheLanguageOncePerPress() {
        QFETCH(int, presses);
        QFETCH(OutputLanguage, expected);
        Harness h;
        h.press();
        for (int i = 0; i < presses; ++i)
            h.tapShift();
        // The cycled language becomes both the session language and the stored setting.
        QCOMPARE(h.state.sessionOutputLanguage(), expected);
        QCOMPARE(h.state.outputLanguage(), expected);
        // The choice is also written to the settings file, in its raw form.
        QCOMPARE(h.store.value(u"outputLanguage"_s).toString(), rawValue(expected));
        QCOMPARE(h.orchestrator.pendingLanguageOverride, std::nullopt); // Flow Mode is off
    }

    // Repeated Shift-down events without an up count once, including one that arrives through the
    // local monitor. After the up, the next down advances again from mandarin to english.
    void heldShiftCountsOnce() {
        Harness h;
        h.press();
        h.shift(true);
        h.shift(true);
        h.monitors.sendLocal(flags(shiftFlag));
        drainEvents();
        QCOMPARE(h.state.sessionOutputLanguage(), OutputLanguage::mandarin);
        h.shift(false);
        h.shift(true);
        QCOMPARE(h.state.sessionOutputLanguage(), OutputLanguage::english);
    }

    // In Flow Mode, two Shift presses while still connecting move automatic to mandarin to
    // english. The result is kept as the pending override and also becomes the stored language.
    void shiftWhileConnectingInFlowModeSetsTheOverride() {
        Harness h;
        h.state.setFlowModeEnabled(true);
        h.paths.body = [&](FakeSessionPaths::Call call) -> QCoro::Task<void> {
            co_await h.finish.wait(call.token); // still connecting
        };
        h.press();
        QCOMPARE(h.state.currentMode(), VoiceMode::connecting);
        h.tapShift();
        h.tapShift();
        QCOMPARE(h.orchestrator.pendingLanguageOverride, OutputLanguage::english);
        QCOMPARE(h.state.outputLanguage(), OutputLanguage::english);
    }

    // A command session installs no modifier monitor, so Shift cannot change the language. The
    // second half shows that Shift is also ignored once a dictation reaches processing.
    void shiftDoesNothingInACommandOrWhileProcessing() {
        Harness h;
        h.accessibility.selection = u"selected"_s;
        h.press();
        QCOMPARE(h.monitors.count(platform::EventMask::FlagsChanged), 0);
        h.tapShift();
        QCOMPARE(h.state.sessionOutputLanguage(), OutputLanguage::automatic);
        h.orchestrator.cancelSession();

        // Clearing the selection makes the next press a dictation.
        h.accessibility.selection.reset();
        h.hold(1s);
        QCOMPARE(h.state.currentMode(), VoiceMode::processing);
        h.tapShift();
        QCOMPARE(h.state.sessionOutputLanguage(), OutputLanguage::automatic);
        QCOMPARE(h.state.outputLanguage(), OutputLanguage::automatic);
    }

    // The local Shift monitor only observes and hands the event back unchanged.
    void localShiftMonitorLetsTheEventThrough() {
        Harness h;
        h.press();
        const auto event = flags(shiftFlag);
        QCOMPARE(h.monitors.sendLocal(event), std::optional(event));
    }
};
PELIO_TEST(OrchestratorShiftTests)

class OrchestratorMessageTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // An error stays up for 2500 ms and an info message for 5000 ms.
    void messagesAreDismissedAfterTheirTime_data() {
        QTest::addColumn<bool>("isError");
        QTest::addColumn<int>("shownMs");
        QTest::newRow("error") << true << 2500;
        QTest::newRow("info") << false << 5000;
    }
    void messagesAreDismissedAfterTheirTime() {
        QFETCH(bool, isError);
        QFETCH(int, shownMs);
        Harness h;
        if (isError)
            h.orchestrator.showError(u"failed"_s);
        else
            h.orchestrator.showInfo(u"note"_s, {u"a"_s, u"b"_s});
        QCOMPARE(h.state.currentMode(), isError ? VoiceMode::error : VoiceMode::info);
        if (!isError)
            QCOMPARE(h.state.infoSuggestions(), (QStringList{u"a"_s, u"b"_s}));
        // One millisecond short of its time the message is still shown; the final millisecond
        // returns to idle and clears both messages and the suggestions.
        h.clock.advance(std::chrono::milliseconds(shownMs - 1));
        QCOMPARE(h.state.currentMode(), isError ? VoiceMode::error : VoiceMode::info);
        h.clock.advance(1ms);
        QCOMPARE(h.state.currentMode(), VoiceMode::idle);
        QCOMPARE(h.state.errorMessage(), std::nullopt);
        QCOMPARE(h.state.infoMessage(), std::nullopt);
        QVERIFY(h.state.infoSuggestions().isEmpty());
    }

    // The error shows at 0 s and the info message replaces it at 2 s. At 4.5 s the error's own
    // timer would have ended it, yet the info is still shown; at 7 s the info's 5000 ms have
    // passed and it goes idle.
    void newMessageRestartsTheTimer() {
        Harness h;
        h.orchestrator.showError(u"first"_s);
        h.clock.advance(2s);
        h.orchestrator.showInfo(u"second"_s, {});
        h.clock.advance(2500ms);
        QCOMPARE(h.state.currentMode(), VoiceMode::info);
        QCOMPARE(h.state.errorMessage(), u"first"_s); // neither kind clears the other
        h.clock.advance(2500ms);
        QCOMPARE(h.state.currentMode(), VoiceMode::idle);
        QCOMPARE(h.clock.pendingSleeps(), 0);
    }

    // A press while a message is shown starts a new session, whether the message came from a held
    // session, a tapped one or an info message.
    void pressWhileAMessageIsShownStartsANewSession_data() {
        QTest::addColumn<bool>("isError");
        QTest::addColumn<bool>("tapped");
        QTest::newRow("error after a held session") << true << false;
        QTest::newRow("error after a tapped session") << true << true;
        QTest::newRow("information") << false << false;
    }
    void pressWhileAMessageIsShownStartsANewSession() {
        QFETCH(bool, isError);
        QFETCH(bool, tapped);
        Harness h;
        // This body shows its message at once and returns, so the session ends in a message
        // instead of a recording.
        h.paths.body = [&](FakeSessionPaths::Call) -> QCoro::Task<void> {
            if (isError)
                h.orchestrator.showError(u"Voice service is unavailable."_s);
            else
                h.orchestrator.showInfo(u"Nothing to change."_s, {});
            co_return;
        };
        if (tapped)
            h.hold(100ms);
        else
            h.press();
        // The message is the mode the first session left behind.
        QCOMPARE(h.state.currentMode(), isError ? VoiceMode::error : VoiceMode::info);
        h.clock.advance(1s);
        // With the body cleared, the second session stays in connecting, the state the press
        // itself sets.
        h.paths.body = nullptr;
        h.press();
        QCOMPARE(h.paths.calls.size(), 2);
        QCOMPARE(h.state.currentMode(), VoiceMode::connecting);
        QCOMPARE(h.state.errorMessage(), std::nullopt);
        QCOMPARE(h.state.infoMessage(), std::nullopt);
        QVERIFY(h.bubble.visible);
        // The old message's timer no longer ends the new session.
        h.clock.advance(10s);
        QCOMPARE(h.state.currentMode(), VoiceMode::connecting);
    }

    // Only the outdated-client error gets its own text, asking the user to update; every other
    // failure gets the generic message.
    void voiceErrorMessage_data() {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("expected");
        QTest::newRow("outdated client") << u"Session request failed: unsupported_client_protocols"_s
                                         << u"This version of Pelio can't reach the current voice service. Please update the app."_s;
        QTest::newRow("anything else") << u"Doubao ASR connection timed out (10s)"_s
                                       << u"Voice service is unavailable. Please try again."_s;
    }
    void voiceErrorMessage() {
        QFETCH(QString, message);
        QFETCH(QString, expected);
        // voiceErrorMessage takes an exception pointer, so each error is wrapped in one first.
        const auto asError = [&](PelioError e) { return std::make_exception_ptr(e); };
        // An API error and a recogniser failure with the same text map to the same message.
        QCOMPARE(Orchestrator::voiceErrorMessage(asError(PelioError::apiError(message))), expected);
        QCOMPARE(Orchestrator::voiceErrorMessage(asError(PelioError::asrFailed(message))), expected);
    }
};
PELIO_TEST(OrchestratorMessageTests)

class OrchestratorStartTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void startRegistersTheCurrentModeAndRecordsTheOutcome_data() {
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("registered") << true;
        QTest::newRow("failed") << false;
    }
    // Seeding "control+space" makes start register that mode and record whether it worked. In
    // either case no registration error text is stored.
    void startRegistersTheCurrentModeAndRecordsTheOutcome() {
        QFETCH(bool, succeeds);
        Harness h({{u"hotkeyMode"_s, u"control+space"_s}}, succeeds);
        auto& hotkeys = h.hotkeys;
        auto& state = h.state;
        QCOMPARE(hotkeys.registrations, QList<HotkeyMode>{HotkeyMode::controlSpace});
        QCOMPARE(state.hotkeyRegistrationState(),
                 succeeds ? HotkeyRegistrationState::registered : HotkeyRegistrationState::failed);
        QCOMPARE(state.registeredHotkeyMode(), succeeds ? std::optional(HotkeyMode::controlSpace) : std::nullopt);
        QCOMPARE(state.hotkeyRegistrationError(), std::nullopt);
    }

    void modeChangeReregistersWithTheSameCallbacks() {
        Harness h;
        TestLog log;
        // Changing the mode marks the state registering at once. The new registration only happens
        // once events are drained.
        h.state.setHotkeyMode(HotkeyMode::commandSpace);
        QCOMPARE(h.state.hotkeyRegistrationState(), HotkeyRegistrationState::registering);
        drainEvents();
        QCOMPARE(h.hotkeys.registrations, (QList<HotkeyMode>{HotkeyMode::fn, HotkeyMode::commandSpace}));
        QCOMPARE(h.state.registeredHotkeyMode(), HotkeyMode::commandSpace);
        QCOMPARE(h.state.hotkeyRegistrationState(), HotkeyRegistrationState::registered);
        QCOMPARE(log.lines(), QStringList{u"[Orchestrator] Hotkey mode set to: ⌘ Space"_s});
        // The re-registration reuses the controller's callbacks, so a press is still handled and
        // is stamped with the new mode.
        h.press(); // the callbacks still reach the controller
        QCOMPARE(h.paths.calls.size(), 1);
        QCOMPARE(h.state.lastDetectedHotkeyMode(), HotkeyMode::commandSpace);
    }

    void modeChangeWithoutCallbacksRecordsAFailure() {
        Harness h;
        // With the hotkey unregistered there are no callbacks to reuse, so a mode change records a
        // failure and registers nothing.
        h.hotkeys.unregisterHotkey();
        h.state.setHotkeyMode(HotkeyMode::optionSpace);
        drainEvents();
        QCOMPARE(h.hotkeys.registrations.size(), 1);
        QCOMPARE(h.state.hotkeyRegistrationState(), HotkeyRegistrationState::failed);
    }

    void grantedAccessibilityReregistersOnce() {
        Harness h;
        TestLog log;
        // Only a change from no permission to granted re-registers, so the repeated grant adds
        // nothing and a second revoke-and-grant adds a third registration.
        h.state.setHasAccessibilityPermission(false);
        h.state.setHasAccessibilityPermission(true);
        h.state.setHasAccessibilityPermission(true);
        drainEvents();
        QCOMPARE(h.hotkeys.registrations, (QList<HotkeyMode>{HotkeyMode::fn, HotkeyMode::fn}));
        // Exactly one log line is expected for the single re-registration.
        QCOMPARE(log.lines(), QStringList{u"[Orchestrator] Accessibility permission granted — re-registering hotkey"_s});
        h.state.setHasAccessibilityPermission(false);
        h.state.setHasAccessibilityPermission(true);
        drainEvents();
        QCOMPARE(h.hotkeys.registrations.size(), 3);
    }

    void startingAgainLeavesOneRegistrationAndOneSubscription() {
        Harness h;
        h.hotkeys.unregisterHotkey(); // sign-out
        h.state.setHotkeyMode(HotkeyMode::controlSpace);
        drainEvents();
        h.orchestrator.start(); // sign-in
        QCOMPARE(h.hotkeys.registeredMode, HotkeyMode::controlSpace);
        TestLog log;
        // After starting again, one mode change must add exactly one registration and one log
        // line, showing start did not subscribe twice.
        const int before = static_cast<int>(h.hotkeys.registrations.size());
        h.state.setHotkeyMode(HotkeyMode::optionSpace);
        drainEvents();
        QCOMPARE(h.hotkeys.registrations.size(), before + 1);
        QCOMPARE(log.lines().size(), 1);
        QCOMPARE(h.hotkeys.registeredMode, HotkeyMode::optionSpace);
    }

    void audioLevelIsForwardedOnTheMainThread() {
        Harness h;
        QSignalSpy spy(&h.state, &AppState::audioLevelChanged);
        // The level reaches AppState only when events are drained, through queued work, so no
        // signal fires before then.
        h.audio.publishLevel(0.5f);
        QCOMPARE(spy.size(), 0);
        drainEvents();
        QCOMPARE(h.state.audioLevel(), 0.5f);
        // Publishing the same level again still emits, making two signals in total.
        h.audio.publishLevel(0.5f);
        drainEvents();
        QCOMPARE(spy.size(), 2);
    }
};
PELIO_TEST(OrchestratorStartTests)


// Wake-ups that race a cancellation, failures that escape a path, presses that arrive while a press is
// still being turned into a session.
class OrchestratorRobustnessTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The message's timer fires in the same event-loop pass as the press that dismisses the message and
    // starts the next session: the stale timer must leave that session alone.
    void staleDismissalTimerLeavesTheNextSessionAlone() {
        // The first session ends in an error at once; the body is then swapped so the next session
        // records.
        Harness h;
        h.paths.body = [&](FakeSessionPaths::Call) -> QCoro::Task<void> {
            h.orchestrator.showError(u"Voice service is unavailable."_s);
            co_return;
        };
        h.press();
        QCOMPARE(h.state.currentMode(), VoiceMode::error);
        h.paths.body = [&](FakeSessionPaths::Call call) -> QCoro::Task<void> {
            h.state.setCurrentMode(VoiceMode::listening);
            co_await h.orchestrator.waitForRelease(call.token);
            ++h.released;
        };
        // Makes the 2500 ms dismissal due without running it, so it runs in the same drain as the
        // following press.
        h.clock.fireWithoutRunning(2500ms);
        // Calling the handler directly queues the press behind the due dismissal instead of
        // draining between them.
        h.orchestrator.handleHotkeyDown(HotkeyEvent{h.now()});
        drainEvents();
        QCOMPARE(h.paths.calls.size(), 2);
        QCOMPARE(h.state.currentMode(), VoiceMode::listening);
        QVERIFY(h.bubble.visible);
        QVERIFY(h.orchestrator.hasSession());
        // Two key-down monitors again show the new session's monitors survived the stale
        // dismissal.
        QCOMPARE(h.monitors.count(platform::EventMask::KeyDown), 2);
        // The session is still the one running: a further press is ignored, a release ends it.
        h.press();
        QCOMPARE(h.paths.calls.size(), 2);
        h.clock.advance(1s);
        h.release();
        QCOMPARE(h.released, 1);
    }

    // The five-minute watchdog fires as its session is cancelled and the next one starts.
    void staleWatchdogNeverEndsTheNextRecording() {
        Harness h;
        h.press();
        QCOMPARE(h.state.currentMode(), VoiceMode::listening);
        // The watchdog becomes due without running. The session is then cancelled and a new press
        // is queued in the same pass.
        h.clock.fireWithoutRunning(300s);
        h.orchestrator.cancelSession();
        h.orchestrator.handleHotkeyDown(HotkeyEvent{h.now()});
        drainEvents();
        QCOMPARE(h.paths.calls.size(), 2);
        QCOMPARE(h.released, 0);
        // The new session's own watchdog is still far from 300 s, so staying in listening with no
        // release shows the stale watchdog did nothing.
        h.clock.advance(10s);
        QCOMPARE(h.state.currentMode(), VoiceMode::listening);
        QCOMPARE(h.released, 0);
    }

    // The controller goes (sign-out, quit) while a session waits for its release: the session's watchdog and
    // waiter end with it and never call into it.
    void controllerDestroyedWhileRecordingLeavesNothingBehind() {
        // A second controller is built here so the test can destroy it while its session waits.
        Harness h;
        int ended = 0;
        auto controller = std::make_unique<Orchestrator>(
            h.state, OrchestratorServices{h.hotkeys, h.audio, h.devices, h.accessibility, h.providers, h.bubble,
                                          h.paths, h.monitors, h.pointer, h.clock});
        h.paths.body = [&](FakeSessionPaths::Call call) -> QCoro::Task<void> {
            co_await controller->waitForRelease(call.token);
            ++ended;
        };
        controller->start();
        drainEvents();
        h.press();
        QCOMPARE(h.paths.calls.size(), 1);
        // The one pending sleep is the new session's watchdog.
        QCOMPARE(h.clock.pendingSleeps(), 1);
        controller.reset();
        // 301 s is past the watchdog's 300 s; neither the wait nor the watchdog may resume into
        // the destroyed controller.
        h.clock.advance(301s);
        QCOMPARE(ended, 0);
        QCOMPARE(h.clock.pendingSleeps(), 0);
    }

    void failureEscapingAPathShowsAGenericErrorAndFreesTheHotkey() {
        Harness h;
        TestLog log;
        h.paths.body = [&](FakeSessionPaths::Call) -> QCoro::Task<void> {
            throw std::runtime_error("unexpected state");
            // The co_return keeps this lambda a coroutine, so the throw surfaces as the session
            // task's failure instead of at the call.
            co_return;
        };
        h.press();
        // The thrown text is logged, the user sees only the generic error, and audio capture has
        // stopped.
        QVERIFY(log.lines().contains(u"[Orchestrator] Session failed: unexpected state"_s));
        QCOMPARE(h.state.currentMode(), VoiceMode::error);
        QCOMPARE(h.state.errorMessage(), u"Something went wrong. Please try again."_s);
        QVERIFY(!h.audio.isCapturing());
        // After the 2500 ms error time the controller is idle, and the hotkey starts a second
        // session.
        h.clock.advance(2500ms);
        QCOMPARE(h.state.currentMode(), VoiceMode::idle);
        h.paths.body = nullptr;
        h.press();
        QCOMPARE(h.paths.calls.size(), 2);
    }

    void pressWhileReadingTheSelectionStartsNoSecondSession() {
        Harness h;
        // The hook clears itself before pressing again, so exactly one nested press happens while
        // the selection is read.
        h.accessibility.whileReadingSelection = [&] {
            h.accessibility.whileReadingSelection = nullptr;
            h.orchestrator.handleHotkeyDown(HotkeyEvent{h.now()});
        };
        h.press();
        // The nested press neither reads the selection again nor starts a second session.
        QCOMPARE(h.paths.calls.size(), 1);
        QCOMPARE(h.accessibility.calls.count(u"readSelectedText"_s), 1);
        QCOMPARE(h.state.currentMode(), VoiceMode::listening);
    }

    // The tap-or-hold decision follows the key events' own times, however long the press spent reading
    // the focused application before the release was handled.
    void tapOrHoldIsDecidedByTheKeyEventTimes_data() {
        QTest::addColumn<int>("heldMs");
        QTest::addColumn<bool>("recordingGoesOn");
        QTest::newRow("tap released while the application is read") << 100 << true;
        QTest::newRow("hold released while the application is read") << 400 << false;
    }
    void tapOrHoldIsDecidedByTheKeyEventTimes() {
        QFETCH(int, heldMs);
        QFETCH(bool, recordingGoesOn);
        Harness h;
        // Leaves the selection read waiting until the test answers through the shared one-shot.
        h.accessibility.selectionAnswer = std::make_shared<std::optional<core::OneShot<std::optional<QString>>>>();
        const quint64 pressedAt = h.now();
        // The key events' times are fixed here, apart from the clock: the release is stamped
        // exactly `heldMs` after the press.
        h.hotkeys.now = [&] { return pressedAt; };
        h.press();
        h.hotkeys.now = [&] { return pressedAt + quint64(heldMs); };
        h.release(); // handled while the selection is still being read
        // The clock still moves 100 ms before the selection answer arrives; the 100 ms row stays a
        // tap because only the key times count.
        h.clock.advance(100ms);
        (*h.accessibility.selectionAnswer)->resume(std::nullopt);
        drainEvents();
        QCOMPARE(h.paths.calls.size(), 1);
        // The 100 ms row is a tap, so recording goes on with no release. The 400 ms row is a hold,
        // so the release is delivered and the body processes.
        QCOMPARE(h.released, recordingGoesOn ? 0 : 1);
        QCOMPARE(h.state.currentMode(), recordingGoesOn ? VoiceMode::listening : VoiceMode::processing);
    }

    // An application that never answers costs the press the read deadline, then the press records a
    // dictation with what was read.
    void hungApplicationCostsThePressOnlyTheDeadline() {
        Harness h;
        TestLog log;
        h.accessibility.selectionAnswer = std::make_shared<std::optional<core::OneShot<std::optional<QString>>>>();
        h.press();
        QVERIFY(h.paths.calls.isEmpty());
        // Until the read deadline has fully passed no session starts; at the deadline the press
        // goes on as a dictation with nothing selected.
        h.clock.advance(Orchestrator::pressReadDeadline - 1ms);
        QVERIFY(h.paths.calls.isEmpty());
        h.clock.advance(1ms);
        QCOMPARE(h.paths.calls.size(), 1);
        QCOMPARE(h.state.interactionType(), InteractionType::dictation);
        QCOMPARE(h.state.currentMode(), VoiceMode::listening);
        QVERIFY(log.lines().contains(u"[Orchestrator] The focused application did not tell its selection in time"_s));
        // A late answer changes nothing.
        (*h.accessibility.selectionAnswer)->resume(u"late"_s);
        drainEvents();
        QCOMPARE(h.state.selectedText(), QString());
    }

    // Another key went down while the key was held: the press was part of a shortcut.
    void pressThatWasPartOfAShortcutEndsItsSessionSilently() {
        Harness h;
        h.press();
        QCOMPARE(h.state.currentMode(), VoiceMode::listening);
        // The fake reports that another key went down while the hotkey was held.
        h.hotkeys.releaseAsPartOfShortcut();
        drainEvents();
        // The session ends quietly: idle, bubble hidden, capture stopped, no message and nothing
        // inserted.
        QCOMPARE(h.state.currentMode(), VoiceMode::idle);
        QVERIFY(!h.bubble.visible);
        QVERIFY(!h.audio.isCapturing());
        QCOMPARE(h.state.errorMessage(), std::nullopt);
        QCOMPARE(h.state.infoMessage(), std::nullopt);
        QVERIFY(h.accessibility.inserted.isEmpty());
        // No tap was counted: the next press starts a new session.
        h.hold(1s);
        QCOMPARE(h.paths.calls.size(), 2);
        QCOMPARE(h.released, 1);
    }

    // The press that ends a hands-free recording started no session: its shortcut leaves that one alone.
    void shortcutOnThePressThatEndsAHandsFreeRecordingKeepsIt() {
        Harness h;
        // Held only 100 ms, so it is a tap and recording continues hands-free.
        h.hold(100ms); // a tap: hands-free
        QCOMPARE(h.state.currentMode(), VoiceMode::listening);
        h.press();
        QCOMPARE(h.released, 1);
        // The press that ended the recording started nothing, so its shortcut release leaves the
        // running session to finish normally.
        h.hotkeys.releaseAsPartOfShortcut();
        drainEvents();
        QCOMPARE(h.state.currentMode(), VoiceMode::processing);
        h.finish.resume();
        drainEvents();
        QVERIFY(h.reachedEnd);
    }

    // A chosen microphone went away mid-recording: the recording ends as a release would, what was said is
    // still inserted, and the user is told afterwards.
    void lostMicrophoneEndsTheRecordingAndSaysWhy() {
        Harness h;
        TestLog log;
        h.press();
        QCOMPARE(h.state.currentMode(), VoiceMode::listening);
        // Losing the device ends the recording as a release would, counting one release.
        Q_EMIT h.audio.captureDeviceLost(u"USB Mic"_s);
        drainEvents();
        QCOMPARE(h.released, 1);
        QCOMPARE(h.state.currentMode(), VoiceMode::processing);
        // The key's own release later is no second release.
        h.clock.advance(1s);
        // The key's own release comes after the loss and does not count again.
        h.release();
        QCOMPARE(h.released, 1);
        h.finish.resume();
        drainEvents();
        QVERIFY(h.reachedEnd);
        QCOMPARE(h.accessibility.inserted, QStringList{u"text"_s});
        // After the text is inserted, the session ends in an info message naming the lost device,
        // with the bubble still shown.
        QCOMPARE(h.state.currentMode(), VoiceMode::info);
        QCOMPARE(h.state.infoMessage(), u"The microphone \"USB Mic\" was disconnected, so the recording was stopped."_s);
        QVERIFY(h.bubble.visible);
        QVERIFY(log.lines().contains(u"[Orchestrator] Microphone \"USB Mic\" went away — ending the recording"_s));
        // The message then follows the normal info display time back to idle.
        h.clock.advance(Orchestrator::infoDisplayTime);
        QCOMPARE(h.state.currentMode(), VoiceMode::idle);
    }

    // Escape after the loss: nothing is said.
    void lostMicrophoneThenEscapeShowsNothing() {
        // Escape after a device loss cancels the session, so the loss message is never shown, even
        // after a later session finishes normally.
        Harness h;
        h.press();
        Q_EMIT h.audio.captureDeviceLost(u"USB Mic"_s);
        drainEvents();
        h.escape();
        QCOMPARE(h.state.currentMode(), VoiceMode::idle);
        h.finish = core::OneShot<>(); // the cancelled session spent the first one
        h.press();
        h.clock.advance(1s);
        h.release();
        h.finish.resume();
        drainEvents();
        QCOMPARE(h.state.currentMode(), VoiceMode::idle);
        QCOMPARE(h.state.infoMessage(), std::nullopt);
    }

    // A press whose session is cancelled before the queued task runs never calls a path and leaves
    // the controller idle.
    void sessionCancelledBeforeItRunsOpensNothing() {
        Harness h;
        h.orchestrator.handleHotkeyDown(HotkeyEvent{h.now()});
        h.orchestrator.cancelSession();
        drainEvents();
        QVERIFY(h.paths.calls.isEmpty());
        QCOMPARE(h.state.currentMode(), VoiceMode::idle);
    }
};
PELIO_TEST(OrchestratorRobustnessTests)

#include "tst_Orchestrator.moc"
