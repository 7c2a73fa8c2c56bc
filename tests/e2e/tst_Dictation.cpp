// Dictation end to end: the real pelio-flow signed in at the local stand-in (pelio-local-backend, on
// loopback ports of its own), the hotkey held through XTEST, flite's speech played into the virtual
// microphone of the test desktop, and the text landing in the target window's field. The stand-in listens
// with this folder's grammar, so what it hears is exactly what was said and the field can be compared
// letter for letter.
//
// Every wait is for something real to happen (a line the program prints, the speech being played, the
// window reporting its text) with a generous bound; none waits for one of the program's time-outs. Failures
// are provoked by the stand-in itself: stopped (backend down), killed mid-utterance (relay gone), or held
// with SIGSTOP (a server that takes its time: the session stays in "connecting" or "processing" for as long
// as the test needs).
#include "DictationDesktop.h"
#include "TestDesktop.h"
#include "TestRegistry.h"

#include <QTest>

#include <memory>

using namespace Qt::StringLiterals;
using namespace pelio::test;

namespace {

const QString field = u"subject"_s;
const QString ready = u"[Bubble] ready"_s;
const QString voiceUnavailable = u"[Bubble] error: Voice service is unavailable. Please try again."_s;
// A failure on loopback is noticed at once; this bound stays far below the program's own time-outs (30 s for
// a request or a result), so a message that only a time-out would bring does not count.
constexpr int noticeLimitMs = 10000;
// Said, and what the stand-in's rules make of it.
const QString sentence = u"send the report tomorrow"_s;
const QString sentenceTyped = u"Send the report tomorrow."_s;
const QString followUp = u"hello world"_s;
const QString followUpTyped = u"Hello world."_s;

QString grammarFile() {
    return QStringLiteral(PELIO_E2E_DIR) + u"/dictation.jsgf"_s;
}

StandInOptions withGrammar(const QString& recogniser = {}) {
    StandInOptions options;
    if (!recogniser.isEmpty())
        options.recognisers = QStringList{recogniser};
    options.grammarFile = grammarFile();
    return options;
}

AppSettings settingsFor(bool flowMode) {
    AppSettings settings;
    settings.flowMode = flowMode;
    return settings;
}

// Lets real time pass while the processes go on.
void pauseFor(int ms) {
    waitUntil([] { return false; }, ms);
}

} // namespace

class DictationEndToEnd : public QObject {
    Q_OBJECT

    std::unique_ptr<DictationDesktop> m_desktop;

    DictationDesktop& desktop() { return *m_desktop; }
    ChildProcess& app() { return m_desktop->app().process(); }
    ChildProcess& standIn() { return m_desktop->standIn().process(); }
    TextWindow& window() { return m_desktop->window(); }
    QByteArray report() { return m_desktop->report().toUtf8(); }

    bool start(const StandInOptions& standInOptions, const AppSettings& settings, QString* error) {
        return m_desktop->start(standInOptions, settings, error, field);
    }

    // Ends the program, which must end cleanly, and lets the window handle what reached it: after this
    // nothing more can land in the field.
    bool finish(QString* error) {
        if (!m_desktop->app().quit()) {
            *error = u"pelio-flow did not end cleanly: "_s + app().endState();
            return false;
        }
        if (!window().sync()) {
            *error = u"the target window did not answer"_s;
            return false;
        }
        return true;
    }

    // The session of a press after a cancelled or failed one: nothing of the earlier one may land, so the
    // field holds this dictation's text alone.
    void followUpLandsAlone() {
        const DictationOutcome next = desktop().dictate(followUp, field);
        QVERIFY2(next.ending == ready, report().constData());
        QVERIFY2(next.landed, report().constData());
        QCOMPARE(next.landed->text, followUpTyped);
        QCOMPARE(window().text(field), std::optional<QString>(followUpTyped));
    }

private Q_SLOTS:
    void init() {
        PELIO_REQUIRE_TEST_DESKTOP();
        m_desktop = std::make_unique<DictationDesktop>();
    }

    void cleanup() {
        if (!m_desktop)
            return;
        const bool failed = QTest::currentTestFailed();
        QString error;
        const bool clean = m_desktop->stopAll(&error);
        const QString log = m_desktop->report();
        m_desktop.reset();
        if (failed)
            qWarning().noquote() << log;
        // A program that crashes or hangs when it is told to quit fails the test that left it so.
        QVERIFY2(clean || failed, qPrintable(error + u'\n' + log));
    }

    // ---- the main path ----

    void dictationLands_data() {
        QTest::addColumn<QString>("recogniser");
        QTest::addColumn<bool>("flowMode");
        QTest::addColumn<QString>("spoken");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("relayPath");
        QTest::newRow("classic, Qwen recogniser")
            << u"qwen"_s << false << sentence << sentenceTyped << u"/ws/asr/qwen"_s;
        // Polished on the way: the self-correction keeps only its final form.
        QTest::newRow("classic, Doubao recogniser")
            << u"doubao"_s << false << u"meet at three i mean at four"_s << u"Meet at four."_s
            << u"/ws/asr/doubao"_s;
        QTest::newRow("Flow Mode") << u"qwen"_s << true << u"please call me back"_s
                                   << u"Please call me back."_s << u"/ws/omni"_s;
    }
    void dictationLands() {
        QFETCH(QString, recogniser);
        QFETCH(bool, flowMode);
        QFETCH(QString, spoken);
        QFETCH(QString, typed);
        QFETCH(QString, relayPath);
        QString error;
        QVERIFY2(start(withGrammar(recogniser), settingsFor(flowMode), &error), qPrintable(error));

        const DictationOutcome outcome = desktop().dictate(spoken, field);
        QVERIFY2(outcome.ending == ready, report().constData());
        QVERIFY2(outcome.landed, report().constData());
        QCOMPARE(outcome.landed->text, typed);
        // Nothing is typed before the key is let go.
        QVERIFY(outcome.landed->atMs >= outcome.releasedAtMs);
        QVERIFY2(standIn().findLine(
                     [&](const QString& l) { return l == u"[Relay] session opened on "_s + relayPath; }, 0),
                 report().constData());

        // Typed once, and nothing after.
        QVERIFY2(finish(&error), qPrintable(error));
        QCOMPARE(window().changes(field, outcome.windowMark).size(), 1);
        QCOMPARE(window().text(field), std::optional<QString>(typed));
    }

    void twoDictationsInARow_data() {
        QTest::addColumn<bool>("flowMode");
        QTest::newRow("classic") << false;
        QTest::newRow("Flow Mode") << true;
    }
    void twoDictationsInARow() {
        QFETCH(bool, flowMode);
        QString error;
        QVERIFY2(start(withGrammar(), settingsFor(flowMode), &error), qPrintable(error));

        const DictationOutcome first = desktop().dictate(sentence, field);
        QVERIFY2(first.landed, report().constData());
        QCOMPARE(first.landed->text, sentenceTyped);
        const DictationOutcome second = desktop().dictate(followUp, field);
        QVERIFY2(second.ending == ready, report().constData());
        QVERIFY2(second.landed, report().constData());
        // The second goes after the first, which stays as it was.
        const QString both = second.landed->text;
        QVERIFY2(both.startsWith(sentenceTyped) && both.endsWith(followUpTyped) &&
                     both.size() <= sentenceTyped.size() + 1 + followUpTyped.size(),
                 qPrintable(both));
        QVERIFY2(finish(&error), qPrintable(error));
        QCOMPARE(window().text(field), std::optional<QString>(both));
    }

    // ---- commands on a selection ----

    void commandOnSelection_data() {
        QTest::addColumn<QString>("spoken");
        QTest::addColumn<QString>("edited"); // the field afterwards; null: left as it was
        QTest::addColumn<QString>("message");
        QTest::newRow("upper case: the selection is replaced")
            << u"upper case"_s << u"send THE REPORT tomorrow"_s << QString();
        QTest::newRow("not understood: the selection stays")
            << u"translate it to french"_s << QString()
            << u"[Bubble] info: This local backend can only shorten, fix grammar or change letter case."_s;
    }
    void commandOnSelection() {
        QFETCH(QString, spoken);
        QFETCH(QString, edited);
        QFETCH(QString, message);
        QString error;
        QVERIFY2(start(withGrammar(), settingsFor(false), &error), qPrintable(error));
        // "the report" of "send the report tomorrow" is selected.
        QVERIFY(window().set(field, sentence));
        QVERIFY(window().select(field, 5, 10));
        QCOMPARE(window().selection(field), std::optional<QString>(u"the report"_s));

        DictationSteps steps;
        steps.expectText = !edited.isNull();
        const DictationOutcome outcome = desktop().dictate(spoken, field, steps);
        if (!edited.isNull()) {
            QVERIFY2(outcome.ending == ready, report().constData());
            QVERIFY2(outcome.landed, report().constData());
            QCOMPARE(outcome.landed->text, edited);
            QVERIFY2(finish(&error), qPrintable(error));
            QCOMPARE(window().changes(field, outcome.windowMark).size(), 1);
            QCOMPARE(window().text(field), std::optional<QString>(edited));
            return;
        }
        QVERIFY2(outcome.ending.startsWith(message), report().constData());
        QVERIFY2(
            app().findLine(
                [](const QString& l) { return l.startsWith(u"[Orchestrator] Command returned no_action"_s); },
                outcome.pressMark),
            report().constData());
        QVERIFY2(finish(&error), qPrintable(error));
        QVERIFY2(window().changes(field, outcome.windowMark).isEmpty(), report().constData());
        QCOMPARE(window().text(field), std::optional<QString>(sentence));
        QCOMPARE(window().selection(field), std::optional<QString>(u"the report"_s));
    }

    // ---- Shift while recording ----

    void shiftCyclesTheLanguage_data() {
        QTest::addColumn<bool>("flowMode");
        QTest::addColumn<int>("presses");
        QTest::addColumn<QString>("language");
        QTest::newRow("Flow Mode, once: Mandarin") << true << 1 << u"mandarin"_s;
        QTest::newRow("Flow Mode, twice: English") << true << 2 << u"english"_s;
        QTest::newRow("classic, twice: English") << false << 2 << u"english"_s;
    }
    void shiftCyclesTheLanguage() {
        QFETCH(bool, flowMode);
        QFETCH(int, presses);
        QFETCH(QString, language);
        QString error;
        QVERIFY2(start(withGrammar(), settingsFor(flowMode), &error), qPrintable(error));

        DictationSteps steps;
        steps.whileSpeaking = [&] {
            for (int i = 0; i < presses; ++i)
                desktop().keyboard().tap(keysym::shift);
        };
        const DictationOutcome outcome = desktop().dictate(sentence, field, steps);
        QVERIFY2(outcome.ending == ready, report().constData());
        QVERIFY2(outcome.landed, report().constData());
        QCOMPARE(outcome.landed->text, sentenceTyped);
        if (flowMode) {
            // The turn is finished in the language chosen mid-recording; the stand-in, which cannot
            // translate, says so for any language but English.
            QVERIFY2(app().findLine(
                         [&](const QString& l) {
                             return l.startsWith(u"[FlowDebug] orch="_s) &&
                                    l.endsWith(u" finishing effectiveLang="_s + language);
                         },
                         outcome.pressMark),
                     report().constData());
            auto cannotTranslate = [](const QString& l) {
                return l.startsWith(u"[OmniRelay] cannot translate offline"_s);
            };
            const bool refused = standIn().findLine(cannotTranslate, 0).has_value();
            QCOMPARE(refused, language != u"english"_s);
        }
        // The choice outlives the session.
        QVERIFY2(finish(&error), qPrintable(error));
        QCOMPARE(desktop().app().storedSetting(u"outputLanguage"_s), language);
    }

    // ---- Escape ----

    void escapeCancels_data() {
        QTest::addColumn<QString>("phase");
        QTest::addColumn<bool>("flowMode");
        QTest::newRow("connecting") << u"connecting"_s << false;
        QTest::newRow("listening") << u"listening"_s << false;
        QTest::newRow("processing") << u"processing"_s << false;
        QTest::newRow("connecting, Flow Mode") << u"connecting"_s << true;
        QTest::newRow("listening, Flow Mode") << u"listening"_s << true;
        QTest::newRow("processing, Flow Mode") << u"processing"_s << true;
    }
    void escapeCancels() {
        QFETCH(QString, phase);
        QFETCH(bool, flowMode);
        QString error;
        QVERIFY2(start(withGrammar(), settingsFor(flowMode), &error), qPrintable(error));
        XKeyboard& keys = desktop().keyboard();
        Speech& speech = desktop().speech();

        const qsizetype windowMark = window().mark();
        const qsizetype pressMark = app().mark();
        // A stand-in held still answers nothing: the session stays where it is for as long as it is held.
        if (phase == u"connecting"_s)
            QVERIFY(desktop().standIn().pause());
        QVERIFY(keys.press(keysym::rightControl));
        if (phase == u"connecting"_s) {
            QVERIFY2(desktop().waitForApp(u"[Bubble] connecting"_s, pressMark), report().constData());
        } else {
            QVERIFY2(desktop().waitForApp(u"[Bubble] listening"_s, pressMark), report().constData());
            QVERIFY2(speech.start(sentence, &error), qPrintable(error));
            if (phase == u"listening"_s) {
                QVERIFY(waitUntil(
                    [&] { return wallClockMs() - speech.startedAtMs() >= speech.lastDurationMs() / 2; },
                    speech.lastDurationMs() + 10000));
            } else {
                QVERIFY(speech.waitUntilPlayed(speech.lastDurationMs() + 30000));
                pauseFor(DictationDesktop::captureTailMs);
                QVERIFY(desktop().standIn().pause());
                const qsizetype releaseMark = app().mark();
                QVERIFY(keys.release(keysym::rightControl));
                QVERIFY2(desktop().waitForApp(u"[Bubble] processing"_s, releaseMark), report().constData());
            }
        }

        const qsizetype escapeMark = app().mark();
        QVERIFY(keys.tap(keysym::escape));
        QVERIFY2(desktop().waitForApp(ready, escapeMark), report().constData());
        keys.release(keysym::rightControl);
        QVERIFY(speech.waitUntilPlayed(speech.lastDurationMs() + 30000) || !speech.isPlaying());
        // Whatever the stand-in still had to say to the cancelled session, it says now.
        const qsizetype resumeMark = standIn().mark();
        if (desktop().standIn().isPaused())
            QVERIFY(desktop().standIn().resume());
        if (phase == u"connecting"_s) {
            // The session request it held is answered now; the cancelled session has a moment to (wrongly)
            // act on the answer before the next press.
            QVERIFY2(standIn().waitForPrefix(u"[Backend] POST /api/realtime/session"_s, resumeMark, 20000),
                     report().constData());
            pauseFor(300);
        }

        const qsizetype followMark = app().mark();
        followUpLandsAlone();
        if (QTest::currentTestFailed())
            return;
        // The cancelled session neither came back to life nor showed anything after Escape.
        qsizetype revivedAt = -1;
        const auto revived = app().findLine(
            [](const QString& l) {
                return l == u"[Bubble] listening"_s || l == u"[Bubble] processing"_s ||
                       l.startsWith(u"[Bubble] error:"_s) || l.startsWith(u"[Bubble] info:"_s);
            },
            escapeMark, &revivedAt);
        QVERIFY2(!revived || revivedAt >= followMark, qPrintable(u"after Escape: "_s + revived->text));
        // The follow-up's text is all that ever landed.
        QVERIFY2(finish(&error), qPrintable(error));
        QCOMPARE(window().changes(field, windowMark).size(), 1);
    }

    // ---- failures ----

    void backendDown_data() {
        QTest::addColumn<bool>("flowMode");
        QTest::newRow("classic") << false;
        QTest::newRow("Flow Mode") << true;
    }
    void backendDown() {
        QFETCH(bool, flowMode);
        QString error;
        QVERIFY2(start(withGrammar(), settingsFor(flowMode), &error), qPrintable(error));
        QVERIFY(desktop().standIn().stop());

        DictationSteps steps;
        steps.expectText = false;
        steps.endLimitMs = noticeLimitMs;
        const DictationOutcome outcome = desktop().dictate(sentence, field, steps);
        QCOMPARE(outcome.ending, voiceUnavailable);
        QVERIFY2(!outcome.landed, report().constData());
        QCOMPARE(window().clipboardChanges(outcome.windowMark), 0);

        // The service comes back; the next press puts the message away and dictates.
        QVERIFY2(desktop().standIn().restart(&error), qPrintable(error));
        const qsizetype followMark = app().mark();
        followUpLandsAlone();
        if (QTest::currentTestFailed())
            return;
        // Between the message and the next session the program was back at "ready".
        qsizetype readyAt = -1, connectingAt = -1;
        app().findLine([](const QString& l) { return l == ready; }, outcome.releaseMark, &readyAt);
        app().findLine([](const QString& l) { return l == u"[Bubble] connecting"_s; }, followMark,
                       &connectingAt);
        QVERIFY2(readyAt >= 0 && readyAt < connectingAt, report().constData());
    }

    void relayDropsMidUtterance_data() {
        QTest::addColumn<QString>("recogniser");
        QTest::addColumn<bool>("flowMode");
        QTest::newRow("classic, Qwen recogniser") << u"qwen"_s << false;
        QTest::newRow("classic, Doubao recogniser") << u"doubao"_s << false;
        QTest::newRow("Flow Mode") << u"qwen"_s << true;
    }
    void relayDropsMidUtterance() {
        QFETCH(QString, recogniser);
        QFETCH(bool, flowMode);
        QString error;
        QVERIFY2(start(withGrammar(recogniser), settingsFor(flowMode), &error), qPrintable(error));

        DictationSteps steps;
        steps.expectText = false;
        steps.endLimitMs = noticeLimitMs;
        steps.whileSpeaking = [&] {
            Speech& speech = desktop().speech();
            waitUntil([&] { return wallClockMs() - speech.startedAtMs() >= speech.lastDurationMs() / 2; },
                      speech.lastDurationMs() + 10000);
            desktop().standIn().kill();
        };
        const DictationOutcome outcome = desktop().dictate(sentence, field, steps);
        // The words said so far are lost, and the user is told so.
        QVERIFY2(outcome.ending.startsWith(u"[Bubble] error: "_s), report().constData());
        QVERIFY2(!outcome.landed, report().constData());
        QCOMPARE(window().clipboardChanges(outcome.windowMark), 0);

        // The relay comes back on its port; the next dictation works.
        QVERIFY2(desktop().standIn().restart(&error), qPrintable(error));
        followUpLandsAlone();
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(finish(&error), qPrintable(error));
        QCOMPARE(window().changes(field, outcome.windowMark).size(), 1);
    }
};

PELIO_TEST(DictationEndToEnd)
#include "tst_Dictation.moc"
