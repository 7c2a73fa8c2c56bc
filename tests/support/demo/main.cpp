// pelio-demo: Pelio Flow at work on a desktop nobody sits at. Inside scripts/desktop-for-tests it starts
// the local stand-in, signs pelio-flow in through a one-time link, opens a text window and focuses a field,
// then holds the hotkey (right Control) through XTEST while flite's speech plays into the virtual
// microphone: a classic dictation, a Flow Mode dictation, and a spoken command on a selection. What lands
// in the field is printed as one "typed:" line each, with the time from the key's release to the text.
// Exits 0 when all three landed, 1 when one did not (the programs' last lines then go to standard error),
// 2 when the desktop could not be set up.
//
//   bash scripts/desktop-for-tests ./build/tests/pelio-demo     (what bash scripts/run does without DISPLAY)
#include "DictationDesktop.h"

#include <QCoreApplication>

#include <cstdio>

using namespace Qt::StringLiterals;
using namespace pelio::test;

namespace {

void say(const QString& line) {
    std::fputs(qPrintable(line + u'\n'), stdout);
    std::fflush(stdout);
}

void complain(const QString& line) {
    std::fputs(qPrintable(line + u'\n'), stderr);
    std::fflush(stderr);
}

QString quoted(QString text) {
    text.replace(u'\\', u"\\\\"_s).replace(u'"', u"\\\""_s).replace(u'\n', u"\\n"_s);
    return u'"' + text + u'"';
}

// One "typed:" line for what landed; false (and why) when nothing did.
bool reportTyped(const DictationOutcome& outcome, DictationDesktop& desktop) {
    if (!outcome.landed) {
        say(u"typed: nothing (the session ended with %1)"_s.arg(
            outcome.ending.isEmpty() ? u"no answer"_s : quoted(outcome.ending)));
        complain(desktop.report());
        return false;
    }
    say(u"typed: %1 (release → text %2 ms)"_s.arg(quoted(outcome.landed->text))
            .arg(outcome.releaseToTextMs()));
    return true;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariable("PELIO_TEST_DESKTOP") != u"1"_s || qEnvironmentVariableIsEmpty("DISPLAY")) {
        complain(
            u"pelio-demo presses keys and plays speech: run it inside the test desktop, "
            u"bash scripts/desktop-for-tests %1 (bash scripts/run does so when DISPLAY is not set)"_s.arg(
                QCoreApplication::applicationFilePath()));
        return 2;
    }

    const QString field = u"subject"_s;
    // Sentences the stand-in's general language model hears well in flite's voice.
    const QString classicSpeech = u"Please call me back when you get this message."_s;
    const QString flowSpeech = u"I think we should meet tomorrow morning."_s;
    const QString command = u"make it upper case"_s;

    DictationDesktop desktop;
    QString error;
    say(u"demo: starting the local stand-in and pelio-flow, signing in through a one-time link"_s);
    if (!desktop.start({}, AppSettings{}, &error, field, u"demo@example.com"_s)) {
        complain(u"demo: "_s + error);
        complain(desktop.report());
        return 2;
    }
    say(u"demo: signed in; backend %1, account service %2; the text window's %3 field has the focus"_s.arg(
        desktop.standIn().apiAuthority(), desktop.standIn().authAuthority(), field));

    bool allLanded = true;

    say(u"demo: classic dictation — holding right Control and saying %1"_s.arg(quoted(classicSpeech)));
    const DictationOutcome classic = desktop.dictate(classicSpeech, field);
    allLanded = reportTyped(classic, desktop) && allLanded;

    say(u"demo: switching Flow Mode on (pelio-flow restarts on its stored session)"_s);
    AppSettings flowMode;
    flowMode.flowMode = true;
    if (!desktop.restartApp(flowMode, &error) || !desktop.window().focus(field) ||
        !desktop.window().set(field, QString())) {
        complain(u"demo: "_s + (error.isEmpty() ? u"the text window did not answer"_s : error));
        complain(desktop.report());
        return 1;
    }
    say(u"demo: Flow Mode dictation — holding right Control and saying %1"_s.arg(quoted(flowSpeech)));
    const DictationOutcome flow = desktop.dictate(flowSpeech, field);
    allLanded = reportTyped(flow, desktop) && allLanded;

    // The command works on whatever the field holds: what was just dictated, else a sentence of its own.
    const std::optional<QString> current = desktop.window().text(field);
    QString selected = current.value_or(QString());
    if (selected.trimmed().isEmpty()) {
        selected = u"the quick brown fox jumps over the lazy dog"_s;
        desktop.window().set(field, selected);
    }
    if (!desktop.window().select(field, 0, static_cast<int>(selected.size()))) {
        complain(u"demo: the text window did not select its text"_s);
        complain(desktop.report());
        return 1;
    }
    say(u"demo: command on a selection — %1 selected, holding right Control and saying %2"_s.arg(
        quoted(selected), quoted(command)));
    const DictationOutcome edited = desktop.dictate(command, field);
    allLanded = reportTyped(edited, desktop) && allLanded;

    if (!desktop.stopAll(&error)) {
        complain(u"demo: "_s + error);
        complain(desktop.report());
        return 1;
    }
    say(allLanded ? u"demo: all three landed"_s : u"demo: a dictation did not land"_s);
    return allLanded ? 0 : 1;
}
