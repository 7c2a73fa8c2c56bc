// The time a dictation takes, measured end to end against the local stand-in on loopback: the real
// pelio-flow, the hotkey through XTEST, flite's speech through the virtual microphone, the text landing in
// the target window. A plain program rather than a Google Benchmark: each sample is a whole dictation of
// real speech, and the figures are spans between events of different processes.
//
//   bash scripts/desktop-for-tests ./build/bench/pelio-bench-dictation [--dictations N] [--mode
//   classic|doubao|flow|all]
//
// For each mode (classic dictation on the Qwen recogniser, on the Doubao recogniser, Flow Mode) it runs N
// dictations (20 by default) of the same sentence, with the stand-in's general language model, and prints
// the median, 90th percentile, mean and extremes of:
//   release → processing       the key let go → the program has stopped the audio and shows "processing"
//   release → end of audio sent the key let go → the last audio of the utterance is on the wire (Flow Mode:
//   the
//                              commit that follows the last audio frame; classic: needs the program's
//                              "[Timing] audio.end-sent" line)
//   stand-in share             end of audio sent (else "processing") → the result is back: classic, the
//                              stand-in's answer to the polish request (its log line); Flow Mode, the
//                              response.done frame received
//   result → text              the result back → the text stamped by the window: the client's paste path
//                              (result read, clipboard set, Ctrl+V posted) and the window's paste
//   result → paste posted      needs the program's "[Timing] paste.posted" line
//   release → text             the whole wait the user sees
// and the CPU time pelio-flow uses per second of audio while listening (all its threads, from
// /proc/<pid>/task/*/schedstat), with its idle use for comparison.
//
// Lines "[Timing] <event> t=<ms since epoch>" the program prints are used where they exist: audio.end-sent
// (the last audio frame or end-of-audio event written to the relay's socket), result.received (the final
// result frame read) and paste.posted (the paste keystroke posted).
#include "DictationDesktop.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <cstdio>
#include <map>
#include <numeric>
#include <vector>

using namespace Qt::StringLiterals;
using namespace pelio::test;

namespace {

void say(const QString& line) {
    std::fputs(qPrintable(line + u'\n'), stdout);
    std::fflush(stdout);
}

// CPU time of every thread of `pid`, in nanoseconds.
qint64 cpuNanoseconds(qint64 pid) {
    qint64 total = 0;
    const QDir tasks(u"/proc/%1/task"_s.arg(pid));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile schedstat(tasks.filePath(task) + u"/schedstat"_s);
        if (schedstat.open(QIODevice::ReadOnly))
            total += schedstat.readAll().split(' ').value(0).trimmed().toLongLong();
    }
    return total;
}

// A "[Timing] <event> t=<ms>" line of the program, after `from`.
std::optional<qint64> timingOf(ChildProcess& app, const QString& event, qsizetype from) {
    const QString prefix = u"[Timing] "_s + event + u' ';
    const auto line = app.findLine([&](const QString& l) { return l.startsWith(prefix); }, from);
    if (!line)
        return std::nullopt;
    const qsizetype at = line->text.indexOf(u"t="_s);
    if (at < 0)
        return std::nullopt;
    bool ok = false;
    const qint64 ms = line->text.mid(at + 2).section(u' ', 0, 0).toLongLong(&ok);
    return ok ? std::optional<qint64>(ms) : std::nullopt;
}

std::optional<qint64> arrivalOf(ChildProcess& process, const std::function<bool(const QString&)>& match,
                                qsizetype from) {
    const auto line = process.findLine(match, from);
    return line ? std::optional<qint64>(line->atMs) : std::nullopt;
}

struct Series {
    QString name;
    std::vector<double> values;
    void add(std::optional<double> value) {
        if (value)
            values.push_back(*value);
    }
};

QString summary(const Series& series, const QString& unit) {
    if (series.values.empty())
        return u"  %1 not measured (no such event in the logs)"_s.arg(series.name, -28);
    std::vector<double> sorted = series.values;
    std::sort(sorted.begin(), sorted.end());
    auto at = [&](double q) {
        return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * double(sorted.size())))];
    };
    const double mean = std::accumulate(sorted.begin(), sorted.end(), 0.0) / double(sorted.size());
    return u"  %1 median %2 %7  p90 %3  mean %4  min %5  max %6  (n=%8)"_s.arg(series.name, -28)
        .arg(at(0.5), 7, 'f', 1)
        .arg(at(0.9), 7, 'f', 1)
        .arg(mean, 7, 'f', 1)
        .arg(sorted.front(), 7, 'f', 1)
        .arg(sorted.back(), 7, 'f', 1)
        .arg(unit)
        .arg(sorted.size());
}

struct Mode {
    QString name;
    QString recogniser;
    bool flowMode;
};

bool runMode(const Mode& mode, int dictations, const QString& sentence) {
    say(u"\n== %1: %2 dictations of \"%3\""_s.arg(mode.name).arg(dictations).arg(sentence));
    DictationDesktop desktop;
    StandInOptions standIn;
    standIn.recognisers = QStringList{mode.recogniser};
    AppSettings settings;
    settings.flowMode = mode.flowMode;
    QString error;
    if (!desktop.start(standIn, settings, &error)) {
        say(u"cannot start: "_s + error);
        say(desktop.report());
        return false;
    }
    ChildProcess& app = desktop.app().process();
    ChildProcess& backend = desktop.standIn().process();
    const qint64 pid = desktop.app().pid();

    // Idle use over two seconds, for comparison.
    const qint64 idleCpu = cpuNanoseconds(pid);
    const qint64 idleFrom = wallClockMs();
    waitUntil([] { return false; }, 2000);
    const double idleShare = double(cpuNanoseconds(pid) - idleCpu) / 1e6 / double(wallClockMs() - idleFrom);

    Series toProcessing{u"release → processing"_s, {}};
    Series toEndSent{u"release → end of audio sent"_s, {}};
    Series standInShare{u"stand-in share"_s, {}};
    Series resultToText{u"result → text"_s, {}};
    Series resultToPaste{u"result → paste posted"_s, {}};
    Series releaseToText{u"release → text"_s, {}};
    qint64 listeningCpu = 0;
    qint64 listeningMs = 0;
    int landed = 0;

    for (int i = 0; i < dictations; ++i) {
        desktop.window().set(u"subject"_s, QString());
        qint64 cpuAtListening = 0;
        qint64 cpuAtRelease = 0;
        qint64 listeningAt = 0;
        qint64 releaseAt = 0;
        const qsizetype backendMark = backend.mark();
        DictationSteps steps;
        steps.whileSpeaking = [&] {
            cpuAtListening = cpuNanoseconds(pid);
            listeningAt = wallClockMs();
        };
        steps.beforeRelease = [&] {
            cpuAtRelease = cpuNanoseconds(pid);
            releaseAt = wallClockMs();
        };
        const DictationOutcome outcome = desktop.dictate(sentence, u"subject"_s, steps);
        if (!outcome.landed) {
            say(u"  dictation %1 did not land (%2)"_s.arg(i + 1).arg(outcome.ending));
            continue;
        }
        ++landed;
        listeningCpu += cpuAtRelease - cpuAtListening;
        listeningMs += releaseAt - listeningAt;

        const qint64 released = outcome.releasedAtMs;
        const qsizetype from = outcome.releaseMark;
        const auto processing = arrivalOf(
            app, [](const QString& l) { return l == u"[Bubble] processing"_s; }, from);
        std::optional<qint64> endSent = timingOf(app, u"audio.end-sent"_s, from);
        if (!endSent && mode.flowMode)
            endSent = arrivalOf(
                app,
                [](const QString& l) {
                    return l.startsWith(u"[FlowDebug] turn="_s) &&
                           l.endsWith(u" tx input_audio_buffer.commit"_s);
                },
                from);
        std::optional<qint64> result = timingOf(app, u"result.received"_s, from);
        if (mode.flowMode) {
            if (!result)
                result = arrivalOf(
                    app,
                    [](const QString& l) {
                        return l.startsWith(u"[FlowDebug] turn="_s) && l.contains(u" rx response.done "_s);
                    },
                    from);
        } else {
            // The polish answer ends the stand-in's part of a classic dictation.
            const auto answered = arrivalOf(
                backend,
                [](const QString& l) { return l.startsWith(u"[Backend] POST /api/text/process 200"_s); },
                backendMark);
            if (answered)
                result = answered;
        }
        const auto pasted = timingOf(app, u"paste.posted"_s, from);
        const qint64 text = outcome.landed->atMs;

        auto span = [](std::optional<qint64> a, std::optional<qint64> b) -> std::optional<double> {
            if (!a || !b)
                return std::nullopt;
            return double(*b - *a);
        };
        toProcessing.add(span(released, processing));
        toEndSent.add(span(released, endSent));
        standInShare.add(span(endSent ? endSent : processing, result));
        resultToText.add(span(result, text));
        resultToPaste.add(span(result, pasted));
        releaseToText.add(span(released, text));
    }

    say(u"  landed %1 of %2; typed: \"%3\""_s.arg(landed)
            .arg(dictations)
            .arg(desktop.window().text(u"subject"_s).value_or(QString())));
    for (const Series* series :
         {&toProcessing, &toEndSent, &standInShare, &resultToText, &resultToPaste, &releaseToText})
        say(summary(*series, u"ms"_s));
    if (listeningMs > 0) {
        say(u"  CPU of pelio-flow while listening: %1 ms per second of audio (%2 s of audio); idle: %3 ms per second"_s
                .arg(double(listeningCpu) / 1e6 / (double(listeningMs) / 1000.0), 0, 'f', 1)
                .arg(double(listeningMs) / 1000.0, 0, 'f', 1)
                .arg(idleShare * 1000.0, 0, 'f', 1));
    }
    if (!desktop.stopAll(&error))
        say(u"  "_s + error);
    return landed == dictations;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    if (qEnvironmentVariable("PELIO_TEST_DESKTOP") != u"1"_s) {
        std::fputs(
            "pelio-bench-dictation presses keys and plays speech: run it inside scripts/desktop-for-tests\n",
            stderr);
        return 2;
    }
    int dictations = 20;
    QString only = u"all"_s;
    const QStringList arguments = application.arguments();
    for (qsizetype i = 1; i + 1 < arguments.size(); i += 2) {
        if (arguments[i] == u"--dictations"_s)
            dictations = std::max(1, arguments[i + 1].toInt());
        else if (arguments[i] == u"--mode"_s)
            only = arguments[i + 1];
    }

    const QString sentence = u"Please call me back when you get this message."_s;
    const std::vector<Mode> modes{
        {u"classic"_s, u"qwen"_s, false}, {u"doubao"_s, u"doubao"_s, false}, {u"flow"_s, u"qwen"_s, true}};
    const std::map<QString, QString> titles{{u"classic"_s, u"classic dictation, Qwen recogniser"_s},
                                            {u"doubao"_s, u"classic dictation, Doubao recogniser"_s},
                                            {u"flow"_s, u"Flow Mode"_s}};
    bool allLanded = true;
    for (const Mode& mode : modes) {
        if (only != u"all"_s && only != mode.name)
            continue;
        allLanded =
            runMode(Mode{titles.at(mode.name), mode.recogniser, mode.flowMode}, dictations, sentence) &&
            allLanded;
    }
    return allLanded ? 0 : 1;
}
