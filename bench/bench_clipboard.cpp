// Costs of the clipboard when another program holds a 3000×2000 screenshot on it (the clipboard owner of
// tests/support, a Qt program that offers the image in every format Qt writes and encodes each one when
// asked). Needs the desktop of scripts/desktop-for-tests:
//   bash scripts/desktop-for-tests ./build/bench/pelio-bench-clipboard
//
//   - BM_ResultToPasteKeystroke: from the text handed to the accessibility service to the paste keystroke
//     posted (the owner is asked for a copy first; the image itself comes in afterwards); goal: under
//     0.1 s. "longest stall" is the longest stretch the main thread was busy without returning to its
//     event loop while the insertion ran (goal: under 50 ms).
//   - BM_ScreenshotSnapshot: the copy of such a clipboard from the request to the last byte in (the owner
//     encodes a PNG for it); "listed" is the share until the owner listed its formats and was asked for
//     them, which is all the paste waits for.
#include "core/Clock.h"
#include "platform/KeyVocabulary.h"
#include "platform/linux/AtspiAccessibilityBridge.h"
#include "platform/linux/LinuxEventMonitors.h"
#include "platform/linux/X11Connection.h"
#include "platform/linux/X11KeySynthesizer.h"
#include "platform/linux/X11Pasteboard.h"
#include "system/AccessibilityService.h"

#include <QAbstractEventDispatcher>
#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

using namespace pelio;
using namespace pelio::platform;
using namespace Qt::StringLiterals;

namespace {

// Runs the event loop until `done()` holds or `timeoutMs` have passed.
template <typename Predicate> bool spin(Predicate done, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    QTimer tick; // the loop looks at `done` at least this often
    tick.start(5);
    while (!done() && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return done();
}

// The clipboard owner with the screenshot.
class ScreenshotOwner {
public:
    bool start() {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(PELIO_CLIPBOARD_OWNER),
                        {u"--image"_s, u"3000x2000"_s, u"--text"_s, u"shot"_s});
        return m_process.waitForStarted(10000) && ready();
    }
    // Takes the clipboard back (after this process borrowed it).
    bool take() {
        m_process.write("take\n");
        return ready();
    }
    ~ScreenshotOwner() {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.write("quit\n");
        if (!m_process.waitForFinished(3000))
            m_process.kill();
        m_process.waitForFinished(3000);
    }

private:
    bool ready() {
        bool seen = false;
        spin(
            [&] {
                while (!seen && m_process.canReadLine())
                    seen = m_process.readLine().startsWith("ready");
                return seen;
            },
            15000);
        return seen;
    }
    QProcess m_process;
};

// The real synthesiser, noting when the paste keystroke went out.
class TimedKeys final : public KeySynthesizer {
public:
    explicit TimedKeys(X11Connection* connection) : m_keys(connection) {}
    bool postKeyStroke(quint16 keyCode, quint64 modifierFlags) override {
        const bool posted = m_keys.postKeyStroke(keyCode, modifierFlags);
        if (keyCode == KeyCode::V)
            postedAt = std::chrono::steady_clock::now();
        return posted;
    }
    std::optional<std::chrono::steady_clock::time_point> postedAt;

private:
    X11KeySynthesizer m_keys;
};

// The longest time the main thread spent between waking up and going back to wait, while it is armed.
class StallMeter {
public:
    StallMeter() {
        auto* dispatcher = QAbstractEventDispatcher::instance();
        QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, &m_context,
                         [this] { m_busy.start(); });
        QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, &m_context, [this] {
            if (m_armed && m_busy.isValid())
                longest = std::max(longest, double(m_busy.nsecsElapsed()) / 1e6);
        });
    }
    void arm(bool armed) { m_armed = armed; }
    double longest = 0;

private:
    QObject m_context;
    QElapsedTimer m_busy;
    bool m_armed = false;
};

bool onTestDesktop(benchmark::State& state) {
    if (qEnvironmentVariable("PELIO_TEST_DESKTOP") != u"1"_s || !X11Connection::instance()) {
        state.SkipWithError("needs scripts/desktop-for-tests");
        return false;
    }
    return true;
}

void BM_ResultToPasteKeystroke(benchmark::State& state) {
    if (!onTestDesktop(state))
        return;
    X11Connection* connection = X11Connection::instance();
    AtspiAccessibilityBridge bridge(connection);
    X11Pasteboard pasteboard(connection);
    TimedKeys keys(connection);
    LinuxEventMonitors monitors(connection);
    AccessibilityService service(bridge, pasteboard, keys, monitors, core::Clock::system());
    ScreenshotOwner owner;
    if (!owner.start()) {
        state.SkipWithError("the clipboard owner did not start");
        return;
    }
    StallMeter stalls;
    for (auto _ : state) {
        keys.postedAt.reset();
        bool inserted = false;
        stalls.arm(true);
        const auto started = std::chrono::steady_clock::now();
        [](AccessibilityService& accessibility, bool& done) -> QCoro::Task<void> {
            co_await accessibility.insertText(u"dictated text"_s);
            done = true;
        }(service, inserted);
        if (!spin([&] { return inserted; }, 10000) || !keys.postedAt) {
            state.SkipWithError("the insertion did not finish");
            break;
        }
        stalls.arm(false);
        state.SetIterationTime(std::chrono::duration<double>(*keys.postedAt - started).count());

        // The screenshot comes in and is put back; then the owner takes the clipboard again for the next
        // dictation (a borrowing still under way would share its copy).
        const qint64 pasted = pasteboard.changeCount();
        if (!spin([&] { return pasteboard.changeCount() > pasted; }, 30000) || !owner.take() ||
            !spin(
                [&] {
                    return pasteboard.owner(PasteboardKind::general) != std::nullopt &&
                           !QGuiApplication::clipboard()->ownsClipboard();
                },
                5000)) {
            state.SkipWithError("the screenshot was not put back, or its owner did not take it again");
            break;
        }
    }
    state.counters["longest stall ms"] = stalls.longest;
}
BENCHMARK(BM_ResultToPasteKeystroke)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ScreenshotSnapshot(benchmark::State& state) {
    if (!onTestDesktop(state))
        return;
    X11Pasteboard pasteboard(X11Connection::instance());
    ScreenshotOwner owner;
    if (!owner.start()) {
        state.SkipWithError("the clipboard owner did not start");
        return;
    }
    double listed = 0;
    double kept = 0;
    for (auto _ : state) {
        std::optional<PendingContents> pending;
        std::optional<std::optional<PasteboardContents>> copy;
        const auto started = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point asked;
        [](X11Pasteboard& board, std::optional<PendingContents>& request,
           std::optional<std::optional<PasteboardContents>>& arrived,
           std::chrono::steady_clock::time_point& requested) -> QCoro::Task<void> {
            auto requesting = board.requestContents(PasteboardKind::general, {});
            request = co_await std::move(requesting);
            requested = std::chrono::steady_clock::now();
            arrived = co_await request->wait();
        }(pasteboard, pending, copy, asked);
        if (!spin([&] { return copy.has_value(); }, 30000) || !*copy) {
            state.SkipWithError("no copy came in");
            break;
        }
        const auto finished = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(finished - started).count());
        listed += std::chrono::duration<double, std::milli>(asked - started).count();
        kept = 0;
        for (const auto& item : (*copy)->items)
            kept += double(item.second.size());
    }
    if (state.iterations() > 0)
        state.counters["listed ms"] = listed / double(state.iterations());
    state.counters["kept MB"] = kept / (1024.0 * 1024.0);
}
BENCHMARK(BM_ScreenshotSnapshot)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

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
