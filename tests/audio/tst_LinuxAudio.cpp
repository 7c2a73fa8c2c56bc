#include "ManualClock.h"
#include "TaskOutcome.h"
#include "TestDesktop.h"
#include "TestRegistry.h"

#include "audio/AudioInputManager.h"
#include "audio/AudioService.h"
#include "platform/linux/PulseDeviceDiscovery.h"
#include "platform/linux/PulseMicrophoneAuthorization.h"
#include "platform/linux/QtAudioCaptureBackend.h"

#include <QMutex>
#include <QProcess>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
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

    // Access is asked of the audio server itself: a paused recording stream on its default source.
    void microphoneAccess_data() {
        QTest::addColumn<bool>("reachable");
        QTest::addColumn<bool>("granted");
        QTest::newRow("the session's server") << true << true;
        QTest::newRow("no server at the address") << false << false;
    }
    void microphoneAccess() {
        QFETCH(bool, reachable);
        QFETCH(bool, granted);
        QTemporaryDir dir;
        PulseMicrophoneAuthorization authorization(reachable ? QString() : u"unix:"_s + dir.filePath(u"native"_s));
        QCOMPARE(authorization.status(), MicrophoneAuthorization::Status::notDetermined);
        QtAudioCaptureBackend backend;
        test::ManualClock clock;
        AudioService service(backend, authorization, clock);
        const QString streams = pactl({u"list"_s, u"short"_s, u"source-outputs"_s});
        // The server answers by itself; the clock never moves, so the answer is not a timeout.
        auto outcome = test::startTask(service.requestPermission());
        QTRY_VERIFY(outcome->done);
        QCOMPARE(outcome->value, std::optional(granted));
        QCOMPARE(authorization.status(), granted ? MicrophoneAuthorization::Status::authorized
                                                 : MicrophoneAuthorization::Status::denied);
        // The question left no recording stream behind.
        QTRY_COMPARE(pactl({u"list"_s, u"short"_s, u"source-outputs"_s}), streams);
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

        // flite's "rms" voice, as scripts/speak speaks; flite plays only through ALSA, so paplay brings the
        // speech to the audio server's default sink, whose monitor is the virtual microphone.
        QTemporaryDir dir;
        const QString wav = dir.filePath(u"speech.wav"_s);
        const QString text = u"Hello from the virtual microphone of the test desktop"_s;
        QCOMPARE(QProcess::execute(u"flite"_s, {u"-voice"_s, u"rms"_s, u"-t"_s, text, u"-o"_s, wav}), 0);
        QProcess speech;
        speech.start(u"paplay"_s, {wav});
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

// The desktop's sound input settings: which tool is started, and that it really is.
class MicrophoneSettingsTests : public QObject {
    Q_OBJECT

    // A folder of stand-ins for settings tools, each writing its arguments to <name>.args.
    static void install(const QTemporaryDir& dir, const QStringList& tools) {
        for (const QString& tool : tools) {
            QFile script(dir.filePath(tool));
            QVERIFY(script.open(QIODevice::WriteOnly));
            script.write(QStringLiteral("#!/bin/sh\necho \"$*\" > '%1.args'\n").arg(dir.filePath(tool)).toUtf8());
            script.close();
            QVERIFY(script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        }
    }

private Q_SLOTS:
    void chosenTool_data() {
        QTest::addColumn<QString>("desktop");
        QTest::addColumn<QStringList>("installed");
        QTest::addColumn<QString>("command");
        const QStringList all{u"gnome-control-center"_s, u"systemsettings"_s, u"pavucontrol"_s};
        QTest::newRow("GNOME") << u"GNOME"_s << all << u"gnome-control-center sound"_s;
        QTest::newRow("GNOME among others") << u"ubuntu:GNOME"_s << all << u"gnome-control-center sound"_s;
        QTest::newRow("KDE Plasma") << u"KDE"_s << all << u"systemsettings kcm_pulseaudio"_s;
        QTest::newRow("Plasma 5") << u"KDE"_s << QStringList{u"systemsettings5"_s, u"pavucontrol"_s}
                                  << u"systemsettings5 kcm_pulseaudio"_s;
        QTest::newRow("another desktop") << u"XFCE"_s << all << u"pavucontrol -t 4"_s;
        QTest::newRow("the desktop's own tool missing")
            << u"GNOME"_s << QStringList{u"pavucontrol"_s} << u"pavucontrol -t 4"_s;
        QTest::newRow("only another desktop's tool")
            << u"XFCE"_s << QStringList{u"gnome-control-center"_s} << u"gnome-control-center sound"_s;
        QTest::newRow("no tool") << u"GNOME"_s << QStringList() << QString();
    }
    void chosenTool() {
        QFETCH(QString, desktop);
        QFETCH(QStringList, installed);
        QFETCH(QString, command);
        QTemporaryDir dir;
        install(dir, installed);
        PulseMicrophoneAuthorization authorization({}, {dir.path()});
        QStringList chosen = authorization.settingsCommand(desktop);
        if (!chosen.isEmpty()) {
            QCOMPARE(QFileInfo(chosen.first()).absolutePath(), QFileInfo(dir.path()).absoluteFilePath());
            chosen.first() = QFileInfo(chosen.first()).fileName();
        }
        QCOMPARE(chosen.join(u' '), command);
    }

    void settingsOpen() {
        QTemporaryDir dir;
        install(dir, {u"pavucontrol"_s});
        const std::optional<QByteArray> desktop =
            qEnvironmentVariableIsSet("XDG_CURRENT_DESKTOP") ? std::optional(qgetenv("XDG_CURRENT_DESKTOP")) : std::nullopt;
        qputenv("XDG_CURRENT_DESKTOP", "XFCE");
        PulseMicrophoneAuthorization authorization({}, {dir.path()});
        const bool opened = authorization.openInputSettings();
        if (desktop)
            qputenv("XDG_CURRENT_DESKTOP", *desktop);
        else
            qunsetenv("XDG_CURRENT_DESKTOP");
        QVERIFY(opened);
        QFile arguments(dir.filePath(u"pavucontrol.args"_s));
        QTRY_VERIFY(arguments.exists() && arguments.size() > 0);
        QVERIFY(arguments.open(QIODevice::ReadOnly));
        QCOMPARE(arguments.readAll(), QByteArray("-t 4\n"));

        PulseMicrophoneAuthorization nothing({}, {dir.filePath(u"empty"_s)});
        QVERIFY(!nothing.openInputSettings());
    }
};

PELIO_TEST(LinuxAudioTests)
PELIO_TEST(MicrophoneSettingsTests)
#include "tst_LinuxAudio.moc"
