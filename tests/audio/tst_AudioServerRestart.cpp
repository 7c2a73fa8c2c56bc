#include "ManualClock.h"
#include "PrivatePulseServer.h"
#include "TestDesktop.h"
#include "TestRegistry.h"

#include "audio/AudioInputManager.h"
#include "platform/linux/PulseDeviceDiscovery.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace pelio;
using namespace pelio::platform;
using namespace pelio::test;
using namespace Qt::StringLiterals;

// The device catalogue across the audio server going away and coming back, on a server of the test's own
// that it really ends and starts again. The pauses between attempts run on a manual clock.
class AudioServerRestartTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() { PELIO_REQUIRE_TEST_DESKTOP(); }

    void catalogueComesBackWithTheServer() {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        PrivatePulseServer server(folder.path());
        ManualClock clock;
        using std::chrono::milliseconds;
        constexpr milliseconds first = PulseDeviceDiscovery::firstReconnectDelay;

        // Absent when the program starts: nothing listed, and the server is asked for again later.
        PulseDeviceDiscovery discovery(clock, server.address());
        QVERIFY(!discovery.isConnected());
        AudioInputManager manager(discovery);
        QSignalSpy changed(&manager, &AudioInputManager::availableDevicesChanged);
        QVERIFY(manager.availableDevices().isEmpty());
        QTRY_COMPARE(clock.pendingSleeps(), 1);

        // Still absent at the first attempt: the next one waits twice as long.
        clock.advance(first);
        QTRY_COMPARE(clock.pendingSleeps(), 1);
        QVERIFY(!discovery.isConnected());
        QVERIFY(server.start());
        clock.advance(2 * first - milliseconds(1));
        QTest::qWait(200); // an attempt made too early would have connected by now
        QVERIFY(!discovery.isConnected());
        clock.advance(milliseconds(1));
        QTRY_VERIFY(discovery.isConnected());
        QTRY_VERIFY(manager.device(u"pelio_mic"_s));
        QCOMPARE(manager.defaultInputDeviceUID(), std::optional(u"pelio_mic"_s));
        QCOMPARE(clock.pendingSleeps(), 0);

        // Restarted while the program runs: emptied with a notice, then listed again with another one.
        changed.clear();
        server.stop();
        QTRY_VERIFY(!discovery.isConnected());
        QTRY_VERIFY(manager.availableDevices().isEmpty());
        QCOMPARE(manager.defaultInputDeviceUID(), std::optional<QString>());
        QCOMPARE(changed.count(), 1);
        QVERIFY(server.start());
        // Connected once, the pauses start over from the first.
        QTRY_COMPARE(clock.pendingSleeps(), 1);
        clock.advance(first);
        QTRY_VERIFY(manager.device(u"pelio_mic"_s));
        QCOMPARE(changed.count(), 2);

        // Change notices flow from the new server as they did from the first.
        const auto module = server.pactl({u"load-module"_s, u"module-remap-source"_s,
                                          u"master=pelio_speaker.monitor"_s, u"source_name=pelio_extra"_s,
                                          u"source_properties=device.description=Extra_Microphone"_s});
        QCOMPARE(module.exitCode, 0);
        QTRY_VERIFY(manager.device(u"pelio_extra"_s));
        QCOMPARE(manager.device(u"pelio_extra"_s)->name, u"Extra_Microphone"_s);
    }
};

PELIO_TEST(AudioServerRestartTests)
#include "tst_AudioServerRestart.moc"
