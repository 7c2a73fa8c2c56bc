/*
 * Times three wire-format paths of the recognisers on one fixed 100 ms PCM chunk: building a
 * Doubao audio frame, building a Qwen append event as UTF-8, and reading a gzip-compressed Doubao
 * result frame. Inputs are built before each timed loop, so only the encoding or decoding is
 * measured.
 */
#include "providers/DoubaoFrame.h"
#include "providers/Gzip.h"
#include "providers/QwenEvents.h"

#include "core/Clock.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <benchmark/benchmark.h>

#include <cmath>

using namespace Qt::StringLiterals;

namespace {

// 100 ms of 16 kHz mono 16-bit PCM: a spoken-level tone with some noise, so it compresses like speech.
QByteArray oneChunk() {
    QByteArray pcm(3200, Qt::Uninitialized);
    quint32 seed = 7;
    for (int i = 0; i < 1600; ++i) {
        // Noise comes from a linear congruential step: seed >> 20 spans 0..4095, so subtracting
        // 2048 centres it; 6000 plus at most 2048 stays within qint16.
        seed = seed * 1103515245u + 12345u;
        const double sample = 6000.0 * std::sin(2.0 * M_PI * 220.0 * i / 16000.0) + double(seed >> 20) - 2048.0;
        const auto value = static_cast<qint16>(sample);
        // Samples are stored little-endian, low byte first.
        pcm[2 * i] = static_cast<char>(value & 0xFF);
        pcm[2 * i + 1] = static_cast<char>((value >> 8) & 0xFF);
    }
    return pcm;
}

void doubaoAudioFrame(benchmark::State& state) {
    const QByteArray pcm = oneChunk();
    for (auto _ : state)
        benchmark::DoNotOptimize(pelio::doubao::buildAudioFrame(pcm, false));
}
BENCHMARK(doubaoAudioFrame);

// The append event as it goes out: identifier from the clock, base64 audio, compact JSON, UTF-8 for the
// socket.
void qwenAppendEvent(benchmark::State& state) {
    const QByteArray pcm = oneChunk();
    pelio::core::Clock& clock = pelio::core::Clock::system();
    // The identifier is made inside the loop, so its cost counts too.
    for (auto _ : state)
        benchmark::DoNotOptimize(pelio::qwen::audioAppendEvent(pelio::qwen::eventID(clock), pcm).toUtf8());
}
BENCHMARK(qwenAppendEvent);

void doubaoResultFrameRead(benchmark::State& state) {
    const QByteArray payload = pelio::gzip::compress(
        QJsonDocument(QJsonObject{{u"result"_s, QJsonObject{{u"text"_s, u"hello world, this is a test"_s}}}})
            .toJson(QJsonDocument::Compact));
    QByteArray frame("\x11\x90\x11\x00", 4);
    const auto size = static_cast<quint32>(payload.size());
    // The payload size follows the four header bytes, most significant byte first: 300 gives 00 00
    // 01 2C.
    for (int shift : {24, 16, 8, 0})
        frame.append(static_cast<char>((size >> shift) & 0xFF));
    frame.append(payload);
    for (auto _ : state)
        benchmark::DoNotOptimize(pelio::doubao::readServerFrame(frame));
}
BENCHMARK(doubaoResultFrameRead);

} // namespace

BENCHMARK_MAIN();
