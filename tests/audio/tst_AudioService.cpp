/*
 * Tests AudioService in three groups: microphone permission, level and capacity arithmetic, and
 * the capture lifecycle. The service runs against FakeAudioBackend, a scripted authorization and a
 * ManualClock, so timeouts advance only when a test moves the clock. Capture-thread work is
 * simulated with std::thread or direct calls into the fake's callbacks. Levels and loss notices
 * reach the main thread through queued events, so each test first checks the value right after the
 * call and then waits with QTRY or drainEvents. setupMessage turns whatever start() throws into a
 * single string to compare.
 */
#include "ManualClock.h"
#include "PlatformFakes.h"
#include "TaskOutcome.h"
#include "TestLog.h"
#include "TestRegistry.h"

#include "app/PelioError.h"
#include "audio/AudioService.h"

#include <QSignalSpy>
#include <QTest>

#include <cmath>
#include <thread>
#include <vector>

using namespace pelio;
using namespace pelio::platform;
using namespace pelio::test;
using namespace Qt::StringLiterals;

namespace {
// Writes each sample little-endian, low byte first. For example, -32767 becomes 0x8001 and is
// stored as 0x01 then 0x80.
QByteArray pcm16(std::initializer_list<qint16> samples) {
    QByteArray bytes;
    for (qint16 s : samples) {
        bytes.append(char(quint16(s) & 0xff));
        bytes.append(char(quint16(s) >> 8));
    }
    return bytes;
}

// An audioSetupFailed error gives its message, or an empty string when it has none. Any other
// PelioError gives a fixed marker, other exceptions get a "platform: " prefix, and a normal return
// gives "no error". This lets each test compare one string.
QString setupMessage(const std::function<void()>& body) {
    try {
        body();
    } catch (const PelioError& error) {
        if (error.kind() == PelioError::Case::audioSetupFailed)
            return error.message().value_or(QString());
        return u"other PelioError"_s;
    } catch (const std::exception& error) {
        return u"platform: "_s + QString::fromUtf8(error.what());
    }
    return u"no error"_s;
}
// The desktop's answer to a microphone request, given when the test says so.
class ScriptedAuthorization final : public MicrophoneAuthorization {
public:
    // Reports notDetermined every time, so the service always goes on to call request().
    Status status() override { return Status::notDetermined; }
    // Passes the service's token through to the wait. The result comes only from the test calling
    // answer.resume, or from whatever that token does to the wait.
    QCoro::Task<bool> request(core::CancellationToken token) override {
        ++requests;
        co_return co_await answer.wait(token);
    }
    // Counts each call and returns hasSettings, which decides whether the service logs that there
    // is nothing to open.
    bool openInputSettings() override {
        ++settingsOpened;
        return hasSettings;
    }
    core::OneShot<bool> answer;
    int requests = 0;
    int settingsOpened = 0;
    bool hasSettings = true;
};
} // namespace

// Asking for microphone access and opening its settings, against a scripted desktop.
class MicrophonePermissionTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // An empty optional means the desktop never answers, so the service's own timeout decides. An
    // empty logged string means no log line is expected.
    void requestPermission_data() {
        QTest::addColumn<std::optional<bool>>("answer");
        QTest::addColumn<bool>("granted");
        QTest::addColumn<QString>("logged");
        QTest::newRow("allowed") << std::optional(true) << true << QString();
        QTest::newRow("refused") << std::optional(false) << false << u"[AudioService] Microphone access refused"_s;
        QTest::newRow("no answer")
            << std::optional<bool>() << false
            << u"[AudioService] The audio server did not answer the microphone access request in time"_s;
    }
    // request() is called before startTask returns, so the count is already one. The clock is
    // moved to one millisecond before permissionTimeout and the events are processed: the task
    // must still be open. Then either the answer arrives or the last millisecond passes, reaching
    // the limit exactly. No sleep may be left pending afterwards, whichever way the task ended.
    void requestPermission() {
        QFETCH(std::optional<bool>, answer);
        QFETCH(bool, granted);
        QFETCH(QString, logged);
        FakeAudioBackend backend;
        ScriptedAuthorization authorization;
        ManualClock clock;
        TestLog log;
        AudioService service(backend, authorization, clock);
        auto outcome = startTask(service.requestPermission());
        QCOMPARE(authorization.requests, 1);
        // Just short of the limit the question is still open.
        clock.advance(AudioService::permissionTimeout - std::chrono::milliseconds(1));
        QCoreApplication::processEvents();
        QVERIFY(!outcome->done);
        if (answer)
            authorization.answer.resume(*answer);
        else
            clock.advance(std::chrono::milliseconds(1));
        QTRY_VERIFY(outcome->done);
        QCOMPARE(outcome->value, std::optional(granted));
        QCOMPARE(log.lines(), logged.isEmpty() ? QStringList() : QStringList{logged});
        QCOMPARE(clock.pendingSleeps(), 0);
    }

    // Built with the backend alone, the service has no one to ask, and the request completes as
    // granted.
    void withoutAuthorizationNothingRefuses() {
        FakeAudioBackend backend;
        AudioService service(backend);
        auto outcome = startTask(service.requestPermission());
        QTRY_VERIFY(outcome->done);
        QCOMPARE(outcome->value, std::optional(true));
    }

    void openMicrophoneSettings_data() {
        QTest::addColumn<bool>("hasSettings");
        QTest::addColumn<QStringList>("logged");
        QTest::newRow("settings opened") << true << QStringList();
        QTest::newRow("no settings tool") << false << QStringList{u"[AudioService] No sound settings to open"_s};
    }
    // The settings tool is asked exactly once either way. Only a false return from it produces the
    // log line.
    void openMicrophoneSettings() {
        QFETCH(bool, hasSettings);
        QFETCH(QStringList, logged);
        FakeAudioBackend backend;
        ScriptedAuthorization authorization;
        authorization.hasSettings = hasSettings;
        ManualClock clock;
        TestLog log;
        AudioService service(backend, authorization, clock);
        service.openMicrophoneSettings();
        QCOMPARE(authorization.settingsOpened, 1);
        QCOMPARE(log.lines(), logged);
    }
};

class AudioLevelTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void floatLevel_data() {
        QTest::addColumn<float>("amplitude");
        QTest::addColumn<float>("level");
        QTest::newRow("full scale") << 1.0f << 1.0f;
        QTest::newRow("rms 0.1") << 0.1f << 0.5f;
        QTest::newRow("silence") << 0.0f << 0.0f;
    }
    // The points checked are: RMS 1 gives level 1, RMS 0.1 gives 0.5, and silence gives 0. The
    // second channel is held at 0.9, which would raise the result if it were counted. The count
    // passed is in frames, not samples, and zero frames gives 0.
    void floatLevel() {
        QFETCH(float, amplitude);
        QFETCH(float, level);
        // Alternating ±amplitude has an RMS of the amplitude; the second channel must not count.
        std::vector<float> frames;
        for (int i = 0; i < 512; ++i) {
            frames.push_back(i % 2 ? amplitude : -amplitude);
            frames.push_back(0.9f);
        }
        QCOMPARE(AudioService::levelOfFloatSamples(frames.data(), 512, 2), level);
        QCOMPARE(AudioService::levelOfFloatSamples(frames.data(), 0, 2), 0.0f);
    }

    // 3277 / 32767 is about 0.1, so it lands on the same 0.5 as the float case. A lone byte holds
    // no whole sample and gives 0. A trailing odd byte is dropped.
    void pcmLevel_data() {
        QTest::addColumn<QByteArray>("pcm");
        QTest::addColumn<float>("level");
        QTest::newRow("full scale") << pcm16({32767, -32767}) << 1.0f;
        QTest::newRow("rms 0.1") << pcm16({3277, -3277, 3277, -3277}) << 0.5f;
        QTest::newRow("silence") << pcm16({0, 0}) << 0.0f;
        QTest::newRow("one byte") << QByteArray(1, 'x') << 0.0f;
        QTest::newRow("odd byte ignored") << pcm16({32767}) + QByteArray(1, '\x7f') << 1.0f;
    }
    void pcmLevel() {
        QFETCH(QByteArray, pcm);
        QFETCH(float, level);
        // The tolerance absorbs the fact that 3277 / 32767 is only close to 0.1.
        QVERIFY(std::abs(AudioService::levelOfPcm16(pcm) - level) < 1e-4f);
    }

    // Every row matches frames × 16000 / rate rounded down. For example, 4096 × 16000 / 48000 =
    // 1365.33 gives 1365, 4096 × 16000 / 44100 = 1486.08 gives 1486, and 2 frames at 48 kHz give
    // 0.
    void outputCapacity_data() {
        QTest::addColumn<qsizetype>("frames");
        QTest::addColumn<double>("rate");
        QTest::addColumn<qsizetype>("capacity");
        QTest::newRow("48 kHz") << qsizetype(4096) << 48000.0 << qsizetype(1365);
        QTest::newRow("44.1 kHz") << qsizetype(4096) << 44100.0 << qsizetype(1486);
        QTest::newRow("16 kHz") << qsizetype(4096) << 16000.0 << qsizetype(4096);
        QTest::newRow("tiny") << qsizetype(2) << 48000.0 << qsizetype(0);
    }
    void outputCapacity() {
        QFETCH(qsizetype, frames);
        QFETCH(double, rate);
        QFETCH(qsizetype, capacity);
        QCOMPARE(AudioService::outputCapacity(frames, rate), capacity);
    }
};

class AudioServiceTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The service must ask the backend for tapBufferFrames. A full-scale stereo tap of 4096 frames
    // on another thread gives one chunk of 2730 bytes, which is two bytes for each of the 1365
    // samples the 48 kHz capacity row expects. The handler runs on that thread, but the level only
    // changes once the main thread handles the queued update.
    void defaultInputConvertsOnTheCaptureThread() {
        FakeAudioBackend backend;
        AudioService service(backend);
        std::vector<QByteArray> chunks;
        std::thread::id handlerThread;
        service.start(AudioCaptureSource::systemDefault(u"Mic"_s), [&](const QByteArray& chunk) {
            chunks.push_back(chunk);
            handlerThread = std::this_thread::get_id();
        });
        QVERIFY(service.isCapturing());
        QCOMPARE(backend.requestedFrames, AudioService::tapBufferFrames);
        std::vector<float> buffer(4096 * 2, 1.0f);
        std::thread capture([&] { backend.tap(buffer.data(), 4096); });
        capture.join();
        QCOMPARE(chunks.size(), std::size_t(1));
        QCOMPARE(chunks[0].size(), 2730);
        QVERIFY(handlerThread != std::this_thread::get_id());
        QCOMPARE(service.audioLevel(), 0.0f); // published on the main thread
        QTRY_COMPARE(service.audioLevel(), 1.0f);
    }

    // Without a converter no chunk reaches the handler. The level is still computed from the float
    // tap, and amplitude 0.1 gives 0.5.
    void withoutAConverterOnlyTheLevelMoves() {
        FakeAudioBackend backend;
        backend.converterAvailable = false;
        AudioService service(backend);
        int chunks = 0;
        service.start(AudioCaptureSource::systemDefault(), [&](const QByteArray&) { ++chunks; });
        std::vector<float> buffer(1024 * 2, 0.1f);
        backend.tap(buffer.data(), 1024);
        QTRY_COMPARE(service.audioLevel(), 0.5f);
        QCOMPARE(chunks, 0);
    }

    // A start while already capturing is ignored. Only one engine runs, it stays on the system
    // default (startedDevice stays empty), and only the first handler gets the tap.
    void startingTwiceKeepsTheFirstHandler() {
        FakeAudioBackend backend;
        AudioService service(backend);
        int first = 0, second = 0;
        service.start(AudioCaptureSource::systemDefault(), [&](const QByteArray&) { ++first; });
        service.start(AudioCaptureSource::specificDevice(u"usb"_s, u"USB"_s), [&](const QByteArray&) { ++second; });
        QCOMPARE(backend.running, 1);
        QVERIFY(backend.startedDevice.isEmpty());
        std::vector<float> buffer(512 * 2, 0.5f);
        backend.tap(buffer.data(), 512);
        QCOMPARE(first, 1);
        QCOMPARE(second, 0);
    }

    // For a specific device the backend delivers PCM that reaches the handler unchanged. The level
    // comes from those bytes, and full scale gives 1.
    void specificDeviceDeliversItsOwnChunks() {
        FakeAudioBackend backend;
        backend.devices = {u"usb"_s};
        AudioService service(backend);
        QByteArray received;
        service.start(AudioCaptureSource::specificDevice(u"usb"_s, u"USB Mic"_s),
                      [&](const QByteArray& chunk) { received = chunk; });
        QCOMPARE(backend.startedDevice, u"usb"_s);
        const QByteArray pcm = pcm16({32767, -32767});
        backend.delivery(pcm);
        QCOMPARE(received, pcm);
        QTRY_COMPARE(service.audioLevel(), 1.0f);
    }

    // A failure of -1 leaves deviceFailure unset. The "unplugged" row instead leaves the device
    // out of the backend's list.
    void failuresCarryTheirMessages_data() {
        QTest::addColumn<bool>("present");
        QTest::addColumn<int>("failure");
        QTest::addColumn<QString>("message");
        QTest::newRow("unplugged") << false << -1 << u"Selected input device is unavailable: USB Mic"_s;
        QTest::newRow("no access") << true << int(AudioCaptureBackend::DeviceFailure::cannotAccess)
                                   << u"Cannot access selected input device: USB Mic"_s;
        QTest::newRow("input refused") << true << int(AudioCaptureBackend::DeviceFailure::inputRefused)
                                       << u"Cannot add selected input device to capture session"_s;
        QTest::newRow("output refused") << true << int(AudioCaptureBackend::DeviceFailure::outputRefused)
                                        << u"Cannot add audio output to capture session"_s;
    }
    // A failed start must leave the service idle. Once the device is present and the failure is
    // cleared, a second start must deliver to its own new handler.
    void failuresCarryTheirMessages() {
        QFETCH(bool, present);
        QFETCH(int, failure);
        QFETCH(QString, message);
        FakeAudioBackend backend;
        if (present)
            backend.devices = {u"usb"_s};
        if (failure >= 0)
            backend.deviceFailure = AudioCaptureBackend::DeviceFailure(failure);
        AudioService service(backend);
        QCOMPARE(setupMessage([&] {
                     service.start(AudioCaptureSource::specificDevice(u"usb"_s, u"USB Mic"_s), [](const QByteArray&) {});
                 }),
                 message);
        QVERIFY(!service.isCapturing());
        // Nothing of the failed start remains: the next start works with its own handler.
        backend.devices = {u"usb"_s};
        backend.deviceFailure.reset();
        int chunks = 0;
        service.start(AudioCaptureSource::specificDevice(u"usb"_s, u"USB Mic"_s), [&](const QByteArray&) { ++chunks; });
        backend.delivery(pcm16({1}));
        QCOMPARE(chunks, 1);
    }

    // The backend reports the loss on the capture thread, and may still have audio in hand when it does: the
    // service passes nothing on from then on and reports the loss once, on the main thread.
    void aLostDeviceFallsSilentAndIsReportedOnce() {
        FakeAudioBackend backend;
        backend.devices = {u"usb"_s};
        AudioService service(backend);
        int chunks = 0;
        service.start(AudioCaptureSource::specificDevice(u"usb"_s, u"USB Mic"_s), [&](const QByteArray&) { ++chunks; });
        std::thread::id signalThread;
        QSignalSpy lost(&service, &IAudioService::captureDeviceLost);
        connect(&service, &IAudioService::captureDeviceLost, this, [&] { signalThread = std::this_thread::get_id(); });

        // Two deliveries and two losses come from a thread other than the main one. Only the chunk
        // before the first loss may pass, and the two losses must become a single notice.
        std::thread capture([&] {
            backend.delivery(pcm16({32767, -32767}));
            backend.lost();
            backend.delivery(pcm16({32767, -32767})); // already from wherever the server went on
            backend.lost();
        });
        capture.join();
        QCOMPARE(chunks, 1);
        QCOMPARE(lost.count(), 0); // published on the main thread
        QTRY_COMPARE(lost.count(), 1);
        // Runs any notice still queued, so a second, late signal from the second loss would show
        // up here.
        drainEvents();
        QCOMPARE(lost.count(), 1);
        QCOMPARE(lost.first().first().toString(), u"USB Mic"_s);
        QCOMPARE(signalThread, std::this_thread::get_id());
        // The level computed before the loss does not outlive it.
        QCOMPARE(service.audioLevel(), 0.0f);
        QVERIFY(service.isCapturing()); // until the session stops it

        // A lost device still counts as capturing, and an explicit stop is what ends the engine.
        service.stop();
        QCOMPARE(backend.running, 0);
    }

    // A loss that reaches the main thread after its capture was stopped (or replaced) is not reported.
    void aLossOfAnEndedCaptureIsNotReported_data() {
        QTest::addColumn<bool>("startAgain");
        QTest::newRow("stopped") << false;
        QTest::newRow("stopped and started again") << true;
    }
    // The loss is raised while the capture is running, but it reaches the main thread only after
    // stop() has ended that capture. With startAgain, a new capture exists by then, and it must
    // not be blamed for the old loss.
    void aLossOfAnEndedCaptureIsNotReported() {
        QFETCH(bool, startAgain);
        FakeAudioBackend backend;
        backend.devices = {u"usb"_s};
        AudioService service(backend);
        QSignalSpy lost(&service, &IAudioService::captureDeviceLost);
        service.start(AudioCaptureSource::specificDevice(u"usb"_s, u"USB Mic"_s), [](const QByteArray&) {});
        const auto notice = backend.lost;
        notice();
        service.stop();
        if (startAgain)
            service.start(AudioCaptureSource::specificDevice(u"usb"_s, u"USB Mic"_s), [](const QByteArray&) {});
        drainEvents();
        QCOMPARE(lost.count(), 0);
        QCOMPARE(service.isCapturing(), startAgain);
    }

    // The backend's start error comes back as a non-PelioError exception, so setupMessage returns
    // it with its prefix.
    void anEngineThatCannotStartFailsWithItsOwnError() {
        FakeAudioBackend backend;
        backend.startError = u"device busy"_s;
        AudioService service(backend);
        QCOMPARE(setupMessage([&] { service.start(AudioCaptureSource::systemDefault(), [](const QByteArray&) {}); }),
                 u"platform: device busy"_s);
        QVERIFY(!service.isCapturing());
    }

    // Stopping while idle changes nothing and leaves the level at 0. After a full-scale tap,
    // stop() comes before the queued level update arrives: the level must still read 0, and the
    // last signal emitted must carry 0.
    void stopAlwaysEndsIdleAtZero() {
        FakeAudioBackend backend;
        AudioService service(backend);
        QSignalSpy levels(&service, &IAudioService::audioLevelChanged);
        service.stop();
        QCOMPARE(service.audioLevel(), 0.0f);
        QVERIFY(!service.isCapturing());

        service.start(AudioCaptureSource::systemDefault(), [](const QByteArray&) {});
        std::vector<float> buffer(512 * 2, 1.0f);
        backend.tap(buffer.data(), 512);
        service.stop(); // the level computed before the stop arrives after it
        QCOMPARE(backend.running, 0);
        drainEvents();
        QCOMPARE(service.audioLevel(), 0.0f);
        QCOMPARE(levels.last().first().toFloat(), 0.0f);
    }
};

// Registers all three test classes, so each runs as its own suite.
PELIO_TEST(AudioLevelTests)
PELIO_TEST(AudioServiceTests)
PELIO_TEST(MicrophonePermissionTests)
#include "tst_AudioService.moc"
