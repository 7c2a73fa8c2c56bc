/*
 * Tests the tray's status menu: first the model that turns session mode, stored preference and
 * device list into the status line, the microphone title and submenu rows, then the QMenu built
 * from that model. MenuFixture wires settings, state, a fake device discovery, the device
 * catalogue and the model in the order the program uses. rows() flattens submenu entries to text
 * for comparison. On the test desktop, a StatusNotifierHost registered before any tray icon exists
 * lets the panel test read the menu and icon over the session bus with gdbus.
 */
#include "PlatformFakes.h"
#include "SettingsStore.h"
#include "StatusNotifierHost.h"
#include "TestDesktop.h"
#include "TestRegistry.h"

#include "app/AppState.h"
#include "app/Localization.h"
#include "audio/AudioInputManager.h"
#include "shell/StatusMenuModel.h"
#include "shell/TrayStatusMenu.h"

#include <QAction>
#include <QMenu>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QTest>

using namespace pelio;
using namespace pelio::test;
using namespace Qt::StringLiterals;

namespace {

using Kind = InputMenuEntry::Kind;

// Builds a device with only a uid and a display name set; the other fields keep the values shown
// here.
platform::CaptureDeviceInfo microphone(const QString& uid, const QString& name) { return {uid, name, {}, {}, false}; }

// The state, the catalogue over a fake audio server and the model, as the program wires them.
struct MenuFixture {
    // Members are built in declaration order: the state reads its settings from `store`, so the
    // store must come first.
    SettingsStore store;
    AppState state{store.settings()};
    FakeDeviceDiscovery discovery;
    // Held by pointer so they can be built in the constructor after `discovery` has its devices.
    // The model is destroyed before the catalogue it refers to.
    std::unique_ptr<AudioInputManager> catalogue;
    std::unique_ptr<StatusMenuModel> model;

    // The default device is chosen by matching its uid; if no device has that uid, no default is
    // set. The preference goes into the state before the catalogue and model exist, so both start
    // out seeing it.
    explicit MenuFixture(QList<platform::CaptureDeviceInfo> devices, std::optional<QString> defaultUID = {},
                         std::optional<QString> preferred = {}) {
        discovery.devices = std::move(devices);
        if (defaultUID)
            for (const auto& device : discovery.devices)
                if (device.uid == *defaultUID)
                    discovery.defaultDevice = device;
        state.setPreferredAudioInputUID(std::move(preferred));
        catalogue = std::make_unique<AudioInputManager>(discovery);
        model = std::make_unique<StatusMenuModel>(state, *catalogue);
    }
    // The audio server reports a change.
    void serverChanged() {
        discovery.changed();
        // Lets handlers queued by the change run before the test looks at state or rows.
        QCoreApplication::processEvents();
    }
    // Reads the raw stored value; an absent key gives an empty string.
    QString storedPreference() { return store.settings().value(AppState::preferredAudioInputUIDKey).toString(); }
};

// For example, a checked "Desk" becomes "[x] Desk", a separator becomes "---", and a disabled
// empty-list entry becomes "(none) No microphones available [disabled]".
QStringList rows(const QList<InputMenuEntry>& entries) {
    QStringList out;
    for (const auto& entry : entries) {
        switch (entry.kind) {
        case Kind::separator:
            out << u"---"_s;
            break;
        case Kind::noDevices:
            out << u"(none) "_s + entry.title + (entry.enabled ? u""_s : u" [disabled]"_s);
            break;
        default:
            out << (entry.checked ? u"[x] "_s : u"[ ] "_s) + entry.title;
        }
    }
    return out;
}

} // namespace

// What the status menu shows: the status line, the microphone item and its submenu.
class StatusMenuModelTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Idle is expected as the literal "Ready" and the other modes as their localized keys. Info
    // mode has no status line and must give an empty string.
    void statusLineFollowsTheSession_data() {
        QTest::addColumn<VoiceMode>("mode");
        QTest::addColumn<QString>("line");
        QTest::newRow("idle") << VoiceMode::idle << u"Ready"_s;
        QTest::newRow("connecting") << VoiceMode::connecting << localized(u"status.connecting"_s);
        QTest::newRow("listening") << VoiceMode::listening << localized(u"status.listening"_s);
        QTest::newRow("processing") << VoiceMode::processing << localized(u"status.processing"_s);
        QTest::newRow("info has no status line") << VoiceMode::info << QString();
        QTest::newRow("error") << VoiceMode::error << localized(u"status.error"_s);
    }
    void statusLineFollowsTheSession() {
        QFETCH(VoiceMode, mode);
        QFETCH(QString, line);
        MenuFixture menu({microphone(u"a"_s, u"Desk"_s)});
        menu.state.setCurrentMode(mode);
        QCOMPARE(menu.model->statusLine(), line);
    }

    void submenuRows_data() {
        QTest::addColumn<QList<platform::CaptureDeviceInfo>>("devices");
        QTest::addColumn<QString>("defaultUID");
        QTest::addColumn<QString>("preferred");
        QTest::addColumn<QStringList>("expected");
        const QList<platform::CaptureDeviceInfo> two{microphone(u"usb"_s, u"USB Mic"_s),
                                                     microphone(u"desk"_s, u"Desk"_s)};
        // An empty device list still offers "Follow System Default", checked, with no separator
        // after it and a single disabled placeholder row.
        QTest::newRow("no devices: no separator, one disabled row")
            << QList<platform::CaptureDeviceInfo>{} << QString() << QString()
            << QStringList{u"[x] Follow System Default"_s, u"(none) No microphones available [disabled]"_s};
        // Devices are given as usb then desk. The default's name is added in parentheses, and the
        // default device is expected first.
        QTest::newRow("follow the default, its name in parentheses, default listed first")
            << two << u"usb"_s << QString()
            << QStringList{u"[x] Follow System Default (USB Mic)"_s, u"---"_s, u"[ ] USB Mic"_s, u"[ ] Desk"_s};
        QTest::newRow("a chosen device is checked")
            << two << u"usb"_s << u"desk"_s
            << QStringList{u"[ ] Follow System Default (USB Mic)"_s, u"---"_s, u"[ ] USB Mic"_s, u"[x] Desk"_s};
        // No default is set here and the preferred uid matches no device, so Follow System Default
        // is checked. The rows then come as Desk before USB Mic, not in the given order.
        QTest::newRow("a preference for a device not listed falls back to the default")
            << two << QString() << u"gone"_s
            << QStringList{u"[x] Follow System Default"_s, u"---"_s, u"[ ] Desk"_s, u"[ ] USB Mic"_s};
    }
    void submenuRows() {
        QFETCH(QList<platform::CaptureDeviceInfo>, devices);
        QFETCH(QString, defaultUID);
        QFETCH(QString, preferred);
        QFETCH(QStringList, expected);
        // Empty columns stand for "no default" and "no preference".
        MenuFixture menu(devices, defaultUID.isEmpty() ? std::nullopt : std::optional(defaultUID),
                         preferred.isEmpty() ? std::nullopt : std::optional(preferred));
        QCOMPARE(rows(menu.model->inputEntries()), expected);
    }

    void unpluggingTheChosenDeviceForgetsTheChoice() {
        MenuFixture menu({microphone(u"usb"_s, u"USB Mic"_s), microphone(u"desk"_s, u"Desk"_s)}, u"desk"_s);
        menu.model->selectSpecificInput(u"usb"_s);
        QCOMPARE(menu.storedPreference(), u"usb"_s);
        QCOMPARE(menu.model->inputTitle(), u"Microphone: USB Mic"_s);

        // Removes "usb", the device just chosen. The model must then clear the preference in the
        // state and remove the key from the settings, not store an empty value.
        menu.discovery.devices.removeFirst();
        menu.serverChanged();
        QCOMPARE(menu.state.preferredAudioInputUID(), std::nullopt);
        QVERIFY2(!menu.store.settings().contains(AppState::preferredAudioInputUIDKey), "stored as absent");
        QCOMPARE(rows(menu.model->inputEntries()).first(), u"[x] Follow System Default (Desk)"_s);
        QCOMPARE(menu.model->inputTitle(), u"Microphone: Desk"_s);
    }

    // The name of the active device is used only while a session is running. Otherwise, or when
    // that name is missing, the preferred device's name is used, then the default's, then the bare
    // word "Microphone".
    void inputTitle_data() {
        QTest::addColumn<VoiceMode>("mode");
        QTest::addColumn<QString>("active");
        QTest::addColumn<QString>("preferred");
        QTest::addColumn<bool>("withDefault");
        QTest::addColumn<QString>("title");
        QTest::newRow("session on another device shows the active one")
            << VoiceMode::listening << u"Headset"_s << u"desk"_s << true << u"Microphone: Headset"_s;
        QTest::newRow("back at idle shows the preferred one")
            << VoiceMode::idle << u"Headset"_s << u"desk"_s << true << u"Microphone: Desk"_s;
        QTest::newRow("a session without an active name shows the preferred one")
            << VoiceMode::processing << QString() << u"desk"_s << true << u"Microphone: Desk"_s;
        QTest::newRow("no preference shows the default")
            << VoiceMode::idle << QString() << QString() << true << u"Microphone: USB Mic"_s;
        QTest::newRow("nothing known") << VoiceMode::idle << QString() << QString() << false << u"Microphone"_s;
    }
    void inputTitle() {
        QFETCH(VoiceMode, mode);
        QFETCH(QString, active);
        QFETCH(QString, preferred);
        QFETCH(bool, withDefault);
        QFETCH(QString, title);
        MenuFixture menu({microphone(u"usb"_s, u"USB Mic"_s), microphone(u"desk"_s, u"Desk"_s)},
                         withDefault ? std::optional(u"usb"_s) : std::nullopt,
                         preferred.isEmpty() ? std::nullopt : std::optional(preferred));
        menu.state.setCurrentMode(mode);
        menu.state.setActiveAudioInputName(active.isEmpty() ? std::nullopt : std::optional(active));
        QCOMPARE(menu.model->inputTitle(), title);
    }
};
PELIO_TEST(StatusMenuModelTests)

namespace {

// Runs `gdbus call` on the session bus without blocking this process's event loop, which must stay free
// to answer: the item being read lives here.
QString busCall(const QStringList& arguments) {
    // gdbus runs as a separate process because the item it queries lives in this process; a
    // blocking call here would leave no one to answer.
    QProcess gdbus;
    gdbus.start(u"gdbus"_s, QStringList{u"call"_s, u"--session"_s} + arguments);
    // If gdbus cannot start, an empty answer is returned, and callers treat that as a failed
    // check.
    if (!gdbus.waitForStarted())
        return {};
    QElapsedTimer waited;
    waited.start();
    // qWait keeps handling events while polling every 10 ms, for at most 10 seconds; a gdbus still
    // running after that gives whatever output it had produced.
    while (gdbus.state() != QProcess::NotRunning && waited.elapsed() < 10000)
        QTest::qWait(10);
    const QString answer = QString::fromUtf8(gdbus.readAllStandardOutput());
    // An empty answer usually means the call failed, so gdbus's error output is logged to explain
    // the failing check.
    if (answer.isEmpty())
        qWarning().noquote() << "gdbus" << arguments.join(u' ') << "said:" << gdbus.readAllStandardError();
    return answer;
}

// Picks the label strings out of gdbus's printed GVariant layout: "'label': <'Desk'>" gives
// "Desk".
QStringList labels(const QString& layout) {
    QStringList out;
    static const QRegularExpression label(u"'label': <'([^']*)'>"_s);
    for (const auto& match : label.globalMatch(layout))
        out << match.captured(1);
    return out;
}

} // namespace

// The menu as the tray shows it: items in order, titles following the model, choices reaching the state;
// and, on the test desktop, as a panel sees it: registered with the panel's watcher on the session bus, its
// menu read through com.canonical.dbusmenu, its picture changing while the microphone is live.
class TrayStatusMenuTests : public QObject {
    Q_OBJECT
    // Qt decides between the bus and the X11 tray when the first tray icon is made: the panel comes first.
    std::unique_ptr<StatusNotifierHost> host;

private Q_SLOTS:
    // Off the test desktop, no host is made, and the panel test skips itself.
    void initTestCase() {
        if (!insideTestDesktop())
            return;
        host = std::make_unique<StatusNotifierHost>();
        QVERIFY2(host->registerOnTheBus(), "could not own the tray watcher's name on the session bus");
    }
    // The four callbacks are given in order, the first counting opens and the last counting quits;
    // the two in between are left empty.
    void itemsInOrderAndChoicesReachTheState() {
        MenuFixture fixture({microphone(u"usb"_s, u"USB Mic"_s), microphone(u"desk"_s, u"Desk"_s)}, u"usb"_s);
        int quits = 0, opens = 0;
        TrayStatusMenu tray(fixture.state, *fixture.model, {[&] { ++opens; }, {}, {}, [&] { ++quits; }});
        QStringList titles;
        for (QAction* action : tray.menu()->actions())
            titles << (action->isSeparator() ? u"---"_s : action->text());
        QCOMPARE(titles, (QStringList{u"Pelio Flow"_s, u"Ready"_s, u"---"_s, u"Microphone: USB Mic"_s, u"---"_s,
                                      u"Show Pelio Flow"_s, localized(u"menu.settings"_s), u"Check for Updates…"_s,
                                      u"---"_s, localized(u"menu.quit"_s)}));
        // Index 6 is the settings item, which is present in the action list but hidden, and index
        // 7 is Check for Updates, which is disabled.
        QVERIFY2(!tray.menu()->actions().at(6)->isVisible(), "the settings item is hidden");
        QVERIFY2(!tray.menu()->actions().at(7)->isEnabled(), "no updater yet: updates cannot be checked");

        // Changing the mode must update the status line item in the menu that already exists, not
        // only a rebuilt one.
        fixture.state.setCurrentMode(VoiceMode::listening);
        QCOMPARE(tray.itemWithTag(TrayStatusMenu::statusLineTag)->text(), localized(u"status.listening"_s));

        // Choosing "Desk" in the submenu: the choice is stored and the submenu rebuilt with it checked.
        QMenu* submenu = tray.itemWithTag(TrayStatusMenu::inputItemTag)->menu();
        QVERIFY(submenu);
        // The submenu ends with Desk because usb is the default and comes first. This relies on
        // that order.
        QAction* desk = submenu->actions().last();
        QCOMPARE(desk->text(), u"Desk"_s);
        desk->trigger();
        // QTRY waits until the stored setting shows the choice, since it may not be written at
        // once.
        QTRY_COMPARE(fixture.storedPreference(), u"desk"_s);
        QVERIFY(submenu->actions().last()->isChecked());
        QVERIFY(!submenu->actions().first()->isChecked());
        // The first submenu action is Follow System Default; triggering it must clear the
        // preference altogether.
        submenu->actions().first()->trigger();
        QTRY_COMPARE(fixture.state.preferredAudioInputUID(), std::nullopt);

        // Index 5 is Show Pelio Flow and the last action is Quit; each callback must run exactly
        // once.
        tray.menu()->actions().at(5)->trigger();
        tray.menu()->actions().last()->trigger();
        QCOMPARE(opens, 1);
        QCOMPARE(quits, 1);
    }
    void thePanelReadsTheMenuAndSeesTheMicrophoneLive() {
        PELIO_REQUIRE_TEST_DESKTOP();
        QVERIFY(host);
        MenuFixture fixture({microphone(u"usb"_s, u"USB Mic"_s), microphone(u"desk"_s, u"Desk"_s)}, u"usb"_s);
        TrayStatusMenu tray(fixture.state, *fixture.model, {});
        tray.show();
        // Other programs on this bus (a dictation test's pelio-flow) may register too: take this process's.
        auto ours = [&]() -> std::optional<StatusNotifierItemAddress> {
            // An item belongs to this test when the process that owns its bus name has this
            // process's id.
            QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
            for (const auto& item : host->items())
                if (bus->servicePid(item.service).value() == QCoreApplication::applicationPid())
                    return item;
            return std::nullopt;
        };
        // Registration with the watcher happens some time after show(), so the test polls for up
        // to 10 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(ours().has_value(), 10000);
        const auto item = *ours();

        // The item's Menu property holds the object path of its dbusmenu, which gdbus prints as
        // "objectpath '…'".
        const QString menuPath = busCall({u"--dest"_s, item.service, u"--object-path"_s, item.objectPath,
                                          u"--method"_s, u"org.freedesktop.DBus.Properties.Get"_s,
                                          u"org.kde.StatusNotifierItem"_s, u"Menu"_s});
        static const QRegularExpression objectPath(u"objectpath '([^']+)'"_s);
        const auto path = objectPath.match(menuPath);
        QVERIFY2(path.hasMatch(), qPrintable(menuPath));
        // GetLayout arguments: parent 0 (the root), depth -1 (all levels, so submenu rows are
        // included) and an empty list meaning all properties.
        auto layout = [&] {
            return busCall({u"--dest"_s, item.service, u"--object-path"_s, path.captured(1), u"--method"_s,
                            u"com.canonical.dbusmenu.GetLayout"_s, u"--"_s, u"0"_s, u"-1"_s, u"[]"_s});
        };
        const QStringList shown = labels(layout());
        for (const QString& expected : {u"Pelio Flow"_s, u"Ready"_s, u"Microphone: USB Mic"_s,
                                        u"Follow System Default (USB Mic)"_s, u"Desk"_s, u"Show Pelio Flow"_s,
                                        localized(u"menu.quit"_s)})
            QVERIFY2(shown.contains(expected), qPrintable(expected + u" not in "_s + shown.join(u" | "_s)));

        auto picture = [&] {
            return busCall({u"--dest"_s, item.service, u"--object-path"_s, item.objectPath, u"--method"_s,
                            u"org.freedesktop.DBus.Properties.Get"_s, u"org.kde.StatusNotifierItem"_s,
                            u"IconPixmap"_s});
        };
        const QString idlePicture = picture();
        // An answer over 100 characters shows that actual pixel data was sent rather than an empty
        // array.
        QVERIFY2(idlePicture.size() > 100, qPrintable(idlePicture.left(200)));
        fixture.state.setCurrentMode(VoiceMode::listening);
        // The label update shows that the panel can see the mode change; only then is the icon
        // compared, since it must differ from the idle one.
        QTRY_VERIFY_WITH_TIMEOUT(labels(layout()).contains(localized(u"status.listening"_s)), 5000);
        QVERIFY2(picture() != idlePicture, "the tray picture does not show that the microphone is live");
    }
};
PELIO_TEST(TrayStatusMenuTests)



#include "tst_StatusMenu.moc"
