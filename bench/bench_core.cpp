#include "app/Localization.h"
#include "core/OneShot.h"
#include "core/TaskHandle.h"
#include "core/TextMetrics.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

using namespace Qt::StringLiterals;

namespace {

QCoro::Task<void> awaitOnce(pelio::core::OneShot<int> waiter, int* sink) { *sink += co_await waiter.wait(); }

// One suspension and queued resumption through a one-shot waiter: the cost of every "wait for X" hop.
void BM_OneShotResume(benchmark::State& state) {
    int sink = 0;
    for (auto _ : state) {
        pelio::core::OneShot<int> waiter;
        awaitOnce(waiter, &sink);
        waiter.resume(1);
        QCoreApplication::sendPostedEvents();
    }
    benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_OneShotResume);

// Starting a task on the main thread and running it: the cost of each per-chunk audio hop.
void BM_StartTask(benchmark::State& state) {
    QObject context;
    int ran = 0;
    for (auto _ : state) {
        pelio::core::startTask(&context, [&ran](pelio::core::CancellationToken) -> QCoro::Task<void> {
            ++ran;
            co_return;
        });
        QCoreApplication::sendPostedEvents();
    }
    benchmark::DoNotOptimize(ran);
}
BENCHMARK(BM_StartTask);

// Counting the characters of a selection at the 2000-character limit (done at every press with a selection).
void BM_CharacterCount2000(benchmark::State& state) {
    const QString text = QString(1990, u'a') + u"👨‍👩‍👧中文éé"_s;
    for (auto _ : state)
        benchmark::DoNotOptimize(pelio::core::characterCount(text));
}
BENCHMARK(BM_CharacterCount2000);

void BM_LocalizedLookup(benchmark::State& state) {
    const QString key = u"error.voiceUnavailable"_s;
    for (auto _ : state)
        benchmark::DoNotOptimize(pelio::localized(key, u"Voice service is unavailable. Please try again."_s));
}
BENCHMARK(BM_LocalizedLookup);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
