/*
 * Checks the bubble's content rules at two levels. BubbleContentTests feeds table rows to the free
 * functions of bubble_content: each _data slot declares columns and rows, and the slot of the same
 * name fetches one row per run. BubbleViewModelTests builds a fresh SettingsStore, AppState and
 * BubbleViewModel before each test and drives only the AppState setters. It reads the model's
 * properties and QSignalSpy counts to see which notifications the model forwarded. cleanup also
 * restores the application palette, because one test changes that process-wide state.
 */
#include "SettingsStore.h"
#include "TestRegistry.h"

#include "app/AppState.h"
#include "core/Clock.h"
#include "ui/BubbleContent.h"
#include "ui/BubbleViewModel.h"

#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>

using namespace pelio;
using namespace pelio::test;
using namespace Qt::StringLiterals;

using OptionalText = std::optional<QString>;
// Registered so table columns can hold optional text, which lets rows tell an absent message from
// an empty one.
Q_DECLARE_METATYPE(OptionalText)

// What the bubble shows for each state of a session.
class BubbleContentTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void badgeLabel_data() {
        QTest::addColumn<InteractionType>("interaction");
        QTest::addColumn<OutputLanguage>("language");
        QTest::addColumn<QString>("label");
        QTest::newRow("dictation, automatic")
            << InteractionType::dictation << OutputLanguage::automatic << u"AUTO"_s;
        QTest::newRow("dictation, Mandarin")
            << InteractionType::dictation << OutputLanguage::mandarin << u"简中"_s;
        QTest::newRow("dictation, English")
            << InteractionType::dictation << OutputLanguage::english << u"EN"_s;
        QTest::newRow("dictation, Cantonese")
            << InteractionType::dictation << OutputLanguage::cantonese << u"繁中"_s;
        // In a command the language is ignored: English and automatic both give Edit.
        QTest::newRow("command hides the language")
            << InteractionType::command << OutputLanguage::english << u"Edit"_s;
        QTest::newRow("command, automatic")
            << InteractionType::command << OutputLanguage::automatic << u"Edit"_s;
    }
    void badgeLabel() {
        QFETCH(InteractionType, interaction);
        QFETCH(OutputLanguage, language);
        QFETCH(QString, label);
        QCOMPARE(bubble_content::badgeLabel(interaction, language), label);
    }

    // The flags of the waveform and the Shift glyph, for every mode.
    void modeRules_data() {
        QTest::addColumn<VoiceMode>("mode");
        QTest::addColumn<bool>("live");
        QTest::addColumn<bool>("terminal");
        QTest::addColumn<bool>("error");
        QTest::addColumn<bool>("shiftHintInDictation");
        // Only connecting and listening are live and show Shift in dictation. Info and error are
        // terminal, and only error sets the error flag. Idle and processing have every flag off.
        QTest::newRow("idle") << VoiceMode::idle << false << false << false << false;
        QTest::newRow("connecting") << VoiceMode::connecting << true << false << false << true;
        QTest::newRow("listening") << VoiceMode::listening << true << false << false << true;
        QTest::newRow("processing") << VoiceMode::processing << false << false << false << false;
        QTest::newRow("info") << VoiceMode::info << false << true << false << false;
        QTest::newRow("error") << VoiceMode::error << false << true << true << false;
    }
    void modeRules() {
        QFETCH(VoiceMode, mode);
        QFETCH(bool, live);
        QFETCH(bool, terminal);
        QFETCH(bool, error);
        QFETCH(bool, shiftHintInDictation);
        QCOMPARE(bubble_content::WaveformFlags::of(mode),
                 (bubble_content::WaveformFlags{live, terminal, error}));
        QCOMPARE(bubble_content::showsShiftHint(InteractionType::dictation, mode), shiftHintInDictation);
        // Shift does nothing in a command, so its glyph never shows there.
        QCOMPARE(bubble_content::showsShiftHint(InteractionType::command, mode), false);
    }

    void messagePresence_data() {
        QTest::addColumn<VoiceMode>("mode");
        QTest::addColumn<OptionalText>("info");
        QTest::addColumn<OptionalText>("error");
        QTest::addColumn<bool>("present");
        const OptionalText none;
        QTest::newRow("info with its message")
            << VoiceMode::info << OptionalText(u"Nothing to edit"_s) << none << true;
        // Presence depends on the optional holding a value, so an empty string still counts.
        QTest::newRow("info with an empty message") << VoiceMode::info << OptionalText(u""_s) << none << true;
        // The mode decides which field counts, so a stale error text does not give an info bubble
        // a message.
        QTest::newRow("info without a message")
            << VoiceMode::info << none << OptionalText(u"stale"_s) << false;
        QTest::newRow("error with its message")
            << VoiceMode::error << none << OptionalText(u"No network"_s) << true;
        QTest::newRow("error without a message: capsule only")
            << VoiceMode::error << OptionalText(u"stale"_s) << none << false;
        // Neither field counts outside the info and error modes.
        QTest::newRow("listening with leftovers of both")
            << VoiceMode::listening << OptionalText(u"a"_s) << OptionalText(u"b"_s) << false;
    }
    void messagePresence() {
        QFETCH(VoiceMode, mode);
        QFETCH(OptionalText, info);
        QFETCH(OptionalText, error);
        QFETCH(bool, present);
        QCOMPARE(bubble_content::hasMessage(mode, info, error), present);
    }
};

// The view model follows the shared state and notifies only what changed.
class BubbleViewModelTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Built in dependency order: the state takes the store's settings and the model takes the
    // state, so cleanup resets them in reverse.
    void init() {
        m_store = std::make_unique<SettingsStore>();
        m_state = std::make_unique<AppState>(m_store->settings());
        m_model = std::make_unique<BubbleViewModel>(*m_state, core::Clock::system());
    }
    void cleanup() {
        m_model.reset();
        m_state.reset();
        m_store.reset();
        // followsTheDesktopScheme sets an application-wide palette; without this reset the next
        // test would start dark.
        QGuiApplication::setPalette(QPalette());
    }

    void switchingToACommandRecoloursAndRelabels() {
        QSignalSpy interaction(m_model.get(), &BubbleViewModel::interactionChanged);
        QSignalSpy badge(m_model.get(), &BubbleViewModel::badgeChanged);
        // Listening in dictation is a mode that shows the Shift glyph, so the switch below has
        // something to hide.
        m_state->setCurrentMode(VoiceMode::listening);
        // AUTO means the fresh state starts as dictation with the automatic language.
        QCOMPARE(m_model->badgeLabel(), u"AUTO"_s);
        QVERIFY(m_model->shiftHintVisible());

        m_state->setInteractionType(InteractionType::command);
        QCOMPARE(interaction.count(), 1);
        QCOMPARE(m_model->accent(), palette::accentAmber());
        QCOMPARE(m_model->lightAccent(), palette::lightAmber());
        QCOMPARE(m_model->wash(), palette::amberWash());
        QCOMPARE(m_model->badgeLabel(), u"Edit"_s);
        QVERIFY(!m_model->shiftHintVisible());

        // The state announces every assignment; the same value again is no news.
        const int badgeChanges = static_cast<int>(badge.count());
        // How many badge notifications the first switch caused is left open; re-assigning command
        // and listening must add none.
        m_state->setInteractionType(InteractionType::command);
        m_state->setCurrentMode(VoiceMode::listening);
        QCOMPARE(interaction.count(), 1);
        QCOMPARE(badge.count(), badgeChanges);
    }

    void shiftCyclesTheBadgeLanguage() {
        // Set before the spy, so entering listening is not counted.
        m_state->setCurrentMode(VoiceMode::listening);
        QSignalSpy badge(m_model.get(), &BubbleViewModel::badgeChanged);
        m_state->setSessionOutputLanguage(OutputLanguage::mandarin);
        QCOMPARE(m_model->badgeLabel(), u"简中"_s);
        m_state->setSessionOutputLanguage(OutputLanguage::cantonese);
        QCOMPARE(m_model->badgeLabel(), u"繁中"_s);
        QCOMPARE(badge.count(), 2);
    }

    void audioLevelAloneNotifiesOnlyTheLevel() {
        m_state->setCurrentMode(VoiceMode::listening);
        QSignalSpy level(m_model.get(), &BubbleViewModel::audioLevelChanged);
        QSignalSpy mode(m_model.get(), &BubbleViewModel::modeChanged);
        QSignalSpy message(m_model.get(), &BubbleViewModel::messageChanged);
        m_state->setAudioLevel(0.3f);
        // The repeated 0.3 is dropped, so three assignments make two level notifications, and none
        // reaches the mode or message signals.
        m_state->setAudioLevel(0.3f);
        m_state->setAudioLevel(0.1f);
        QCOMPARE(level.count(), 2);
        // QCOMPARE on floats is fuzzy, so no explicit tolerance is needed.
        QCOMPARE(m_model->audioLevel(), 0.1f);
        QCOMPARE(mode.count(), 0);
        QCOMPARE(message.count(), 0);
    }

    void processingSwapsTheCapsuleContent() {
        m_state->setCurrentMode(VoiceMode::processing);
        // Processing makes the capsule fill fainter (0.025 against 0.035) and its border stronger
        // (0.18 against 0.12) than listening, and stops the waveform.
        QVERIFY(m_model->processing());
        QCOMPARE(m_model->capsuleAccentOpacity(), 0.025);
        QCOMPARE(m_model->capsuleBorderAccentOpacity(), 0.18);
        QVERIFY(!m_model->waveformLive());
        m_state->setCurrentMode(VoiceMode::listening);
        QCOMPARE(m_model->capsuleAccentOpacity(), 0.035);
        QCOMPARE(m_model->capsuleBorderAccentOpacity(), 0.12);
    }

    void infoMessageWithSuggestions() {
        // Suggestions and message are set while idle; hasMessage follows the mode, not the stored
        // text.
        m_state->setInfoSuggestions({u"Make it shorter"_s, u"Translate to English"_s});
        m_state->setInfoMessage(u"Nothing was selected"_s);
        QVERIFY(!m_model->hasMessage()); // not yet in info mode
        m_state->setCurrentMode(VoiceMode::info);
        QVERIFY(m_model->hasMessage());
        QVERIFY(!m_model->messageIsError());
        QCOMPARE(m_model->messageText(), u"Nothing was selected"_s);
        QCOMPARE(m_model->suggestions(), (QStringList{u"Make it shorter"_s, u"Translate to English"_s}));
        QCOMPARE(m_model->trySayingText(), u"Try saying:"_s);
        QVERIFY(m_model->waveformTerminal());
    }

    void errorMessageReplacesSuggestions() {
        m_state->setInfoSuggestions({u"Make it shorter"_s});
        // Suggestions set earlier are not shown in error mode.
        m_state->setErrorMessage(u"The network is unreachable"_s);
        m_state->setCurrentMode(VoiceMode::error);
        QVERIFY(m_model->hasMessage());
        QVERIFY(m_model->messageIsError());
        QCOMPARE(m_model->messageText(), u"The network is unreachable"_s);
        QVERIFY(m_model->suggestions().isEmpty());
        QVERIFY(m_model->waveformError());
    }

    // The card fades out with its last words; the next message replaces them.
    void leavingCardKeepsItsText() {
        m_state->setErrorMessage(u"Microphone unavailable"_s);
        m_state->setCurrentMode(VoiceMode::error);
        QSignalSpy message(m_model.get(), &BubbleViewModel::messageChanged);
        // Going idle hides the card, and clearing the message afterwards keeps its text, so the
        // fading card still reads the old words. The two steps together notify messageChanged
        // once.
        m_state->setCurrentMode(VoiceMode::idle);
        m_state->setErrorMessage(std::nullopt);
        QVERIFY(!m_model->hasMessage());
        QCOMPARE(m_model->messageText(), u"Microphone unavailable"_s);
        QCOMPARE(message.count(), 1);

        // A new info message replaces the kept error text and drops its error styling.
        m_state->setInfoMessage(u"Selection is too long"_s);
        m_state->setCurrentMode(VoiceMode::info);
        QCOMPARE(m_model->messageText(), u"Selection is too long"_s);
        QVERIFY(!m_model->messageIsError());
    }

    void errorWithoutMessageShowsOnlyTheCapsule() {
        // No error text was ever set, so only the capsule with its red, terminal waveform shows.
        m_state->setCurrentMode(VoiceMode::error);
        QVERIFY(!m_model->hasMessage());
        QVERIFY(m_model->waveformError());
        QVERIFY(m_model->waveformTerminal());
    }

    // Light and dark follow the desktop's palette while the bubble lives.
    void followsTheDesktopScheme() {
        // Starts from the default palette, which the test expects to be light.
        QVERIFY(!m_model->dark());
        QCOMPARE(m_model->capsuleWashOpacity(), 0.82);
        QCOMPARE(m_model->badgeWashOpacity(), 0.9);
        QCOMPARE(m_model->cardInfoWashOpacity(), 0.615);
        QCOMPARE(m_model->primary(), QColor(Qt::black));

        QSignalSpy appearance(m_model.get(), &BubbleViewModel::appearanceChanged);
        QPalette dark;
        dark.setColor(QPalette::Window, QColor(36, 36, 40));
        dark.setColor(QPalette::WindowText, Qt::white);
        QGuiApplication::setPalette(dark);
        // QTRY_COMPARE keeps processing events until the count matches or it times out, so a
        // palette change delivered through the event loop is seen.
        QTRY_COMPARE(appearance.count(), 1);
        QVERIFY(m_model->dark());
        // Dark desktops get much thinner washes: 0.12, 0.16 and 0.09 against 0.82, 0.9 and 0.615.
        QCOMPARE(m_model->capsuleWashOpacity(), 0.12);
        QCOMPARE(m_model->badgeWashOpacity(), 0.16);
        QCOMPARE(m_model->cardInfoWashOpacity(), 0.09);
        QCOMPARE(m_model->primary(), QColor(Qt::white));

        QGuiApplication::setPalette(QPalette());
        // Returning to the default palette must turn the model light again.
        QTRY_VERIFY(!m_model->dark());
    }

private:
    std::unique_ptr<SettingsStore> m_store;
    std::unique_ptr<AppState> m_state;
    std::unique_ptr<BubbleViewModel> m_model;
};

PELIO_TEST(BubbleContentTests)
PELIO_TEST(BubbleViewModelTests)
#include "tst_BubbleContent.moc"
