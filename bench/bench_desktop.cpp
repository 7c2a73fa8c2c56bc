// Per-operation costs of the desktop integration:
//   - reading the writing context of a window with about 200 accessible elements, all within the reach of
//     the window walk (needs the desktop of scripts/desktop-for-tests: run
//     `bash scripts/desktop-for-tests ./build/bench/pelio-bench-desktop`); goal: under 30 ms;
//   - the way of one captured buffer (4096 frames of 48 kHz stereo float) through level, conversion and
//     packing to the chunk handler.
#include "audio/AudioService.h"
#include "core/Clock.h"
#include "platform/linux/AtspiAccessibilityBridge.h"
#include "platform/linux/QtAudioCaptureBackend.h"
#include "platform/linux/X11Connection.h"
#include "platform/linux/X11KeySynthesizer.h"
#include "platform/linux/X11Pasteboard.h"
#include "system/AccessibilityService.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QThread>

#include <benchmark/benchmark.h>

#include <cmath>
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

void BM_ReadContextOf200Elements(benchmark::State& state) {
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
    for (auto _ : state) {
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
BENCHMARK(BM_ReadContextOf200Elements)->Unit(benchmark::kMillisecond)->Iterations(20);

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
