#include "TestDesktop.h"
#include "TestRegistry.h"

#include "audio/AudioInputManager.h"
#include "audio/AudioService.h"
#include "platform/linux/PulseDeviceDiscovery.h"
#include "platform/linux/QtAudioCaptureBackend.h"

#include <QMutex>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <thread>

using namespace pelio;
using namespace pelio::platform;
using namespace Qt::StringLiterals;

namespace {
QString pactl(const QStringList& arguments) {
    QProcess process;
    process.start(u"pactl"_s, arguments);
    process.waitForFinished(10000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// Chunks as the capture thread hands them over.
struct Received {
    QMutex mutex;
    QList<QByteArray> chunks;
    bool onMainThread = false;
    std::thread::id main = std::this_thread::get_id();

    IAudioService::ChunkHandler handler() {
        return [this](const QByteArray& chunk) {
            QMutexLocker lock(&mutex);
            chunks.append(chunk);
            onMainThread = onMainThread || std::this_thread::get_id() == main;
        };
    }
    qsizetype bytes() {
        QMutexLocker lock(&mutex);
        qsizetype total = 0;
        for (const auto& c : chunks)
            total += c.size();
        return total;
    }
    bool allEven() {
        QMutexLocker lock(&mutex);
        return std::all_of(chunks.cbegin(), chunks.cend(), [](const QByteArray& c) { return c.size() % 2 == 0; });
    }
};
} // namespace

// Capture and the device catalogue against the test desktop's PulseAudio server, whose virtual microphone
// "pelio_mic" hears what is played into the sink "pelio_speaker".
class LinuxAudioTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() { PELIO_REQUIRE_TEST_DESKTOP(); }

    void catalogueFollowsTheServer() {
        PulseDeviceDiscovery discovery;
        QVERIFY(discovery.isConnected());
        AudioInputManager manager(discovery);
        QCOMPARE(manager.defaultInputDeviceUID(), std::optional(u"pelio_mic"_s));
        QVERIFY(manager.device(u"pelio_mic"_s));
        QCOMPARE(manager.device(u"pelio_mic"_s)->name, u"Pelio_Virtual_Microphone"_s);
        QVERIFY(!manager.device(u"pelio_speaker.monitor"_s)); // the output's monitor is no microphone
        QCOMPARE(manager.availableDevices().first().uid, u"pelio_mic"_s);

        QSignalSpy changed(&manager, &AudioInputManager::availableDevicesChanged);
        const QString module = pactl({u"load-module"_s, u"module-remap-source"_s, u"master=pelio_speaker.monitor"_s, u"source_name=pelio_extra"_s,
                                      u"source_properties=device.description=Extra_Microphone"_s});
        QVERIFY(!module.isEmpty());
        QTRY_VERIFY(manager.device(u"pelio_extra"_s));
        QCOMPARE(manager.device(u"pelio_extra"_s)->isBuiltIn, false);
        pactl({u"unload-module"_s, module});
        QTRY_VERIFY(!manager.device(u"pelio_extra"_s));
        QVERIFY(changed.count() >= 2);
    }

    void speechArrivesAsSixteenKilohertzChunks_data() {
        QTest::addColumn<bool>("specificDevice");
        QTest::newRow("default input") << false;
        QTest::newRow("chosen device") << true;
    }
    void speechArrivesAsSixteenKilohertzChunks() {
        QFETCH(bool, specificDevice);
        QtAudioCaptureBackend backend;
        AudioService service(backend);
        Received received;
        float loudest = 0.0f;
        connect(&service, &IAudioService::audioLevelChanged, this, [&](float level) { loudest = std::max(loudest, level); });
        service.start(specificDevice ? AudioCaptureSource::specificDevice(u"pelio_mic"_s, u"Pelio mic"_s)
                                     : AudioCaptureSource::systemDefault(),
                      received.handler());
        QVERIFY(service.isCapturing());

        QProcess speech;
        speech.start(u"espeak-ng"_s, {u"-s"_s, u"150"_s, u"Hello from the virtual microphone of the test desktop"_s});
        QVERIFY(speech.waitForStarted());
        QTRY_COMPARE_WITH_TIMEOUT(speech.state(), QProcess::NotRunning, 20000);
        QTest::qWait(300);
        service.stop();
        QCOMPARE(service.audioLevel(), 0.0f);

        // About three seconds of speech at 16 000 samples of 2 bytes each; the stream ran at least as long.
        const qsizetype bytes = received.bytes();
        QVERIFY2(bytes > 2 * 32000, qPrintable(QString::number(bytes)));
        QVERIFY(received.allEven());
        QVERIFY(!received.onMainThread);
        QVERIFY2(loudest > 0.05f, qPrintable(QString::number(loudest)));
        QVERIFY(loudest <= 1.0f);
        const qsizetype after = received.bytes();
        QTest::qWait(100);
        QCOMPARE(received.bytes(), after); // nothing after stop
    }
};

PELIO_TEST(LinuxAudioTests)
#include "tst_LinuxAudio.moc"
