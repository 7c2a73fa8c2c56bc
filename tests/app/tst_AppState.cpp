/*
 * Tests AppState against a settings store that SettingsStore builds from given key=value text. The
 * tests cover what is read at creation, what each setter writes (key and stored value type), that
 * every setter notifies even for an unchanged value, the hotkey change rule and recorders, the
 * flow-mode default against the user's choice, and dock visibility through a
 * FakeApplicationPresence. Assignment carries a single setter call in a data row. SignalOrder
 * records signal names in emission order, and storedKind reports the type name of a stored value.
 * Each test starts from a fresh store, and some open a second AppState on the same store to see
 * what was persisted.
 */
#include "SessionFakes.h"
#include "SettingsStore.h"
#include "TestRegistry.h"

#include "app/AppState.h"

#include <QSignalSpy>
#include <QTest>

#include <functional>

using namespace pelio;
using namespace pelio::test;
using namespace Qt::StringLiterals;

namespace {

using Assignment = std::function<void(AppState&)>;
using Signal = void (AppState::*)();

// An absent value becomes an invalid QVariant, while an empty string becomes a valid QVariant
// holding QString(). This keeps "no device" and "empty device identifier" apart in the data
// columns.
QVariant asVariant(const std::optional<QString>& value) {
    return value ? QVariant(*value) : QVariant();
}

// The names of the given signals in the order the state emitted them.
class SignalOrder {
public:
    // The connections use the state as their context, so they live as long as the state. The
    // lambda appends to this object, which must still exist whenever a watched signal fires.
    SignalOrder(AppState& state, std::initializer_list<std::pair<QString, Signal>> watched) {
        for (const auto& [name, signal] : watched)
            QObject::connect(&state, signal, &state, [this, name = name] { names.append(name); });
    }
    QStringList names;
};

// The kind of value (QString, bool) the store holds for `key`.
QString storedKind(QSettings& store, const QString& key) {
    // A stored value gives its metatype name, such as "QString" for enums kept as raw text or
    // "bool" for flags. Compared against the expected QVariant's type name, this catches a bool
    // written as text.
    const QVariant value = store.value(key);
    return QString::fromLatin1(value.metaType().name());
}

} // namespace

// Registers the std::function type with Qt's metatype system, so it can be used as a QTest column
// and fetched with QFETCH.
Q_DECLARE_METATYPE(Assignment)

// Reading the persisted settings at creation.
class AppStateLoadingTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Each row gives the stored text and the value every property must have right after
    // construction.
    void loadsEachSetting_data() {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<SidebarTab>("tab");
        QTest::addColumn<OutputLanguage>("language");
        QTest::addColumn<HotkeyMode>("hotkey");
        QTest::addColumn<BubblePositionMode>("bubble");
        QTest::addColumn<bool>("onboarding");
        QTest::addColumn<bool>("flowMode");
        QTest::addColumn<QVariant>("preferredInput");
        QTest::addColumn<bool>("showInDock");

        // The defaults are dashboard, automatic, fn, bottom, onboarding off, flow mode off, no
        // preferred input and showInDock on.
        QTest::newRow("first launch: empty store")
            << QByteArray() << SidebarTab::dashboard << OutputLanguage::automatic << HotkeyMode::fn
            << BubblePositionMode::bottom << false << false << QVariant() << true;
        QTest::newRow("every setting stored")
            << QByteArray("selectedSidebarTab=settings\noutputLanguage=cantonese\nhotkeyMode=command+space\n"
                          "bubblePositionMode=pointer\nonboardingCompleted=true\nflowModeEnabled=true\n"
                          "preferredAudioInputUID=usb-42\nshowInDock=true\n")
            << SidebarTab::settings << OutputLanguage::cantonese << HotkeyMode::commandSpace
            << BubblePositionMode::pointer << true << true << QVariant(u"usb-42"_s) << true;
        QTest::newRow("help tab, mandarin, option+space")
            << QByteArray("selectedSidebarTab=help\noutputLanguage=mandarin\nhotkeyMode=option+space\n")
            << SidebarTab::help << OutputLanguage::mandarin << HotkeyMode::optionSpace
            << BubblePositionMode::bottom << false << false << QVariant() << true;
        QTest::newRow("english, control+space, explicit bottom")
            << QByteArray("outputLanguage=english\nhotkeyMode=control+space\nbubblePositionMode=bottom\n")
            << SidebarTab::dashboard << OutputLanguage::english << HotkeyMode::controlSpace
            << BubblePositionMode::bottom << false << false << QVariant() << true;
        // Each unreadable value falls back to its own default independently. This row matches the
        // empty-store row field for field.
        QTest::newRow("unknown raw values fall back")
            << QByteArray("selectedSidebarTab=profile\noutputLanguage=klingon\nhotkeyMode=shift+space\n"
                          "bubblePositionMode=top\n")
            << SidebarTab::dashboard << OutputLanguage::automatic << HotkeyMode::fn
            << BubblePositionMode::bottom << false << false << QVariant() << true;
        QTest::newRow("raw values are case-sensitive")
            << QByteArray("selectedSidebarTab=Help\noutputLanguage=English\nhotkeyMode=OPTION+SPACE\n"
                          "bubblePositionMode=Pointer\n")
            << SidebarTab::dashboard << OutputLanguage::automatic << HotkeyMode::fn
            << BubblePositionMode::bottom << false << false << QVariant() << true;
        QTest::newRow("empty raw values fall back")
            << QByteArray("selectedSidebarTab=\noutputLanguage=\nhotkeyMode=\nbubblePositionMode=\n")
            << SidebarTab::dashboard << OutputLanguage::automatic << HotkeyMode::fn
            << BubblePositionMode::bottom << false << false << QVariant() << true;
        // The presence of the key, not its truth, decides whether the default applies.
        QTest::newRow("stored false for the presence-tested keys")
            << QByteArray("showInDock=false\nflowModeEnabled=false\nonboardingCompleted=false\n")
            << SidebarTab::dashboard << OutputLanguage::automatic << HotkeyMode::fn
            << BubblePositionMode::bottom << false << false << QVariant() << false;
        // An empty identifier is a valid QVariant holding QString(), unlike the invalid QVariant
        // of the rows without the key.
        QTest::newRow("empty device identifier is kept, not absent")
            << QByteArray("preferredAudioInputUID=\n") << SidebarTab::dashboard << OutputLanguage::automatic
            << HotkeyMode::fn << BubblePositionMode::bottom << false << false << QVariant(QString()) << true;
    }

    void loadsEachSetting() {
        QFETCH(QByteArray, stored);
        SettingsStore store(stored);
        AppState state(store.settings());

        QTEST(state.selectedSidebarTab(), "tab");
        QTEST(state.outputLanguage(), "language");
        // The session language is checked against the same column as the output language, because
        // it starts from the loaded value.
        QTEST(state.sessionOutputLanguage(), "language");
        QTEST(state.hotkeyMode(), "hotkey");
        QTEST(state.bubblePositionMode(), "bubble");
        QTEST(state.onboardingCompleted(), "onboarding");
        QTEST(state.flowModeEnabled(), "flowMode");
        QTEST(asVariant(state.preferredAudioInputUID()), "preferredInput");
        QTEST(state.showInDock(), "showInDock");
    }

    // Runtime values start at fixed defaults whatever the store holds. Only the persisted keys are
    // loaded.
    void sessionValuesStartEmpty() {
        SettingsStore store("outputLanguage=english\nhotkeyMode=fn\n");
        AppState state(store.settings());
        QCOMPARE(state.currentMode(), VoiceMode::idle);
        QCOMPARE(state.interactionType(), InteractionType::dictation);
        QCOMPARE(state.realtimeTranscript(), QString());
        QCOMPARE(state.selectedText(), QString());
        QCOMPARE(state.errorMessage(), std::nullopt);
        QCOMPARE(state.infoMessage(), std::nullopt);
        QCOMPARE(state.infoSuggestions(), QStringList());
        QCOMPARE(state.audioLevel(), 0.0f);
        QCOMPARE(state.hasMicPermission(), false);
        QCOMPARE(state.hasAccessibilityPermission(), false);
        QCOMPARE(state.isUpdatingFlowModeProgrammatically(), false);
        QCOMPARE(state.hotkeyRegistrationState(), HotkeyRegistrationState::unknown);
        QCOMPARE(state.registeredHotkeyMode(), std::nullopt);
        QCOMPARE(state.hotkeyRegistrationError(), std::nullopt);
        QCOMPARE(state.lastDetectedHotkeyMode(), std::nullopt);
        QVERIFY(!state.lastDetectedHotkeyAt().has_value());
        QCOMPARE(state.activeAudioInputName(), std::nullopt);
    }

    void creationRunsNoChangeRule() {
        SettingsStore store("showInDock=false\noutputLanguage=klingon\n");
        FakeApplicationPresence presence;
        AppState state(store.settings(), &presence);
        // Construction does not touch the presence even though showInDock is stored as false. Dock
        // visibility is applied only by applyDockVisibility or setShowInDock.
        QVERIFY(presence.log.isEmpty());
        // Nothing is written back: the unknown value stays as it was and no key is added.
        QCOMPARE(store.settings().value(AppState::outputLanguageKey).toString(), u"klingon"_s);
        // Exactly the two keys from the stored text remain.
        QCOMPARE(store.settings().allKeys().size(), 2);
        QVERIFY(!store.settings().contains(AppState::flowModeUserConfiguredKey));
    }

    void secondStateOnTheSameStoreReadsWhatTheFirstWrote() {
        SettingsStore store;
        {
            // The first state is destroyed at the end of this block, so the second one can only
            // see what reached the shared settings object.
            AppState first(store.settings());
            first.setSelectedSidebarTab(SidebarTab::help);
            first.setOutputLanguage(OutputLanguage::english);
            // Set to cantonese here, yet the second state starts with english, showing that this
            // value is not written.
            first.setSessionOutputLanguage(OutputLanguage::cantonese);
            first.setHotkeyMode(HotkeyMode::controlSpace);
            first.setBubblePositionMode(BubblePositionMode::pointer);
            first.setOnboardingCompleted(true);
            first.setFlowModeEnabled(false);
            first.setPreferredAudioInputUID(u"alsa_input.usb-Blue_Yeti"_s);
            first.setShowInDock(false);
        }
        // Flushes the pending writes before a new state reads the same settings object.
        store.settings().sync();
        AppState second(store.settings());
        QCOMPARE(second.selectedSidebarTab(), SidebarTab::help);
        QCOMPARE(second.outputLanguage(), OutputLanguage::english);
        // The session language is never persisted: it starts from the loaded output language.
        QCOMPARE(second.sessionOutputLanguage(), OutputLanguage::english);
        QCOMPARE(second.hotkeyMode(), HotkeyMode::controlSpace);
        QCOMPARE(second.bubblePositionMode(), BubblePositionMode::pointer);
        QCOMPARE(second.onboardingCompleted(), true);
        QCOMPARE(second.flowModeEnabled(), false);
        QCOMPARE(second.preferredAudioInputUID(), u"alsa_input.usb-Blue_Yeti"_s);
        QCOMPARE(second.showInDock(), false);
    }

    void settingsSurviveARestartOnDisk() {
        SettingsStore store;
        {
            AppState first(store.settings());
            first.setHotkeyMode(HotkeyMode::optionSpace);
            first.setShowInDock(false);
            first.setFlowModeEnabled(false);
            first.setPreferredAudioInputUID(u"usb-7"_s);
            store.settings().sync();
        }
        // A fresh process reads the file, where bools and strings come back as text.
        QFile file(store.path());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray onDisk = file.readAll();
        // Drops everything up to and including the first newline of the saved file. The remaining
        // lines become a new store, so the values are read back from their on-disk text.
        SettingsStore reopened(onDisk.mid(onDisk.indexOf('\n') + 1));
        AppState second(reopened.settings());
        QCOMPARE(second.hotkeyMode(), HotkeyMode::optionSpace);
        QCOMPARE(second.showInDock(), false);
        QCOMPARE(second.flowModeEnabled(), false);
        QCOMPARE(second.preferredAudioInputUID(), u"usb-7"_s);
    }
};
PELIO_TEST(AppStateLoadingTests)

// What each assignment writes to the store, and what it notifies.
class AppStatePersistenceTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Each row makes a single setter call on an empty store. It gives the only key that may then
    // exist and the exact value and type written. The "unchanged" rows show that a setter writes
    // even when the value equals the default, so setSelectedSidebarTab(dashboard) still stores
    // "dashboard".
    void writesItsKeyWithItsKind_data() {
        QTest::addColumn<Assignment>("assign");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("expected");

        QTest::newRow("selectedSidebarTab")
            << Assignment([](AppState& s) { s.setSelectedSidebarTab(SidebarTab::help); })
            << u"selectedSidebarTab"_s << QVariant(u"help"_s);
        QTest::newRow("selectedSidebarTab, unchanged")
            << Assignment([](AppState& s) { s.setSelectedSidebarTab(SidebarTab::dashboard); })
            << u"selectedSidebarTab"_s << QVariant(u"dashboard"_s);
        QTest::newRow("hotkeyMode") << Assignment([](AppState& s) {
            s.setHotkeyMode(HotkeyMode::controlSpace);
        }) << u"hotkeyMode"_s << QVariant(u"control+space"_s);
        QTest::newRow("hotkeyMode, unchanged")
            << Assignment([](AppState& s) { s.setHotkeyMode(HotkeyMode::fn); }) << u"hotkeyMode"_s
            << QVariant(u"fn"_s);
        QTest::newRow("outputLanguage auto")
            << Assignment([](AppState& s) { s.setOutputLanguage(OutputLanguage::automatic); })
            << u"outputLanguage"_s << QVariant(u"auto"_s);
        QTest::newRow("outputLanguage cantonese")
            << Assignment([](AppState& s) { s.setOutputLanguage(OutputLanguage::cantonese); })
            << u"outputLanguage"_s << QVariant(u"cantonese"_s);
        QTest::newRow("bubblePositionMode")
            << Assignment([](AppState& s) { s.setBubblePositionMode(BubblePositionMode::pointer); })
            << u"bubblePositionMode"_s << QVariant(u"pointer"_s);
        QTest::newRow("onboardingCompleted")
            << Assignment([](AppState& s) { s.setOnboardingCompleted(true); }) << u"onboardingCompleted"_s
            << QVariant(true);
        QTest::newRow("showInDock") << Assignment([](AppState& s) { s.setShowInDock(false); })
                                    << u"showInDock"_s << QVariant(false);
        QTest::newRow("showInDock, unchanged")
            << Assignment([](AppState& s) { s.setShowInDock(true); }) << u"showInDock"_s << QVariant(true);
        QTest::newRow("preferredAudioInputUID")
            << Assignment([](AppState& s) { s.setPreferredAudioInputUID(u"usb-1"_s); })
            << u"preferredAudioInputUID"_s << QVariant(u"usb-1"_s);
    }

    void writesItsKeyWithItsKind() {
        QFETCH(Assignment, assign);
        QFETCH(QString, key);
        QFETCH(QVariant, expected);
        SettingsStore store;
        AppState state(store.settings());
        assign(state);
        // Exactly one key must appear. setFlowModeEnabled is absent from this table because it
        // also writes flowModeUserConfigured, as the flow-mode tests show.
        QCOMPARE(store.settings().allKeys(), QStringList{key});
        // Enums are stored as their raw text and flags as real bools. For example, showInDock
        // false must be the bool false, not the string "false".
        QCOMPARE(storedKind(store.settings(), key), QString::fromLatin1(expected.metaType().name()));
        QCOMPARE(store.settings().value(key), expected);
    }

    // None of these runtime values, nor the two hotkey recorders, write any key.
    void sessionValuesAreNeverWritten() {
        SettingsStore store;
        AppState state(store.settings());
        state.setSessionOutputLanguage(OutputLanguage::english);
        state.setCurrentMode(VoiceMode::listening);
        state.setInteractionType(InteractionType::command);
        state.setRealtimeTranscript(u"hello"_s);
        state.setSelectedText(u"selection"_s);
        state.setErrorMessage(u"failed"_s);
        state.setInfoMessage(u"info"_s);
        state.setInfoSuggestions({u"Make it shorter"_s});
        state.setAudioLevel(0.5f);
        state.setHasMicPermission(true);
        state.setHasAccessibilityPermission(true);
        state.setActiveAudioInputName(u"Built-in"_s);
        state.recordHotkeyRegistration(HotkeyMode::fn, true, std::nullopt);
        state.recordHotkeyDetection(HotkeyMode::fn, QDateTime::currentDateTimeUtc());
        QCOMPARE(store.settings().allKeys(), QStringList());
    }

    void removingThePreferredInputRemovesTheKey() {
        SettingsStore store("preferredAudioInputUID=usb-1\n");
        {
            AppState state(store.settings());
            QCOMPARE(state.preferredAudioInputUID(), u"usb-1"_s);
            // Passing no value removes the key rather than storing an empty entry, so the next
            // state loads it as absent.
            state.setPreferredAudioInputUID(std::nullopt);
            QVERIFY(!store.settings().contains(AppState::preferredAudioInputUIDKey));
            // Removing an absent value is harmless and still leaves no key.
            state.setPreferredAudioInputUID(std::nullopt);
            QVERIFY(!store.settings().contains(AppState::preferredAudioInputUIDKey));
        }
        AppState next(store.settings());
        QCOMPARE(next.preferredAudioInputUID(), std::nullopt);
    }

    void anEmptyPreferredInputIsStoredNotRemoved() {
        SettingsStore store;
        AppState state(store.settings());
        // Unlike std::nullopt, an empty string is kept as a key and loads back as an empty
        // identifier.
        state.setPreferredAudioInputUID(QString());
        QVERIFY(store.settings().contains(AppState::preferredAudioInputUIDKey));
        AppState next(store.settings());
        QCOMPARE(next.preferredAudioInputUID(), QString());
    }
};
PELIO_TEST(AppStatePersistenceTests)

// Every observable property notifies on every assignment, also of the value it already holds.
class AppStateNotificationTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Every setter is given its own current value, so any equality check inside a setter would
    // suppress the signal and fail the row. The signal is given in SIGNAL() string form for
    // QSignalSpy.
    void equalAssignmentNotifies_data() {
        QTest::addColumn<Assignment>("assign");
        QTest::addColumn<QByteArray>("signal");

        auto row = [](const char* name, Assignment assign, const char* signal) {
            QTest::newRow(name) << std::move(assign) << QByteArray(signal);
        };
        row(
            "selectedSidebarTab", [](AppState& s) { s.setSelectedSidebarTab(s.selectedSidebarTab()); },
            SIGNAL(selectedSidebarTabChanged()));
        row(
            "currentMode", [](AppState& s) { s.setCurrentMode(s.currentMode()); },
            SIGNAL(currentModeChanged()));
        row(
            "interactionType", [](AppState& s) { s.setInteractionType(s.interactionType()); },
            SIGNAL(interactionTypeChanged()));
        row(
            "realtimeTranscript", [](AppState& s) { s.setRealtimeTranscript(s.realtimeTranscript()); },
            SIGNAL(realtimeTranscriptChanged()));
        row(
            "selectedText", [](AppState& s) { s.setSelectedText(s.selectedText()); },
            SIGNAL(selectedTextChanged()));
        row(
            "errorMessage", [](AppState& s) { s.setErrorMessage(s.errorMessage()); },
            SIGNAL(errorMessageChanged()));
        row(
            "infoMessage", [](AppState& s) { s.setInfoMessage(s.infoMessage()); },
            SIGNAL(infoMessageChanged()));
        row(
            "infoSuggestions", [](AppState& s) { s.setInfoSuggestions(s.infoSuggestions()); },
            SIGNAL(infoSuggestionsChanged()));
        row(
            "audioLevel", [](AppState& s) { s.setAudioLevel(s.audioLevel()); }, SIGNAL(audioLevelChanged()));
        row(
            "hasMicPermission", [](AppState& s) { s.setHasMicPermission(s.hasMicPermission()); },
            SIGNAL(hasMicPermissionChanged()));
        row(
            "hasAccessibilityPermission",
            [](AppState& s) { s.setHasAccessibilityPermission(s.hasAccessibilityPermission()); },
            SIGNAL(hasAccessibilityPermissionChanged()));
        row(
            "hotkeyMode", [](AppState& s) { s.setHotkeyMode(s.hotkeyMode()); }, SIGNAL(hotkeyModeChanged()));
        row(
            "hotkeyRegistrationState",
            [](AppState& s) { s.setHotkeyRegistrationState(s.hotkeyRegistrationState()); },
            SIGNAL(hotkeyRegistrationStateChanged()));
        row(
            "registeredHotkeyMode", [](AppState& s) { s.setRegisteredHotkeyMode(s.registeredHotkeyMode()); },
            SIGNAL(registeredHotkeyModeChanged()));
        row(
            "hotkeyRegistrationError",
            [](AppState& s) { s.setHotkeyRegistrationError(s.hotkeyRegistrationError()); },
            SIGNAL(hotkeyRegistrationErrorChanged()));
        row(
            "lastDetectedHotkeyMode",
            [](AppState& s) { s.setLastDetectedHotkeyMode(s.lastDetectedHotkeyMode()); },
            SIGNAL(lastDetectedHotkeyModeChanged()));
        row(
            "lastDetectedHotkeyAt", [](AppState& s) { s.setLastDetectedHotkeyAt(s.lastDetectedHotkeyAt()); },
            SIGNAL(lastDetectedHotkeyAtChanged()));
        row(
            "showInDock", [](AppState& s) { s.setShowInDock(s.showInDock()); }, SIGNAL(showInDockChanged()));
        row(
            "flowModeEnabled", [](AppState& s) { s.setFlowModeEnabled(s.flowModeEnabled()); },
            SIGNAL(flowModeEnabledChanged()));
        row(
            "outputLanguage", [](AppState& s) { s.setOutputLanguage(s.outputLanguage()); },
            SIGNAL(outputLanguageChanged()));
        row(
            "bubblePositionMode", [](AppState& s) { s.setBubblePositionMode(s.bubblePositionMode()); },
            SIGNAL(bubblePositionModeChanged()));
        row(
            "sessionOutputLanguage",
            [](AppState& s) { s.setSessionOutputLanguage(s.sessionOutputLanguage()); },
            SIGNAL(sessionOutputLanguageChanged()));
        row(
            "preferredAudioInputUID",
            [](AppState& s) { s.setPreferredAudioInputUID(s.preferredAudioInputUID()); },
            SIGNAL(preferredAudioInputUIDChanged()));
        row(
            "activeAudioInputName", [](AppState& s) { s.setActiveAudioInputName(s.activeAudioInputName()); },
            SIGNAL(activeAudioInputNameChanged()));
        row(
            "onboardingCompleted", [](AppState& s) { s.setOnboardingCompleted(s.onboardingCompleted()); },
            SIGNAL(onboardingCompletedChanged()));
    }

    void equalAssignmentNotifies() {
        QFETCH(Assignment, assign);
        QFETCH(QByteArray, signal);
        SettingsStore store;
        AppState state(store.settings());
        QSignalSpy spy(&state, signal.constData());
        QVERIFY(spy.isValid());
        assign(state);
        assign(state);
        // Two equal assignments must give two emissions, so no setter skips notification when the
        // value is unchanged.
        QCOMPARE(spy.count(), 2);
    }

    // Handlers run on the emitted signal and read the getter, so each setter must store the value
    // before it notifies.
    void observersReadTheAssignedValue() {
        SettingsStore store;
        AppState state(store.settings());
        std::optional<OutputLanguage> seenLanguage;
        std::optional<QString> seenInput;
        connect(&state, &AppState::outputLanguageChanged, this,
                [&] { seenLanguage = state.outputLanguage(); });
        connect(&state, &AppState::preferredAudioInputUIDChanged, this,
                [&] { seenInput = state.preferredAudioInputUID(); });
        state.setOutputLanguage(OutputLanguage::cantonese);
        state.setPreferredAudioInputUID(u"usb-3"_s);
        QCOMPARE(seenLanguage, OutputLanguage::cantonese);
        QCOMPARE(seenInput, u"usb-3"_s);
    }
};
PELIO_TEST(AppStateNotificationTests)

// The hotkey mode's change rule and the two recording helpers.
class AppStateHotkeyTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A mode different from the current one, whether loaded or default, must reset the
    // registration fields. The same mode must leave them alone, and the mode itself is written
    // either way.
    void hotkeyModeChangeRule_data() {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<HotkeyMode>("assigned");
        QTest::addColumn<bool>("resets");

        QTest::newRow("same as the default") << QByteArray() << HotkeyMode::fn << false;
        QTest::newRow("same as the loaded mode")
            << QByteArray("hotkeyMode=control+space\n") << HotkeyMode::controlSpace << false;
        QTest::newRow("different from the default") << QByteArray() << HotkeyMode::commandSpace << true;
        QTest::newRow("different from the loaded mode")
            << QByteArray("hotkeyMode=control+space\n") << HotkeyMode::fn << true;
    }

    void hotkeyModeChangeRule() {
        QFETCH(QByteArray, stored);
        QFETCH(HotkeyMode, assigned);
        QFETCH(bool, resets);
        SettingsStore store(stored);
        AppState state(store.settings());
        // Puts the registration into a non-default state (failed, with an error and a registered
        // mode) so that a reset is visible on every field.
        state.recordHotkeyRegistration(state.hotkeyMode(), false, u"grab failed"_s);
        state.setRegisteredHotkeyMode(state.hotkeyMode());

        SignalOrder order(state, {{u"hotkeyMode"_s, &AppState::hotkeyModeChanged},
                                  {u"state"_s, &AppState::hotkeyRegistrationStateChanged},
                                  {u"registeredMode"_s, &AppState::registeredHotkeyModeChanged},
                                  {u"error"_s, &AppState::hotkeyRegistrationErrorChanged}});
        // Kept to show that the no-reset case leaves the registered mode exactly as it was.
        const std::optional<HotkeyMode> registeredBefore = state.registeredHotkeyMode();
        state.setHotkeyMode(assigned);

        QCOMPARE(state.hotkeyMode(), assigned);
        QCOMPARE(store.settings().value(AppState::hotkeyModeKey).toString(), rawValue(assigned));
        if (resets) {
            // On a reset the mode signal comes first, then state, registered mode and error.
            // Observers of the later signals therefore already see the new mode.
            QCOMPARE(order.names,
                     (QStringList{u"hotkeyMode"_s, u"state"_s, u"registeredMode"_s, u"error"_s}));
            QCOMPARE(state.hotkeyRegistrationState(), HotkeyRegistrationState::registering);
            QCOMPARE(state.registeredHotkeyMode(), std::nullopt);
            QCOMPARE(state.hotkeyRegistrationError(), std::nullopt);
        } else {
            QCOMPARE(order.names, QStringList{u"hotkeyMode"_s});
            QCOMPARE(state.hotkeyRegistrationState(), HotkeyRegistrationState::failed);
            QCOMPARE(state.registeredHotkeyMode(), registeredBefore);
            QCOMPARE(state.hotkeyRegistrationError(), u"grab failed"_s);
        }
    }

    void recordHotkeyRegistration_data() {
        QTest::addColumn<HotkeyMode>("mode");
        QTest::addColumn<bool>("succeeded");
        QTest::addColumn<QVariant>("error");
        QTest::addColumn<QVariant>("registeredMode");
        QTest::addColumn<HotkeyRegistrationState>("state");

        // A successful registration records the mode. A failure leaves no registered mode, and any
        // error given is stored even on success.
        QTest::newRow("success") << HotkeyMode::optionSpace << true << QVariant()
                                 << QVariant::fromValue(HotkeyMode::optionSpace)
                                 << HotkeyRegistrationState::registered;
        QTest::newRow("failure") << HotkeyMode::optionSpace << false << QVariant() << QVariant()
                                 << HotkeyRegistrationState::failed;
        QTest::newRow("failure with an error")
            << HotkeyMode::commandSpace << false << QVariant(u"Key already grabbed"_s) << QVariant()
            << HotkeyRegistrationState::failed;
        QTest::newRow("success keeps the error given")
            << HotkeyMode::fn << true << QVariant(u"late warning"_s) << QVariant::fromValue(HotkeyMode::fn)
            << HotkeyRegistrationState::registered;
    }

    void recordHotkeyRegistration() {
        QFETCH(HotkeyMode, mode);
        QFETCH(bool, succeeded);
        QFETCH(QVariant, error);
        QFETCH(QVariant, registeredMode);
        QFETCH(HotkeyRegistrationState, state);
        SettingsStore store;
        AppState appState(store.settings());
        // Start from the opposite outcome so that every field has to change.
        appState.recordHotkeyRegistration(HotkeyMode::controlSpace, !succeeded,
                                          error.isValid() ? std::nullopt : std::optional(u"stale"_s));

        SignalOrder order(appState, {{u"registeredMode"_s, &AppState::registeredHotkeyModeChanged},
                                     {u"state"_s, &AppState::hotkeyRegistrationStateChanged},
                                     {u"error"_s, &AppState::hotkeyRegistrationErrorChanged}});
        appState.recordHotkeyRegistration(mode, succeeded,
                                          error.isValid() ? std::optional(error.toString()) : std::nullopt);

        // The recorder notifies in the order registered mode, state, error, which differs from the
        // order of the reset in setHotkeyMode.
        QCOMPARE(order.names, (QStringList{u"registeredMode"_s, u"state"_s, u"error"_s}));
        QCOMPARE(appState.registeredHotkeyMode().has_value(), registeredMode.isValid());
        if (registeredMode.isValid())
            QCOMPARE(*appState.registeredHotkeyMode(), registeredMode.value<HotkeyMode>());
        QCOMPARE(appState.hotkeyRegistrationState(), state);
        QCOMPARE(asVariant(appState.hotkeyRegistrationError()), error);
        // Registration results are runtime values and leave the store empty.
        QCOMPARE(store.settings().allKeys(), QStringList());
    }

    void recordHotkeyDetectionSetsModeThenTime() {
        SettingsStore store;
        AppState state(store.settings());
        // An arbitrary fixed UTC instant with milliseconds, used to check the stored time exactly.
        const QDateTime at = QDateTime::fromMSecsSinceEpoch(1'700'000'000'123, Qt::UTC);
        QStringList order;
        std::optional<HotkeyMode> modeWhenTimeChanged;
        connect(&state, &AppState::lastDetectedHotkeyModeChanged, this, [&] { order << u"mode"_s; });
        // The time handler reads the mode to prove that the mode is already stored when the time
        // signal fires.
        connect(&state, &AppState::lastDetectedHotkeyAtChanged, this, [&] {
            order << u"at"_s;
            modeWhenTimeChanged = state.lastDetectedHotkeyMode();
        });
        state.recordHotkeyDetection(HotkeyMode::controlSpace, at);
        QCOMPARE(order, (QStringList{u"mode"_s, u"at"_s}));
        QCOMPARE(modeWhenTimeChanged, HotkeyMode::controlSpace);
        QCOMPARE(state.lastDetectedHotkeyMode(), HotkeyMode::controlSpace);
        QCOMPARE(state.lastDetectedHotkeyAt(), at);

        // A later press of the same key updates the time again.
        const QDateTime later = at.addMSecs(250);
        state.recordHotkeyDetection(HotkeyMode::controlSpace, later);
        QCOMPARE(state.lastDetectedHotkeyAt(), later);
        // A repeated detection of the same mode emits both signals again, bringing the total to
        // four.
        QCOMPARE(order.size(), 4);
    }
};
PELIO_TEST(AppStateHotkeyTests)

// Flow Mode's user choice versus its start-up default.
class AppStateFlowModeTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void userAssignmentMarksTheChoice_data() {
        QTest::addColumn<bool>("value");
        QTest::newRow("switched off") << false;
        QTest::newRow("switched on") << true;
    }

    // A direct assignment stores the value and also marks flowModeUserConfigured true, for both on
    // and off.
    void userAssignmentMarksTheChoice() {
        QFETCH(bool, value);
        SettingsStore store;
        AppState state(store.settings());
        state.setFlowModeEnabled(value);
        QCOMPARE(state.flowModeEnabled(), value);
        QCOMPARE(store.settings().value(AppState::flowModeEnabledKey), QVariant(value));
        QCOMPARE(store.settings().value(AppState::flowModeUserConfiguredKey), QVariant(true));
    }

    void applyFlowModeDefault_data() {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<int>("notifications");
        QTest::addColumn<QVariant>("userConfigured");

        // The default turns flow mode on and records flowModeUserConfigured as false whenever the
        // user has not chosen. A stored user choice blocks it. When flow mode is already on,
        // nothing is written.
        QTest::newRow("first launch turns it on") << QByteArray() << true << 1 << QVariant(false);
        QTest::newRow("default applied before, still not the user's")
            << QByteArray("flowModeEnabled=false\nflowModeUserConfigured=false\n") << true << 1
            << QVariant(false);
        // The expected flag is the string "true", as read from the stored text. This shows the
        // default left the key untouched.
        QTest::newRow("user switched it off")
            << QByteArray("flowModeEnabled=false\nflowModeUserConfigured=true\n") << false << 0
            << QVariant(u"true"_s);
        QTest::newRow("already on, nothing written")
            << QByteArray("flowModeEnabled=true\n") << true << 0 << QVariant();
    }

    void applyFlowModeDefault() {
        QFETCH(QByteArray, stored);
        QFETCH(bool, enabled);
        QFETCH(int, notifications);
        QFETCH(QVariant, userConfigured);
        SettingsStore store(stored);
        AppState state(store.settings());
        QList<bool> programmaticDuringNotification;
        connect(&state, &AppState::flowModeEnabledChanged, this,
                [&] { programmaticDuringNotification << state.isUpdatingFlowModeProgrammatically(); });

        state.applyFlowModeDefault();

        QCOMPARE(state.flowModeEnabled(), enabled);
        // Builds a list of `notifications` copies of true. For example, 1 gives {true} and 0 gives
        // an empty list, so each emission must happen while the programmatic flag is set.
        QCOMPARE(programmaticDuringNotification, QList<bool>(notifications, true));
        // The programmatic flag is set only while the default is being applied and must be clear
        // again afterwards.
        QCOMPARE(state.isUpdatingFlowModeProgrammatically(), false);
        QCOMPARE(store.settings().value(AppState::flowModeUserConfiguredKey), userConfigured);
        // flowModeEnabled is checked only when the default actually switched it on.
        if (notifications > 0)
            QCOMPARE(store.settings().value(AppState::flowModeEnabledKey), QVariant(true));
    }

    void defaultStaysUntilTheUserSwitchesOff() {
        SettingsStore store;
        {
            // On first launch the stored flag is absent, so the loaded value is off until the
            // default is applied.
            AppState firstLaunch(store.settings());
            QCOMPARE(firstLaunch.flowModeEnabled(), false);
            firstLaunch.applyFlowModeDefault();
            QCOMPARE(firstLaunch.flowModeEnabled(), true);
        }
        {
            AppState secondLaunch(store.settings());
            QCOMPARE(secondLaunch.flowModeEnabled(), true);
            secondLaunch.applyFlowModeDefault();
            // The user switches it off by hand; the flag set by the default does not mask the choice.
            secondLaunch.setFlowModeEnabled(false);
            QCOMPARE(store.settings().value(AppState::flowModeUserConfiguredKey), QVariant(true));
        }
        // Flushes the user's choice before the third launch reads it.
        store.settings().sync();
        AppState thirdLaunch(store.settings());
        // The stored user choice now makes the default do nothing, so flow mode stays off.
        thirdLaunch.applyFlowModeDefault();
        QCOMPARE(thirdLaunch.flowModeEnabled(), false);
    }
};
PELIO_TEST(AppStateFlowModeTests)

// showInDock shows or hides the application's taskbar presence through the platform.
class AppStateDockTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void showInDockAppliesThePolicy_data() {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<bool>("value");
        QTest::addColumn<QStringList>("calls");

        // Hiding makes one accessory call. Showing makes a regular call followed by activate. The
        // policy is applied again even when the value does not change.
        QTest::newRow("hide") << QByteArray() << false << QStringList{u"accessory"_s};
        QTest::newRow("show") << QByteArray("showInDock=false\n") << true
                              << QStringList{u"regular"_s, u"activate"_s};
        QTest::newRow("show again, unchanged")
            << QByteArray() << true << QStringList{u"regular"_s, u"activate"_s};
        QTest::newRow("hide again, unchanged")
            << QByteArray("showInDock=false\n") << false << QStringList{u"accessory"_s};
    }

    void showInDockAppliesThePolicy() {
        QFETCH(QByteArray, stored);
        QFETCH(bool, value);
        QFETCH(QStringList, calls);
        SettingsStore store(stored);
        FakeApplicationPresence presence;
        AppState state(store.settings(), &presence);
        state.setShowInDock(value);
        QCOMPARE(presence.log, calls);
        // The fake's final policy must follow the assigned value, not the loaded one.
        QCOMPARE(presence.activationPolicy(),
                 value ? platform::ActivationPolicy::regular : platform::ActivationPolicy::accessory);
        QCOMPARE(store.settings().value(AppState::showInDockKey), QVariant(value));
    }

    void applyDockVisibilityFollowsTheLoadedSetting() {
        SettingsStore store("showInDock=false\n");
        FakeApplicationPresence presence;
        AppState state(store.settings(), &presence);
        // Applies the loaded false without any assignment, giving the single accessory call.
        state.applyDockVisibility();
        QCOMPARE(presence.log, QStringList{u"accessory"_s});
    }

    void withoutAPresenceOnlyThePreferenceIsKept() {
        SettingsStore store;
        // Without a presence, setShowInDock and applyDockVisibility still run and only the stored
        // preference changes.
        AppState state(store.settings());
        state.setShowInDock(false);
        state.applyDockVisibility();
        QCOMPARE(state.showInDock(), false);
        QCOMPARE(store.settings().value(AppState::showInDockKey), QVariant(false));
    }
};
PELIO_TEST(AppStateDockTests)

#include "tst_AppState.moc"
