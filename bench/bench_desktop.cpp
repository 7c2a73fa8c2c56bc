// Per-operation costs of the desktop integration:
//   - reading the writing context of a window with about 200 accessible elements, all within the reach of
//     the window walk (needs the desktop of scripts/desktop-for-tests: run
//     `bash scripts/desktop-for-tests ./build/bench/pelio-bench-desktop`); goal: under 30 ms; once with the
//     window unchanged since the last read, once right after it changed;
//   - the way of one captured buffer (4096 frames of 48 kHz stereo float) through level, conversion and
//     packing to the chunk handler.
#include "audio/AudioService.h"
#include "core/Clock.h"
#include "core/Race.h"
#include "platform/linux/AtspiAccessibilityBridge.h"
#include "platform/linux/LinuxEventMonitors.h"
#include "platform/linux/QtAudioCaptureBackend.h"
#include "platform/linux/X11Connection.h"
#include "platform/linux/X11KeySynthesizer.h"
#include "platform/linux/X11Pasteboard.h"
#include "system/AccessibilityService.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QProcess>
#include <QThread>

#include <benchmark/benchmark.h>

#include <cmath>
#include <csignal>
#include <vector>

using namespace pelio;
using namespace pelio::platform;
using namespace Qt::StringLiterals;

namespace {

// The real converter behind a tap that the benchmark drives itself.
class DrivenBackend final : public AudioCaptureBackend {
public:
    struct Capture final : RunningCapture {};
    AudioStreamFormat defaultInputFormat() override { return {48000.0, 2}; }
    std::unique_ptr<SampleRateConverter> createConverter(AudioStreamFormat from, double rate) override {
        return std::make_unique<SoxrConverter>(from, rate);
    }
    std::unique_ptr<RunningCapture> startDefaultInput(AudioStreamFormat, qsizetype, FloatTap handler) override {
        tap = std::move(handler);
        return std::make_unique<Capture>();
    }
    bool hasDevice(const QString&) override { return false; }
    std::variant<std::unique_ptr<RunningCapture>, DeviceFailure> startDevice(const QString&, PcmDelivery, DeviceLost) override {
        return DeviceFailure::cannotAccess;
    }
    FloatTap tap;
};

void BM_CaptureBufferToHandler(benchmark::State& state) {
    DrivenBackend backend;
    AudioService service(backend);
    qsizetype delivered = 0;
    service.start(AudioCaptureSource::systemDefault(), [&](const QByteArray& chunk) { delivered += chunk.size(); });
    std::vector<float> buffer(4096 * 2);
    for (std::size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = 0.3f * float(std::sin(double(i) * 0.05));
    for (auto _ : state) {
        backend.tap(buffer.data(), 4096);
        benchmark::DoNotOptimize(delivered);
    }
    QCoreApplication::processEvents();
    service.stop();
    state.counters["bytes/chunk"] = double(delivered) / double(state.iterations());
}
BENCHMARK(BM_CaptureBufferToHandler)->Unit(benchmark::kMicrosecond);

// Every element of a tree, as far as the bridge answers its children.
int countElements(AccessibleElement& element, int depth = 0) {
    int count = 1;
    if (depth > 40)
        return count;
    const AttributeValue children = element.attribute(AXAttribute::Children);
    if (const auto* list = std::get_if<QList<ElementRef>>(&children)) {
        for (const ElementRef& child : *list) {
            if (child)
                count += countElements(*child, depth + 1);
        }
    }
    return count;
}

// `changeFirst`: the window changes before each read (as it does while the user types), so the read asks the
// application again; otherwise what was learned at the first read is answered again.
void readContextOf200Elements(benchmark::State& state, bool changeFirst) {
    if (qEnvironmentVariable("PELIO_TEST_DESKTOP") != u"1"_s || !X11Connection::instance()) {
        state.SkipWithError("needs scripts/desktop-for-tests");
        return;
    }
    QProcess target;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
    // Given the bus address, a Qt 6.4 application connects to the accessibility bus without switching its
    // bridge on; it finds the bus through the session bus instead.
    env.remove(u"AT_SPI_BUS_ADDRESS"_s);
    target.setProcessEnvironment(env);
    target.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // 4 fields and 95 extra fields in 10 boxes: with their labels, the window and the boxes about 210
    // elements.
    target.start(QStringLiteral(PELIO_TARGET_WINDOW), {u"--extra"_s, u"95"_s});
    target.waitForReadyRead(15000);

    AtspiAccessibilityBridge bridge(X11Connection::instance());
    QElapsedTimer wait;
    wait.start();
    while (!AccessibilityService::describe(bridge.frontmostApplication()).contains(u"role"_s) && wait.elapsed() < 15000) {
        QCoreApplication::processEvents();
        QThread::msleep(100);
    }
    int elements = 0;
    if (const auto app = bridge.frontmostApplication(); app && app->element) {
        const AttributeValue window = app->element->attribute(AXAttribute::FocusedWindow);
        if (const auto* element = std::get_if<ElementRef>(&window); element && *element)
            elements = countElements(**element);
    }
    qsizetype fields = 0;
    int round = 0;
    for (auto _ : state) {
        if (changeFirst) {
            state.PauseTiming();
            target.write(QStringLiteral("set subject Draft %1\n").arg(++round).toUtf8());
            target.waitForReadyRead(3000);
            target.readAll();
            // The application's change event reaches the reader through the main thread's event loop.
            QElapsedTimer settle;
            settle.start();
            while (settle.elapsed() < 50)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            state.ResumeTiming();
        }
        // What the read thread does for one press: the frontmost application and its description.
        const WritingContext context = AccessibilityService::describe(bridge.frontmostApplication());
        fields = context.size();
        benchmark::DoNotOptimize(fields);
    }
    state.counters["keys"] = double(fields);
    state.counters["elements"] = double(elements);
    if (fields < 100)
        state.SkipWithError("the target window was not readable on the accessibility bus");
    target.write("quit\n");
    target.waitForFinished(3000);
}
void BM_ReadContextOf200Elements(benchmark::State& state) { readContextOf200Elements(state, false); }
void BM_ReadContextOf200ElementsAfterAChange(benchmark::State& state) { readContextOf200Elements(state, true); }
BENCHMARK(BM_ReadContextOf200Elements)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ReadContextOf200ElementsAfterAChange)->Unit(benchmark::kMillisecond)->Iterations(20);

// A press against an application that stopped answering (SIGSTOP, as a hung one): the selection and the
// context read under the press's deadline of 150 ms, as the session controller reads them. Goal: the deadline,
// not more; the main thread keeps running all along.
void BM_PressReadsOfAStoppedApplication(benchmark::State& state) {
    if (qEnvironmentVariable("PELIO_TEST_DESKTOP") != u"1"_s || !X11Connection::instance()) {
        state.SkipWithError("needs scripts/desktop-for-tests");
        return;
    }
    QProcess target;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
    env.remove(u"AT_SPI_BUS_ADDRESS"_s);
    target.setProcessEnvironment(env);
    target.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    target.start(QStringLiteral(PELIO_TARGET_WINDOW), {u"--extra"_s, u"95"_s});
    target.waitForReadyRead(15000);

    AtspiAccessibilityBridge bridge(X11Connection::instance());
    X11Pasteboard pasteboard(X11Connection::instance());
    X11KeySynthesizer keys(X11Connection::instance());
    LinuxEventMonitors monitors(X11Connection::instance());
    AccessibilityService service(bridge, pasteboard, keys, monitors, core::Clock::system());
    QElapsedTimer wait;
    wait.start();
    while (!AccessibilityService::describe(bridge.frontmostApplication()).contains(u"role"_s) && wait.elapsed() < 15000) {
        QCoreApplication::processEvents();
        QThread::msleep(100);
    }
    ::kill(pid_t(target.processId()), SIGSTOP);
    int round = 0;
    for (auto _ : state) {
        // Something changed since the last read, so the reader has to ask the stopped application.
        state.PauseTiming();
        ::kill(pid_t(target.processId()), SIGCONT);
        target.write(QStringLiteral("set subject Draft %1\n").arg(++round).toUtf8());
        target.waitForReadyRead(3000);
        target.readAll();
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 50)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        ::kill(pid_t(target.processId()), SIGSTOP);
        state.ResumeTiming();

        bool done = false;
        auto press = [](AccessibilityService* reader, bool* finished) -> QCoro::Task<void> {
            const auto budget = std::chrono::milliseconds(150);
            auto selection = core::withTimeout(
                core::Clock::system(), budget,
                [reader](core::CancellationToken t) { return reader->readSelectedText(std::move(t)); });
            co_await std::move(selection);
            *finished = true;
        }(&service, &done);
        while (!done)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    ::kill(pid_t(target.processId()), SIGCONT);
    target.write("quit\n");
    target.waitForFinished(3000);
}
BENCHMARK(BM_PressReadsOfAStoppedApplication)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", qEnvironmentVariableIsEmpty("DISPLAY") ? "offscreen" : "xcb");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
