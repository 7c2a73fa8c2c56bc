#include "ManualClock.h"
#include "TaskOutcome.h"
#include "TestDesktop.h"
#include "TestRegistry.h"

#include "audio/AudioInputManager.h"
#include "audio/AudioService.h"
#include "platform/linux/PulseDeviceDiscovery.h"
#include "platform/linux/PulseMicrophoneAuthorization.h"
#include "platform/linux/QtAudioCaptureBackend.h"

#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <thread>
#include <vector>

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
    // Everything received, read as 16-bit little-endian samples scaled to ±1.
    std::vector<double> samples() {
        QMutexLocker lock(&mutex);
        std::vector<double> out;
        for (const QByteArray& chunk : chunks) {
            const auto* bytes = reinterpret_cast<const uchar*>(chunk.constData());
            for (qsizetype i = 0; i + 1 < chunk.size(); i += 2)
                out.push_back(double(qint16(quint16(bytes[i] | (bytes[i + 1] << 8)))) / 32768.0);
        }
        return out;
    }
};

// A sine of `frequency` Hz at half of full scale as a WAV file of 48 kHz stereo 16-bit, the format of the
// test desktop's sink, so that the server plays it without converting it.
QByteArray toneWav(double frequency, double seconds) {
    constexpr int rate = 48000, channels = 2;
    const auto frames = int(seconds * rate);
    QByteArray pcm;
    for (int i = 0; i < frames; ++i) {
        const auto sample = qint16(std::lround(16384.0 * std::sin(2.0 * M_PI * frequency * i / rate)));
        for (int c = 0; c < channels; ++c) {
            pcm.append(char(quint16(sample) & 0xff));
            pcm.append(char(quint16(sample) >> 8));
        }
    }
    auto le = [](quint32 value, int bytes) {
        QByteArray out;
        for (int i = 0; i < bytes; ++i)
            out.append(char((value >> (8 * i)) & 0xff));
        return out;
    };
    return QByteArray("RIFF") + le(quint32(36 + pcm.size()), 4) + QByteArray("WAVEfmt ") + le(16, 4) + le(1, 2) +
           le(channels, 2) + le(rate, 4) + le(rate * channels * 2, 4) + le(channels * 2, 2) + le(16, 2) +
           QByteArray("data") + le(quint32(pcm.size()), 4) + pcm;
}

// The share of the energy of `n` samples at `rate` that lies at `frequency` (Goertzel): 1 for a pure sine of
// that frequency filling the window with whole periods, near 0 for noise or another frequency.
double toneShare(const double* x, int n, double frequency, double rate) {
    const double coefficient = 2.0 * std::cos(2.0 * M_PI * frequency / rate);
    double previous = 0.0, beforePrevious = 0.0, energy = 0.0;
    for (int i = 0; i < n; ++i) {
        const double s = x[i] + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = s;
        energy += x[i] * x[i];
    }
    const double power = previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
    return energy > 0 ? 2.0 * power / (n * energy) : 0.0;
}

// Plays `wav` into the desktop's default sink (what its virtual microphone hears) and returns once played.
bool play(const QByteArray& wav) {
    QTemporaryDir dir;
    QFile file(dir.filePath(u"sound.wav"_s));
    if (!file.open(QIODevice::WriteOnly) || file.write(wav) != wav.size())
        return false;
    file.close();
    return QProcess::execute(u"paplay"_s, {file.fileName()}) == 0;
}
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

    // What comes out is the sound that went in: a 1 kHz tone played into the virtual microphone arrives at
    // 1 kHz and at its level in 16 kHz samples, on both ways of capturing. Audio converted with the wrong byte
    // order, rate or sample format turns into noise or another frequency here.
    void aToneArrivesUnchanged_data() {
        QTest::addColumn<bool>("specificDevice");
        QTest::newRow("default input") << false;
        QTest::newRow("chosen device") << true;
    }
    void aToneArrivesUnchanged() {
        QFETCH(bool, specificDevice);
        QtAudioCaptureBackend backend;
        AudioService service(backend);
        Received received;
        service.start(specificDevice ? AudioCaptureSource::specificDevice(u"pelio_mic"_s, u"Pelio mic"_s)
                                     : AudioCaptureSource::systemDefault(),
                      received.handler());
        QVERIFY(play(toneWav(1000.0, 1.5)));
        QTest::qWait(300);
        service.stop();

        // Windows of 100 ms hold whole periods of 1 kHz; those that are loud are the tone's.
        constexpr int window = 1600;
        const std::vector<double> samples = received.samples();
        QList<int> loud;
        for (int start = 0; start + window <= int(samples.size()); start += window) {
            double energy = 0.0;
            for (int i = start; i < start + window; ++i)
                energy += samples[std::size_t(i)] * samples[std::size_t(i)];
            if (std::sqrt(energy / window) > 0.1)
                loud.append(start);
        }
        QVERIFY2(loud.size() >= 10, qPrintable(QString::number(loud.size())));
        // The first and last may hold the tone's edges.
        for (int i = 1; i + 1 < loud.size(); ++i) {
            const double* x = samples.data() + loud[i];
            double energy = 0.0;
            for (int k = 0; k < window; ++k)
                energy += x[k] * x[k];
            const double rms = std::sqrt(energy / window);
            const double share = toneShare(x, window, 1000.0, 16000.0);
            QVERIFY2(share > 0.9, qPrintable(u"window %1: %2 of the energy at 1 kHz"_s.arg(i).arg(share)));
            // Half of full scale: an RMS of 0.354.
            QVERIFY2(rms > 0.3 && rms < 0.4, qPrintable(u"window %1: RMS %2"_s.arg(i).arg(rms)));
        }
    }

    // A chosen microphone that goes away while it records ends its recording: the loss is reported once and
    // nothing more arrives, where the audio server would otherwise have moved the recording to the remaining
    // microphone.
    void aChosenMicrophoneThatGoesAwayEndsItsRecording() {
        const QString streams = pactl({u"list"_s, u"short"_s, u"source-outputs"_s});
        QString module = pactl({u"load-module"_s, u"module-remap-source"_s, u"master=pelio_speaker.monitor"_s,
                                u"source_name=pelio_extra"_s, u"source_properties=device.description=Extra_Microphone"_s});
        QVERIFY(!module.isEmpty());
        // The desktop stays as the other tests expect it, whatever happens here.
        const auto restore = qScopeGuard([&] {
            if (!module.isEmpty())
                pactl({u"unload-module"_s, module});
        });
        QtAudioCaptureBackend backend;
        AudioService service(backend);
        QSignalSpy lost(&service, &IAudioService::captureDeviceLost);
        Received received;
        service.start(AudioCaptureSource::specificDevice(u"pelio_extra"_s, u"Extra microphone"_s), received.handler());
        QTRY_VERIFY(received.bytes() >= 3200); // recording

        pactl({u"unload-module"_s, std::exchange(module, QString())});
        QTRY_COMPARE(lost.count(), 1);
        QCOMPARE(lost.first().first().toString(), u"Extra microphone"_s);
        QCOMPARE(service.audioLevel(), 0.0f);
        // No recording stream of ours remains on the server, so none was moved to the other microphone, which
        // now hears a tone that must not arrive.
        QTRY_COMPARE(pactl({u"list"_s, u"short"_s, u"source-outputs"_s}), streams);
        const qsizetype before = received.bytes();
        QVERIFY(play(toneWav(1000.0, 0.3)));
        QCOMPARE(received.bytes(), before);
        QCOMPARE(lost.count(), 1);
        service.stop();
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
