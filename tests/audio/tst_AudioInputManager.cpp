/*
 * Tests how AudioInputManager lists, orders and names capture devices. Each test fills a
 * FakeDeviceDiscovery with devices and an optional default device, then builds a manager on it and
 * reads the result back. The helpers build CaptureDeviceInfo values and reduce listed devices to
 * their uids, so one QCOMPARE checks both membership and order.
 */
#include "PlatformFakes.h"
#include "TestRegistry.h"

#include "audio/AudioInputManager.h"

#include <QSignalSpy>
#include <QTest>

using namespace pelio;
using namespace pelio::platform;
using namespace pelio::test;
using namespace Qt::StringLiterals;

namespace {
// The aggregate's field order is uid, name, model, manufacturer, builtIn, so builtIn moves from
// third argument to last field.
CaptureDeviceInfo mic(const QString& uid, const QString& name, bool builtIn, const QString& model = {},
                      const QString& manufacturer = {}) {
    return {uid, name, model, manufacturer, builtIn};
}
QStringList uids(const QList<AudioInputDevice>& devices) {
    QStringList out;
    for (const auto& d : devices)
        out << d.uid;
    return out;
}
} // namespace

class AudioInputManagerTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Each excluded device is caught by a different field: the first by its name, the second by
    // its model, the third by its manufacturer. Only the built-in "d" is expected to remain.
    void virtualDevicesAreNotListed() {
        FakeDeviceDiscovery discovery;
        discovery.devices = {mic(u"a"_s, u"Microsoft Teams Audio Device"_s, false),
                             mic(u"b"_s, u"Multi-Output"_s, false, u"Aggregate"_s),
                             mic(u"c"_s, u"Soundflower"_s, false, {}, u"LoopBack Inc."_s),
                             mic(u"d"_s, u"Built-in Microphone"_s, true)};
        AudioInputManager manager(discovery);
        QCOMPARE(uids(manager.availableDevices()), QStringList{u"d"_s});
    }

    void order_data() {
        QTest::addColumn<std::optional<QString>>("defaultUID");
        QTest::addColumn<QStringList>("order");
        QTest::newRow("external default first") << std::optional(u"usb-b"_s)
                                                << QStringList{u"usb-b"_s, u"in-a"_s, u"in-b"_s, u"usb-a"_s};
        QTest::newRow("no default") << std::optional<QString>() << QStringList{u"in-a"_s, u"in-b"_s, u"usb-a"_s, u"usb-b"_s};
    }
    // Built-in devices come before external ones. Each group is sorted by name, and "internal
    // front" sorts before "Internal Rear", so case is ignored. A default device moves to the front
    // without appearing twice. For example, with "usb-b" as default the list is usb-b, in-a, in-b,
    // usb-a.
    void order() {
        QFETCH(std::optional<QString>, defaultUID);
        QFETCH(QStringList, order);
        FakeDeviceDiscovery discovery;
        discovery.devices = {mic(u"usb-b"_s, u"zoom H2"_s, false), mic(u"in-b"_s, u"Internal Rear"_s, true),
                             mic(u"usb-a"_s, u"Blue Yeti"_s, false), mic(u"in-a"_s, u"internal front"_s, true)};
        if (defaultUID)
            discovery.defaultDevice = mic(*defaultUID, u"whatever"_s, false);
        AudioInputManager manager(discovery);
        QCOMPARE(uids(manager.availableDevices()), order);
        QCOMPARE(manager.defaultInputDeviceUID(), defaultUID);
    }

    // The change notice is handled through a queued call, so the spy is still at zero right after
    // changed() and reaches one only once the event loop runs. After that refresh the removed uid
    // no longer resolves, an empty uid gives nothing, and only a listed uid survives
    // resolvedPreferredUID.
    void changesRefreshOnTheMainThread() {
        FakeDeviceDiscovery discovery;
        discovery.devices = {mic(u"usb"_s, u"USB"_s, false), mic(u"in"_s, u"Internal"_s, true)};
        AudioInputManager manager(discovery);
        QSignalSpy changed(&manager, &AudioInputManager::availableDevicesChanged);
        QVERIFY(manager.device(u"usb"_s));
        discovery.devices.removeFirst();
        discovery.changed();
        QCOMPARE(changed.count(), 0); // queued
        QTRY_COMPARE(changed.count(), 1);
        QCOMPARE(manager.device(u"usb"_s), std::nullopt);
        QCOMPARE(manager.device(std::nullopt), std::nullopt);
        QCOMPARE(manager.resolvedPreferredUID(u"usb"_s), std::nullopt);
        QCOMPARE(manager.resolvedPreferredUID(u"in"_s), std::optional(u"in"_s));
    }

    void followSystemDefaultTitle_data() {
        QTest::addColumn<std::optional<CaptureDeviceInfo>>("defaultDevice");
        QTest::addColumn<QString>("title");
        QTest::newRow("listed default") << std::optional(mic(u"in"_s, u"Internal"_s, true))
                                        << u"Follow System Default (Internal)"_s;
        QTest::newRow("excluded default") << std::optional(mic(u"agg"_s, u"Aggregate Device"_s, false))
                                          << u"Follow System Default (Aggregate Device)"_s;
        QTest::newRow("nameless") << std::optional(mic(u"x"_s, u""_s, false)) << u"Follow System Default"_s;
        QTest::newRow("none") << std::optional<CaptureDeviceInfo>() << u"Follow System Default"_s;
    }
    // The default's name is shown even when that device is left out of the list, as with the
    // aggregate. An empty name or no default gives the bare title.
    void followSystemDefaultTitle() {
        QFETCH(std::optional<CaptureDeviceInfo>, defaultDevice);
        QFETCH(QString, title);
        FakeDeviceDiscovery discovery;
        discovery.devices = {mic(u"in"_s, u"Internal"_s, true), mic(u"agg"_s, u"Aggregate Device"_s, false)};
        discovery.defaultDevice = defaultDevice;
        AudioInputManager manager(discovery);
        QCOMPARE(manager.followSystemDefaultTitle(), title);
    }
};

PELIO_TEST(AudioInputManagerTests)
#include "tst_AudioInputManager.moc"
