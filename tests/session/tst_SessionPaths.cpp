/*
 * These tests run the real Orchestrator and SessionPaths against scripted providers and fakes of
 * the desktop, for both the classic path (recogniser, then polishing or a command) and the Flow
 * Mode path. Each test builds a PathsHarness and closes provider gates to hold a session at one
 * stage. It then drives press, speech, release, Shift or Escape through the fakes, draining events
 * after each step. Finally it checks the mode, messages, inserted text and log lines in AppState,
 * the fakes and TestLog. ManualClock makes timeouts deterministic: advancing it is what returns
 * error and info states to idle.
 */
#include "ManualClock.h"
#include "ProviderFakes.h"
#include "SessionFakes.h"
#include "TestLog.h"
#include "TestRegistry.h"

#include "app/AppState.h"
#include "session/FlowModeSession.h"
#include "session/Orchestrator.h"
#include "session/SessionPaths.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <thread>

using namespace pelio;
using namespace pelio::test;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

// These are the exact user-facing messages that AppState::errorMessage must hold for each kind of
// failure; a change of wording in the app has to be matched here.
const QString genericError = u"Something went wrong. Please try again."_s;
const QString voiceUnavailable = u"Voice service is unavailable. Please try again."_s;
const QString clientOutdated = u"This version of Pelio can't reach the current voice service. Please update the app."_s;

// Both bytes equal n, so chunk(3) is two bytes of value 3. Distinct n give distinct chunks, which
// lets tests compare the order in which chunks reached a provider.
QByteArray chunk(int n) { return QByteArray(2, static_cast<char>(n)); }

// The real controller running the real session paths, with scripted providers and fakes of the desktop.
struct PathsHarness {
    // Each harness writes settings into its own temporary directory, so stored settings never
    // carry over between tests. It is declared before store because members initialise in
    // declaration order and store reads dir.
    QTemporaryDir dir;
    QSettings store{dir.filePath(u"settings.ini"_s), QSettings::IniFormat};
    FakeApplicationPresence presence;
    // AppState is built from store and presence, which are declared above it so they exist when it
    // is constructed.
    AppState state{store, &presence};
    ManualClock clock;
    FakeHotkeyService hotkeys;
    FakeAudioService audio;
    FakeAudioInputManager devices;
    FakeAccessibilityService accessibility;
    ScriptedProviders providers;
    FakeBubble bubble;
    FakeEventMonitors monitors;
    FakePointerLocator pointer;
    // The instructions builder yields "Write for " plus the context's appName, with "fallback" as
    // the second value. With appName "Mail" this gives the 14-character "Write for Mail" and
    // templateSource=fallback in the Flow Mode trail. The second lambda supplies the fixed id that
    // appears after orch= in every [FlowDebug] line.
    SessionPaths paths{SessionServices{state, audio, accessibility, providers,
                                       [](const WritingContext& context) {
                                           return FlowInstructions{u"Write for "_s + context.value(u"appName"_s),
                                                                   u"fallback"_s};
                                       }},
                       [] { return u"5E1D0A2B"_s; }};
    // The orchestrator is declared last because it takes references to every service above, which
    // must already be constructed.
    Orchestrator orchestrator{state, {hotkeys, audio, devices, accessibility, providers, bubble, paths, monitors,
                                      pointer, clock}};

    explicit PathsHarness(bool flowMode) {
        // Hotkey timestamps come from the manual clock in milliseconds, so press and release times
        // follow clock.advance instead of wall time.
        hotkeys.now = [this] {
            return quint64(std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic()).count());
        };
        // Flow Mode is set before start, but tests may still flip it afterwards
        // (processingOutcomes does).
        state.setFlowModeEnabled(flowMode);
        orchestrator.start();
        drainEvents();
    }
    // Every helper ends with drainEvents so queued work triggered by the input has run before the
    // test checks anything.
    void press() {
        hotkeys.press();
        drainEvents();
    }
    void release() {
        // Advancing the clock by one second first makes the press and release one second apart on
        // the hotkey clock.
        clock.advance(1s);
        hotkeys.release();
        drainEvents();
    }
    void say(int n) {
        audio.deliver(chunk(n));
        drainEvents();
    }
    void escape() {
        // Escape arrives as a global key-down event through the event monitors; this is the cancel
        // used by the escape tests.
        monitors.sendGlobal({platform::KeyEventType::keyDown, platform::KeyCode::Escape, 0, false});
        drainEvents();
    }
    void tapShift() {
        // Two flagsChanged events, the first with Shift set and the second with no flags, amount
        // to one press and release of Shift.
        monitors.sendGlobal({platform::KeyEventType::flagsChanged, 0, platform::ModifierFlag::Shift, false});
        monitors.sendGlobal({platform::KeyEventType::flagsChanged, 0, 0, false});
        drainEvents();
    }
    // Nothing was typed, nothing is shown, the controller is idle and ready for the next press.
    void verifyQuietlyIdle() const {
        QCOMPARE(state.currentMode(), VoiceMode::idle);
        QVERIFY(accessibility.inserted.isEmpty());
        QCOMPARE(state.errorMessage(), std::nullopt);
        QCOMPARE(state.infoMessage(), std::nullopt);
        QVERIFY(!audio.isCapturing());
        QVERIFY(!orchestrator.hasSession());
    }
};

} // namespace

class ClassicSessionTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Resolution and recogniser start are both held, so chunk 1 arrives during resolution and
    // chunk 2 during connection. The test expects neither to be lost and all three to be sent in
    // order once the recogniser starts.
    void dictationStreamsEveryChunkOnceAndInsertsThePolishedText() {
        PathsHarness h(false);
        h.providers.resolveGate.close();
        h.providers.asr.startGate.close();
        h.state.setOutputLanguage(OutputLanguage::english);
        h.press();
        QCOMPARE(h.state.currentMode(), VoiceMode::connecting);
        QCOMPARE(h.audio.starts.size(), 1);
        h.say(1); // while the recogniser is still being resolved
        h.providers.resolveGate.open();
        drainEvents();
        h.say(2); // while it connects
        // Chunks captured before listening are held rather than sent or dropped; they only reach
        // the recogniser after its start completes.
        QVERIFY(h.providers.asr.sent.isEmpty());
        h.providers.asr.startGate.open();
        drainEvents();
        QCOMPARE(h.state.currentMode(), VoiceMode::listening);
        h.say(3);
        QCOMPARE(h.providers.asr.sent, (QByteArrayList{chunk(1), chunk(2), chunk(3)}));

        h.providers.asr.speak(u"hello"_s);
        drainEvents();
        QCOMPARE(h.state.realtimeTranscript(), u"hello"_s);

        // The final transcript, not the realtime "hello", is what gets polished and inserted; the
        // scripted polisher appends " (polished)".
        h.providers.asr.finalTranscript = u"hello world"_s;
        h.release();
        QCOMPARE(h.providers.asr.stops, 1);
        QCOMPARE(h.providers.llm.polished, QStringList{u"hello world"_s});
        QCOMPARE(h.providers.llm.languages, QList<OutputLanguage>{OutputLanguage::english});
        QCOMPARE(h.accessibility.inserted, QStringList{u"hello world (polished)"_s});
        QCOMPARE(h.state.currentMode(), VoiceMode::idle);
        QVERIFY(!h.audio.isCapturing());
        QVERIFY(!h.bubble.visible);
    }

    // Chunks captured on another thread reach the recogniser in capture order, also those that arrive while
    // the held chunks are being handed over.
    void chunksKeepCaptureOrderAcrossTheHandOver() {
        PathsHarness h(false);
        h.providers.asr.startGate.close();
        h.press();
        // Fifty chunks are delivered from a separate thread while the recogniser start is held,
        // and the thread is joined so all fifty are held before the hand-over begins.
        std::thread capture([&] {
            for (int n = 0; n < 50; ++n)
                h.audio.deliver(chunk(n));
        });
        capture.join();
        // Closing the send gate before opening start stops the hand-over at its first send, so
        // chunks 50 and 51 arrive while held chunks are still queued.
        h.providers.asr.sendGate.close();
        h.providers.asr.startGate.open();
        drainEvents(); // the hand-over is held at its first send
        h.audio.deliver(chunk(50));
        h.audio.deliver(chunk(51));
        drainEvents();
        // Only chunk 0 has gone out while the hand-over is blocked.
        QCOMPARE(h.providers.asr.sent.size(), 1);
        h.providers.asr.sendGate.open(); // the rest of the hand-over, then what came meanwhile
        drainEvents();
        QByteArrayList expected;
        for (int n = 0; n < 52; ++n)
            expected << chunk(n);
        // 52 chunks in order: the 50 held ones (0 to 49) first, then 50 and 51, which came in
        // during the hand-over.
        QCOMPARE(h.providers.asr.sent.size(), 52);
        QCOMPARE(h.providers.asr.sent, expected);
        QCOMPARE(h.state.currentMode(), VoiceMode::listening);
    }

    // Each row names the step made to fail, the log prefix expected for it and the message shown.
    // A network failure in resolution shows voiceUnavailable, while an API error of
    // unsupported_client_protocols shows clientOutdated.
    void failuresBeforeListeningShowTheirMessage_data() {
        QTest::addColumn<QString>("stage");
        QTest::addColumn<QString>("logLine");
        QTest::addColumn<QString>("shown");
        QTest::newRow("microphone") << u"audio"_s << u"[Orchestrator] Audio start failed: "_s << genericError;
        QTest::newRow("resolution") << u"resolve"_s << u"[Orchestrator] Classic ASR resolution failed: "_s
                                    << voiceUnavailable;
        QTest::newRow("outdated client") << u"outdated"_s << u"[Orchestrator] Classic ASR resolution failed: "_s
                                         << clientOutdated;
        QTest::newRow("recogniser start") << u"start"_s << u"[Orchestrator] ASR start failed: "_s << voiceUnavailable;
    }
    void failuresBeforeListeningShowTheirMessage() {
        QFETCH(QString, stage);
        QFETCH(QString, logLine);
        QFETCH(QString, shown);
        PathsHarness h(false);
        TestLog log;
        if (stage == u"audio"_s)
            h.audio.startFailure = PelioError::audioSetupFailed(u"no input"_s);
        else if (stage == u"resolve"_s)
            h.providers.resolveFailure = PelioError::networkError(u"offline"_s);
        else if (stage == u"outdated"_s)
            h.providers.resolveFailure = PelioError::apiError(u"unsupported_client_protocols"_s);
        else
            h.providers.asr.startFailure = PelioError::asrFailed(u"Doubao ASR connection timed out (10s)"_s);
        // These failures surface on the press itself, before any release, and leave capture
        // stopped.
        h.press();
        QCOMPARE(h.state.currentMode(), VoiceMode::error);
        QCOMPARE(h.state.errorMessage(), shown);
        QVERIFY2(std::any_of(log.lines().begin(), log.lines().end(),
                             [&](const QString& line) { return line.startsWith(logLine); }),
                 qPrintable(log.lines().join(u'\n')));
        QVERIFY(!h.audio.isCapturing());
        QVERIFY(h.accessibility.inserted.isEmpty());
        // After 2.5 seconds on the manual clock the error has cleared back to idle.
        h.clock.advance(2500ms);
        QCOMPARE(h.state.currentMode(), VoiceMode::idle);
    }

    // The failure and action columns are small integer codes explained beside them. Rows with
    // empty inserted text expect nothing typed, and empty error or info expect no message.
    void processingOutcomes_data() {
        QTest::addColumn<bool>("command");
        QTest::addColumn<int>("failure"); // 0 none, 1 network, 2 too long
        QTest::addColumn<int>("action");  // for commands: 0 edit, 1 no_action, 2 no_action with a message
        QTest::addColumn<QStringList>("inserted");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("info");
        QTest::addColumn<QStringList>("suggestions");
        const QString aiUnavailable = u"AI polishing is unavailable right now, so your words were inserted as spoken."_s;
        QTest::newRow("dictation polished") << false << 0 << 0 << QStringList{u"make it so (polished)"_s}
                                            << QString() << QString() << QStringList{};
        QTest::newRow("dictation, processing down: raw words kept")
            << false << 1 << 0 << QStringList{u"make it so"_s} << aiUnavailable << QString() << QStringList{};
        QTest::newRow("dictation too long") << false << 2 << 0 << QStringList{} << QString()
                                            << u"Selection is too long — try a shorter passage."_s << QStringList{};
        QTest::newRow("command edit") << true << 0 << 0 << QStringList{u"Shorter."_s} << QString() << QString()
                                      << QStringList{};
        QTest::newRow("command no_action") << true << 0 << 1 << QStringList{} << QString()
                                           << u"No changes made — your selection was left as it is."_s
                                           << QStringList{u"Try: make it shorter"_s};
        QTest::newRow("command no_action with message") << true << 0 << 2 << QStringList{} << QString()
                                                        << u"Already short."_s << QStringList{};
        QTest::newRow("command, processing down") << true << 1 << 0 << QStringList{} << genericError << QString()
                                                  << QStringList{};
        QTest::newRow("command too long") << true << 2 << 0 << QStringList{} << QString()
                                          << u"Selection is too long — try a shorter passage."_s << QStringList{};
    }
    void processingOutcomes() {
        QFETCH(bool, command);
        QFETCH(int, failure);
        QFETCH(int, action);
        QFETCH(QStringList, inserted);
        QFETCH(QString, error);
        QFETCH(QString, info);
        QFETCH(QStringList, suggestions);
        // The harness starts with Flow Mode on and then sets it to the row's command flag. A
        // command row keeps Flow Mode on and adds a selection, yet omni must never start, because
        // commands still take the classic path.
        PathsHarness h(true); // commands take the classic path even with Flow Mode on
        h.state.setFlowModeEnabled(command);
        if (command)
            h.accessibility.selection = u"A rather long sentence."_s;
        h.accessibility.context = {{u"appName"_s, u"Editor"_s}};
        if (failure == 1)
            h.providers.llm.failure = PelioError::networkError(u"The network connection was lost."_s);
        if (failure == 2)
            h.providers.llm.failure = PelioError::inputTooLong(u"Selection is too long — try a shorter passage."_s);
        // Action 0 edits to "Shorter.", action 1 is noAction carrying the row's suggestions, and
        // action 2 is noAction with its own message "Already short.", which is then shown as the
        // info.
        h.providers.llm.commandResult = action == 0 ? CommandResult{CommandResult::Action::edit, u"Shorter."_s, {}, {}}
                                        : action == 1
                                            ? CommandResult{CommandResult::Action::noAction, {}, {}, suggestions}
                                            : CommandResult{CommandResult::Action::noAction, {}, u"Already short."_s, {}};
        h.providers.asr.finalTranscript = u"make it so"_s;
        h.press();
        QCOMPARE(h.providers.omni.startedWith.size(), 0);
        h.release();
        if (command) {
            // The command reaches the model as the selection and the transcript joined by " | ",
            // as the scripted provider records it.
            QCOMPARE(h.providers.llm.commands, QStringList{u"A rather long sentence. | make it so"_s});
        }
        QCOMPARE(h.providers.llm.contexts.value(0).value(u"appName"_s), u"Editor"_s);
        QCOMPARE(h.accessibility.inserted, inserted);
        QCOMPARE(h.state.errorMessage().value_or(QString()), error);
        QCOMPARE(h.state.infoMessage().value_or(QString()), info);
        QCOMPARE(h.state.infoSuggestions(), suggestions);
        // The transcript stays visible only when a message is shown; a successful insertion clears
        // it.
        QCOMPARE(h.state.realtimeTranscript(), error.isEmpty() && info.isEmpty() ? QString() : u"make it so"_s);
        // Error takes priority over info, and info over idle, when choosing the expected mode.
        const VoiceMode expected = !error.isEmpty() ? VoiceMode::error : !info.isEmpty() ? VoiceMode::info : VoiceMode::idle;
        QCOMPARE(h.state.currentMode(), expected);
        // Five seconds is enough for both error and info states to time out to idle.
        h.clock.advance(5s);
        QCOMPARE(h.state.currentMode(), VoiceMode::idle);
    }

    // A final transcript of only whitespace skips polishing entirely and leaves no insertion and
    // no message.
    void silenceInsertsNothingAndShowsNothing() {
        PathsHarness h(false);
        h.providers.asr.finalTranscript = u" \n "_s;
        h.press();
        h.release();
        QVERIFY(h.providers.llm.polished.isEmpty());
        h.verifyQuietlyIdle();
    }

    // Two Shift taps while listening change the polish language, and the classic path then asks
    // for English.
    void shiftDuringListeningChangesThePolishLanguage() {
        PathsHarness h(false);
        h.providers.asr.finalTranscript = u"bonjour"_s;
        h.press();
        h.tapShift();
        h.tapShift();
        h.release();
        QCOMPARE(h.providers.llm.languages, QList<OutputLanguage>{OutputLanguage::english});
    }

    // Escape at every stage: nothing typed, nothing shown, the recogniser closed, and the next session runs
    // as if nothing had happened.
    void escapeAtEveryStageLeavesNoTrace_data() {
        // Each stage is reached by closing the gate that holds the session there. "binding" holds
        // the first send of the hand-over, and "listening" needs no gate.
        QTest::addColumn<QString>("stage");
        for (const char* stage : {"resolving", "connecting", "binding", "listening", "stopping", "processing"})
            QTest::newRow(stage) << QString::fromLatin1(stage);
    }
    void escapeAtEveryStageLeavesNoTrace() {
        QFETCH(QString, stage);
        PathsHarness h(false);
        h.providers.asr.finalTranscript = u"words"_s;
        if (stage == u"resolving"_s)
            h.providers.resolveGate.close();
        if (stage == u"connecting"_s)
            h.providers.asr.startGate.close();
        if (stage == u"binding"_s)
            h.providers.asr.sendGate.close();
        if (stage == u"stopping"_s)
            h.providers.asr.stopGate.close();
        if (stage == u"processing"_s)
            h.providers.llm.gate.close();
        h.press();
        h.say(1);
        // Stopping and processing only happen after release, so those stages release before
        // Escape.
        if (stage == u"stopping"_s || stage == u"processing"_s)
            h.release();
        h.escape();
        // Whatever was held now lets go: the cancelled session must not act on it.
        h.providers.resolveGate.open();
        h.providers.asr.startGate.open();
        h.providers.asr.sendGate.open();
        h.providers.asr.stopGate.open();
        h.providers.llm.gate.open();
        drainEvents();
        // Ten seconds lets any pending timers fire, so a late message or mode change from the
        // cancelled session would show up here.
        h.clock.advance(10s);
        h.verifyQuietlyIdle();
        // The cancelled session must leave no listener on the recogniser's stream.
        QVERIFY(!h.providers.asr.streamListened());

        // With every gate open, a fresh session goes straight to listening and inserts normally,
        // proving the cancel left no state behind.
        h.press();
        QCOMPARE(h.state.currentMode(), VoiceMode::listening);
        h.release();
        QCOMPARE(h.accessibility.inserted, QStringList{u"words (polished)"_s});
        QCOMPARE(h.state.currentMode(), VoiceMode::idle);
    }
};
PELIO_TEST(ClassicSessionTests)

class FlowModeSessionTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Flow Mode prefetch is held while chunk 1 arrives. Once it completes, omni starts with
    // instructions built from the context's appName and receives both chunks in order. The result
    // is inserted exactly as returned, trailing newline included.
    void dictationLeavesItsTrailAndInsertsTheResultAsGiven() {
        PathsHarness h(true);
        TestLog log;
        h.devices.defaultDevice = AudioInputDevice{u"1"_s, u"mic-1"_s, u"Built-in Microphone"_s, true};
        h.accessibility.context = {{u"existingText"_s, u"Dear Sam,\nthanks"_s}, {u"appName"_s, u"Mail"_s}};
        h.providers.omni.resolveGate.close();
        h.providers.omni.result = u"Thanks for the note.\n"_s;
        h.press();
        h.say(1);
        QCOMPARE(h.providers.omni.resolves, 1);
        h.providers.omni.resolveGate.open();
        drainEvents();
        QCOMPARE(h.providers.omni.startedWith, QStringList{u"Write for Mail"_s});
        QCOMPARE(h.state.currentMode(), VoiceMode::listening);
        h.say(2);
        QCOMPARE(h.providers.omni.fed, (QByteArrayList{chunk(1), chunk(2)}));
        h.release();
        QCOMPARE(h.providers.omni.finishedWith, QList<std::optional<OutputLanguage>>{OutputLanguage::automatic});
        QCOMPARE(h.accessibility.inserted, QStringList{u"Thanks for the note.\n"_s});
        QCOMPARE(h.state.currentMode(), VoiceMode::idle);
        QCOMPARE(h.state.realtimeTranscript(), QString());

        // The numbers follow from the inputs. The existing text is 16 characters and its newline
        // shows as a space in the preview. The instructions are 14 characters. The result is 21
        // characters raw and 20 once the trailing newline is trimmed. Context keys are listed
        // sorted.
        const QStringList expected{
            u"[FlowDebug] orch=5E1D0A2B runFlowModeSession start contextKeys=[\"appName\", \"existingText\"] "
            u"captureSource=Optional(\"Built-in Microphone\") outputLanguage=auto existingText.len=16 "
            u"existingText.preview=\"Dear Sam, thanks\""_s,
            u"[FlowDebug] orch=5E1D0A2B instructions.len=14 templateSource=fallback"_s,
            u"[FlowDebug] orch=5E1D0A2B listening (waiting for release)"_s,
            u"[FlowDebug] orch=5E1D0A2B released — audio stopped"_s,
            u"[FlowDebug] orch=5E1D0A2B finishing effectiveLang=auto"_s,
            u"[FlowDebug] orch=5E1D0A2B result rawLen=21 trimmedLen=20 willInsert=true"_s,
        };
        // Only [FlowDebug] lines for this orchestrator id form the trail, so other log output does
        // not affect the comparison.
        QStringList trail;
        for (const QString& line : log.lines())
            if (line.startsWith(u"[FlowDebug] orch="_s))
                trail << line;
        QCOMPARE(trail, expected);
    }

    // Previews keep up to 40 characters. At 41, the first 40 are kept and an ellipsis is added.
    // Line feeds become spaces. An emoji with its skin-tone modifier counts as one character, so
    // 39 letters plus the emoji fill the 40 and the "x" becomes the ellipsis.
    void previewAndKeys_data() {
        QTest::addColumn<QString>("existingText");
        QTest::addColumn<QString>("preview");
        QTest::newRow("none") << QString() << QString();
        QTest::newRow("40 characters") << QString(40, u'a') << QString(40, u'a');
        QTest::newRow("41 characters") << QString(41, u'a') << QString(40, u'a') + u"…"_s;
        QTest::newRow("line feeds") << u"a\nb\n"_s << u"a b "_s;
        QTest::newRow("emoji counted whole") << QString(39, u'a') + u"👍🏽x"_s << QString(39, u'a') + u"👍🏽…"_s;
    }
    void previewAndKeys() {
        QFETCH(QString, existingText);
        QFETCH(QString, preview);
        QCOMPARE(flowdebug::preview(existingText), preview);
        // An empty key set prints as "[]" and a missing optional name as "nil".
        QCOMPARE(flowdebug::sortedKeys({}), u"[]"_s);
        QCOMPARE(flowdebug::optionalName(std::nullopt), u"nil"_s);
    }

    // A result of only whitespace (raw length 4, trimmed 0) is logged with willInsert=false and
    // leaves the session quietly idle.
    void blankResultInsertsNothing() {
        PathsHarness h(true);
        TestLog log;
        h.providers.omni.result = u" \n\n "_s;
        h.press();
        h.release();
        QVERIFY(log.contains(u"[FlowDebug] orch=5E1D0A2B result rawLen=4 trimmedLen=0 willInsert=false"_s));
        h.verifyQuietlyIdle();
    }

    // Starting from automatic, two Shift taps finish the session in English, and that choice is
    // also stored as the output language.
    void shiftTwiceFromAutomaticAsksForEnglish() {
        PathsHarness h(true);
        h.press();
        h.tapShift();
        h.tapShift();
        h.release();
        QCOMPARE(h.providers.omni.finishedWith, QList<std::optional<OutputLanguage>>{OutputLanguage::english});
        QCOMPARE(h.state.outputLanguage(), OutputLanguage::english);
    }

    // Whichever step fails, the user sees voiceUnavailable. Start and finish failures also write a
    // [FlowDebug] FAILED line.
    void failuresShowVoiceUnavailable_data() {
        QTest::addColumn<QString>("stage");
        QTest::addColumn<QStringList>("logLines");
        QTest::newRow("prefetch") << u"prefetch"_s
                                  << QStringList{u"[Orchestrator] Flow Mode URL prefetch failed: offline"_s};
        QTest::newRow("start") << u"start"_s
                               << QStringList{u"[Orchestrator] Flow Mode start failed: offline"_s,
                                              u"[FlowDebug] orch=5E1D0A2B startSession FAILED error=offline"_s};
        QTest::newRow("finish") << u"finish"_s
                                << QStringList{u"[Orchestrator] Flow Mode failed: offline"_s,
                                               u"[FlowDebug] orch=5E1D0A2B finish FAILED error=offline"_s};
    }
    void failuresShowVoiceUnavailable() {
        QFETCH(QString, stage);
        QFETCH(QStringList, logLines);
        PathsHarness h(true);
        TestLog log;
        const PelioError offline = PelioError::networkError(u"offline"_s);
        if (stage == u"prefetch"_s)
            h.providers.omni.resolveFailure = offline;
        if (stage == u"start"_s)
            h.providers.omni.startFailure = offline;
        if (stage == u"finish"_s)
            h.providers.omni.finishFailure = offline;
        h.press();
        h.release();
        for (const QString& line : logLines)
            QVERIFY2(log.contains(line), qPrintable(log.lines().join(u'\n')));
        QCOMPARE(h.state.currentMode(), VoiceMode::error);
        QCOMPARE(h.state.errorMessage(), voiceUnavailable);
        QVERIFY(h.accessibility.inserted.isEmpty());
        QVERIFY(!h.audio.isCapturing());
    }

    // The Flow Mode stages that can be held; "listening" needs no gate.
    void escapeAtEveryStageLeavesNoTrace_data() {
        QTest::addColumn<QString>("stage");
        for (const char* stage : {"prefetching", "starting", "listening", "finishing"})
            QTest::newRow(stage) << QString::fromLatin1(stage);
    }
    void escapeAtEveryStageLeavesNoTrace() {
        QFETCH(QString, stage);
        PathsHarness h(true);
        h.providers.omni.result = u"Done."_s;
        if (stage == u"prefetching"_s)
            h.providers.omni.resolveGate.close();
        if (stage == u"starting"_s)
            h.providers.omni.startGate.close();
        if (stage == u"finishing"_s)
            h.providers.omni.finishGate.close();
        // Finishing only begins after release, so that stage releases before Escape.
        h.press();
        if (stage == u"finishing"_s)
            h.release();
        h.escape();
        h.providers.omni.resolveGate.open();
        h.providers.omni.startGate.open();
        h.providers.omni.finishGate.open();
        drainEvents();
        h.clock.advance(10s);
        h.verifyQuietlyIdle();
        // Cleanup runs exactly once, however late the held calls complete after the cancel.
        QCOMPARE(h.providers.omni.cleanups, 1);

        // A second session after the cancel runs normally and inserts the scripted "Done.".
        h.press();
        QCOMPARE(h.state.currentMode(), VoiceMode::listening);
        h.release();
        QCOMPARE(h.accessibility.inserted, QStringList{u"Done."_s});
    }
};
PELIO_TEST(FlowModeSessionTests)

#include "tst_SessionPaths.moc"
