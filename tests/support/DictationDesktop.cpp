#include "DictationDesktop.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTimer>
#include <QUrl>
#include <QtEndian>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

#ifndef PELIO_APP_PROGRAM
// Defaults for when the build does not name the programs; an empty speak script makes Speech fall
// back to flite.
#define PELIO_APP_PROGRAM "pelio-flow"
#endif
#ifndef PELIO_STAND_IN_PROGRAM
#define PELIO_STAND_IN_PROGRAM "pelio-local-backend"
#endif
#ifndef PELIO_TARGET_WINDOW_PROGRAM
#define PELIO_TARGET_WINDOW_PROGRAM "pelio-target-window"
#endif
#ifndef PELIO_SPEAK_SCRIPT
#define PELIO_SPEAK_SCRIPT ""
#endif

namespace pelio::test {

namespace {
// What is kept of a child's output: a longer line is cut, and lines beyond the budget are dropped.
constexpr qsizetype maximumLineBytes = 16 * 1024;
// A line longer than maximumLineBytes is cut to that length. Once maximumKeptBytes of line text is
// kept, any further line that would exceed the budget is only counted as dropped.
constexpr qsizetype maximumKeptBytes = 16 * 1024 * 1024;
// Upper bounds of real events: a program starting, a sign-in round trip, an answer.
constexpr int startLimitMs = 30000;
constexpr int answerLimitMs = 20000;

// Written into the app's configuration as SupabaseAnonKey.
const QString anonKey = u"pelio-local-anon-key"_s;

bool hasPrefix(const QString& line, const QString& prefix) {
    return line.startsWith(prefix);
}

// Pauses for `ms` while events keep being handled.
void settle(int ms) {
    // The condition never holds, so waitUntil always runs for the full ms.
    waitUntil([] { return false; }, ms);
}
} // namespace

// Output lines and speech starts are stamped with wall time in milliseconds since the epoch.
qint64 wallClockMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

// Checks once before entering the loop, then every 5 ms inside a nested event loop, so signals
// such as child output keep being delivered. The deadline is only noticed on a tick. The final
// check means a condition that became true on the last tick still counts. Returns whether the
// condition held.
bool waitUntil(const std::function<bool()>& done, int limitMs) {
    if (done())
        return true;
    QElapsedTimer timer;
    timer.start();
    QEventLoop loop;
    QTimer tick;
    tick.setInterval(5);
    bool result = false;
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        if (done()) {
            result = true;
            loop.quit();
        } else if (timer.elapsed() >= limitMs) {
            loop.quit();
        }
    });
    tick.start();
    loop.exec();
    return result || done();
}

// ---- ChildProcess
// ------------------------------------------------------------------------------------------

ChildProcess::ChildProcess(QString name) : m_name(std::move(name)) {}

// A child still running when its owner goes is killed and waited for.
ChildProcess::~ChildProcess() {
    if (isRunning())
        kill();
}

// Refuses while a child is running. Each start makes a new QProcess but keeps the lines gathered
// so far, so marks taken before a restart stay valid and a restarted app's output follows its
// earlier run. Returns false, with the reason in the end state, when the program does not start
// within startLimitMs.
bool ChildProcess::start(const QString& program, const QStringList& arguments,
                         const QProcessEnvironment& environment) {
    if (isRunning())
        return false;
    m_process = std::make_unique<QProcess>();
    QProcess* process = m_process.get();
    process->setProgram(program);
    process->setArguments(arguments);
    process->setProcessEnvironment(environment);
    // A child outlives no test: it is killed when this process ends, however it ends.
    process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    QObject::connect(process, &QProcess::readyReadStandardOutput, process,
                     [this] { readChannel(QProcess::StandardOutput); });
    QObject::connect(process, &QProcess::readyReadStandardError, process,
                     [this] { readChannel(QProcess::StandardError); });
    // On exit, reads what is left on both channels and flushes any unterminated last line before
    // recording the end state. terminate, Speech and stopAll compare that text against "exit
    // status 0".
    QObject::connect(process, &QProcess::finished, process, [this](int code, QProcess::ExitStatus status) {
        readChannel(QProcess::StandardOutput);
        readChannel(QProcess::StandardError);
        append(m_lines, m_pendingOut, {}, true);
        append(m_errors, m_pendingErr, {}, true);
        m_endState =
            status == QProcess::CrashExit ? u"crashed (killed by a signal)"_s : u"exit status %1"_s.arg(code);
    });
    m_endState = u"running"_s;
    process->start();
    if (!process->waitForStarted(startLimitMs)) {
        m_endState = u"did not start: "_s + process->errorString();
        return false;
    }
    return true;
}

bool ChildProcess::isRunning() const {
    return m_process && m_process->state() != QProcess::NotRunning;
}

// 0 stands for no running process.
qint64 ChildProcess::pid() const {
    return isRunning() ? m_process->processId() : 0;
}

// Each call sends one line; nothing is sent once the child has ended.
void ChildProcess::write(const QString& line) {
    if (isRunning())
        m_process->write((line + u'\n').toUtf8());
}

void ChildProcess::readChannel(QProcess::ProcessChannel channel) {
    if (!m_process)
        return;
    if (channel == QProcess::StandardOutput)
        append(m_lines, m_pendingOut, m_process->readAllStandardOutput(), false);
    else
        append(m_errors, m_pendingErr, m_process->readAllStandardError(), false);
}

// Adds bytes to the pending buffer and turns every complete line into an OutputLine stamped with
// the time of this read, not of the child's write. With pending "abc", newline, "def", the line
// "abc" is kept and "def" waits for its newline. A partial line grown past maximumLineBytes is
// kept as a line of its own, and so is any remainder when flush is set on exit. For an overlong
// one only the first maximumLineBytes survive and the rest is discarded.
void ChildProcess::append(QList<OutputLine>& into, QByteArray& pending, const QByteArray& bytes, bool flush) {
    const qint64 now = wallClockMs();
    pending.append(bytes);
    auto keep = [&](const QByteArray& line) {
        const QByteArray kept = line.left(maximumLineBytes);
        // The budget is checked per line, so after one line is dropped a shorter later one may
        // still fit.
        if (m_keptBytes + kept.size() > maximumKeptBytes) {
            ++m_dropped;
            return;
        }
        m_keptBytes += kept.size();
        into.append(OutputLine{now, QString::fromUtf8(kept)});
    };
    qsizetype newline;
    while ((newline = pending.indexOf('\n')) >= 0) {
        keep(pending.left(newline));
        pending.remove(0, newline + 1);
    }
    if (pending.size() > maximumLineBytes || (flush && !pending.isEmpty())) {
        keep(pending);
        pending.clear();
    }
}

// Returns the first matching line at or after from, treating a negative from as 0, and reports its
// index when asked.
std::optional<OutputLine> ChildProcess::findLine(const std::function<bool(const QString&)>& match,
                                                 qsizetype from, qsizetype* index) const {
    for (qsizetype i = std::max<qsizetype>(from, 0); i < m_lines.size(); ++i) {
        if (match(m_lines[i].text)) {
            if (index)
                *index = i;
            return m_lines[i];
        }
    }
    return std::nullopt;
}

std::optional<OutputLine> ChildProcess::waitForLine(const std::function<bool(const QString&)>& match,
                                                    qsizetype from, int limitMs, qsizetype* index) {
    // A process that has ended prints nothing more: no use waiting for it.
    waitUntil([&] { return findLine(match, from).has_value() || !isRunning(); }, limitMs);
    // Searched again after the wait, so a line that arrived together with the child's exit is
    // still found.
    return findLine(match, from, index);
}

std::optional<OutputLine> ChildProcess::waitForPrefix(const QString& prefix, qsizetype from, int limitMs,
                                                      qsizetype* index) {
    return waitForLine([&prefix](const QString& line) { return line.startsWith(prefix); }, from, limitMs,
                       index);
}

// Counts the lines from from onward that start with prefix.
qsizetype ChildProcess::countLines(const QString& prefix, qsizetype from) const {
    qsizetype count = 0;
    for (qsizetype i = std::max<qsizetype>(from, 0); i < m_lines.size(); ++i)
        count += m_lines[i].text.startsWith(prefix) ? 1 : 0;
    return count;
}

// Returns true only when the child ended with exit status 0, including a child that had already
// ended before this call. A child still running after limitMs is killed. The end state is
// rewritten after waitForFinished, so the finished handler's crash text does not replace the
// timeout reason.
bool ChildProcess::terminate(int limitMs) {
    if (isRunning()) {
        const qint64 id = m_process->processId();
        ::kill(static_cast<pid_t>(id), SIGCONT); // a stopped process cannot act on SIGTERM
        ::kill(static_cast<pid_t>(id), SIGTERM);
        if (!waitUntil([this] { return !isRunning(); }, limitMs)) {
            m_process->kill();
            m_process->waitForFinished(10000);
            m_endState = u"did not end within %1 ms of SIGTERM; killed"_s.arg(limitMs);
            return false;
        }
    }
    return m_endState == u"exit status 0"_s;
}

// Waits up to 10 seconds with events flowing, then up to another 10 seconds in a blocking wait.
void ChildProcess::kill() {
    if (!isRunning())
        return;
    m_process->kill();
    if (!waitUntil([this] { return !isRunning(); }, 10000))
        m_process->waitForFinished(10000);
}

// True only when the child is running and kill accepted the signal.
bool ChildProcess::sendSignal(int signalNumber) {
    return isRunning() && ::kill(static_cast<pid_t>(m_process->processId()), signalNumber) == 0;
}

QString ChildProcess::endState() const {
    return m_endState;
}

// A negative count gives every line; otherwise it gives the last count lines of each stream, so 25
// with 100 lines kept starts at index 75. Error output and the dropped-line count are added only
// when there is something to show.
QString ChildProcess::recentOutput(qsizetype count) const {
    auto firstOf = [count](const QList<OutputLine>& lines) {
        return count < 0 ? 0 : std::max<qsizetype>(0, lines.size() - count);
    };
    QString text = u"---- %1 (%2), %3:\n"_s.arg(m_name, m_endState,
                                                count < 0 ? u"its output"_s : u"last lines of its output"_s);
    for (qsizetype i = firstOf(m_lines); i < m_lines.size(); ++i)
        text += u"  "_s + m_lines[i].text + u'\n';
    if (!m_errors.isEmpty()) {
        text += u"  -- its error output:\n"_s;
        for (qsizetype i = firstOf(m_errors); i < m_errors.size(); ++i)
            text += u"  "_s + m_errors[i].text + u'\n';
    }
    if (m_dropped > 0)
        text += u"  (%1 lines beyond the limit were dropped)\n"_s.arg(m_dropped);
    return text;
}

// ---- StandIn
// -----------------------------------------------------------------------------------------------

StandIn::StandIn(QString program, QString dataDir)
    : m_program(std::move(program)), m_dataDir(std::move(dataDir)) {}

bool StandIn::start(const StandInOptions& options, QString* error) {
    m_options = options;
    m_paused = false;
    QStringList arguments{u"--data-dir"_s,   m_dataDir,
                          u"--api-port"_s,   QString::number(m_apiPort),
                          u"--auth-port"_s,  QString::number(m_authPort),
                          u"--relay-port"_s, QString::number(m_relayPort)};
    if (!options.recognisers.isEmpty())
        arguments << u"--asr-provider"_s << options.recognisers.join(u',');
    if (!options.grammarFile.isEmpty())
        arguments << u"--grammar"_s << options.grammarFile;
    arguments << options.extraArguments;

    // Only output after this point counts, so lines from an earlier run are ignored.
    const qsizetype mark = m_process.mark();
    if (!m_process.start(m_program, arguments, QProcessEnvironment::systemEnvironment())) {
        *error = u"pelio-local-backend: "_s + m_process.endState();
        return false;
    }
    // Its last line of start-up, or the reason it did not start.
    const auto last = m_process.waitForLine(
        [](const QString& line) {
            return line.startsWith(u"[LocalBackend] One-time sign-in links"_s) ||
                   line.startsWith(u"[LocalBackend] Cannot start"_s) ||
                   line.startsWith(u"[LocalBackend] Invalid option"_s);
        },
        mark, startLimitMs);
    if (!last || !last->text.startsWith(u"[LocalBackend] One-time sign-in links"_s)) {
        *error = u"pelio-local-backend did not start: "_s + (last ? last->text : m_process.endState());
        m_process.kill();
        return false;
    }
    auto portAfter = [&](const QString& label) -> quint16 {
        const auto line = m_process.findLine([&](const QString& l) { return l.startsWith(label); }, mark);
        if (!line)
            return 0;
        const QString address = line->text.mid(label.size()).trimmed().section(u' ', 0, 0);
        return static_cast<quint16>(std::max(0, QUrl(address).port()));
    };
    m_apiPort = portAfter(u"[LocalBackend] Backend API:"_s);
    m_authPort = portAfter(u"[LocalBackend] Auth service:"_s);
    m_relayPort = portAfter(u"[LocalBackend] Relay:"_s);
    if (m_apiPort == 0 || m_authPort == 0 || m_relayPort == 0) {
        *error = u"pelio-local-backend did not say where it listens"_s;
        return false;
    }
    return true;
}

// m_paused is set only when SIGSTOP was delivered.
bool StandIn::pause() {
    m_paused = m_process.sendSignal(SIGSTOP);
    return m_paused;
}

// Clears m_paused even when SIGCONT could not be sent.
bool StandIn::resume() {
    const bool resumed = m_process.sendSignal(SIGCONT);
    m_paused = false;
    return resumed;
}

// Host and port only; configure writes the scheme into the configuration separately.
QString StandIn::apiAuthority() const {
    return u"127.0.0.1:%1"_s.arg(m_apiPort);
}
QString StandIn::authAuthority() const {
    return u"127.0.0.1:%1"_s.arg(m_authPort);
}

namespace {
QList<QJsonObject> outboxMails(const QString& path) {
    QList<QJsonObject> mails;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return mails;
    const QByteArray content = file.read(4 * 1024 * 1024);
    for (const QByteArray& line : content.split('\n')) {
        const QJsonObject mail = QJsonDocument::fromJson(line).object();
        if (!mail.isEmpty())
            mails.append(mail);
    }
    return mails;
}
} // namespace

// Taken before a sign-in as the index from which new mails are searched.
qsizetype StandIn::mailCount() const {
    return outboxMails(m_dataDir + u"/outbox.jsonl"_s).size();
}

// Rereads the whole outbox on each poll. Returns the link of the first mail to address at index
// after or later, or nothing when none appears within limitMs.
std::optional<QString> StandIn::waitForSignInLink(const QString& address, qsizetype after, int limitMs) {
    std::optional<QString> link;
    waitUntil(
        [&] {
            const QList<QJsonObject> mails = outboxMails(m_dataDir + u"/outbox.jsonl"_s);
            for (qsizetype i = after; i < mails.size(); ++i) {
                if (mails[i].value(u"to"_s).toString() == address) {
                    link = mails[i].value(u"link"_s).toString();
                    return true;
                }
            }
            return false;
        },
        limitMs);
    return link;
}

// ---- PelioFlowApp
// ------------------------------------------------------------------------------------------

PelioFlowApp::PelioFlowApp(QString program, QString home)
    : m_program(std::move(program)), m_home(std::move(home)) {}

// Lies under the .config folder that start hands the app as XDG_CONFIG_HOME.
QString PelioFlowApp::settingsFile() const {
    return m_home + u"/.config/Pelio/Pelio Flow.conf"_s;
}

bool PelioFlowApp::configure(const StandIn& standIn, const AppSettings& settings, QString* error) {
    for (const QString& folder : {u"/.config/Pelio"_s, u"/.local/share"_s, u"/.cache"_s, u"/tmp"_s}) {
        if (!QDir().mkpath(m_home + folder)) {
            *error = u"cannot make "_s + m_home + folder;
            return false;
        }
    }
    const QJsonObject configuration{
        {u"PelioAPIScheme"_s, u"http"_s}, {u"PelioAPIBaseURL"_s, standIn.apiAuthority()},
        {u"SupabaseScheme"_s, u"http"_s}, {u"SupabaseURL"_s, standIn.authAuthority()},
        {u"SupabaseAnonKey"_s, anonKey},  {u"PelioRealtimeCAFile"_s, standIn.caFile()}};
    QFile file(m_home + u"/configuration.json"_s);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(QJsonDocument(configuration).toJson()) < 0) {
        *error = u"cannot write "_s + file.fileName();
        return false;
    }
    file.close();

    QSettings stored(settingsFile(), QSettings::IniFormat);
    stored.setValue(u"hotkeyMode"_s, settings.hotkeyMode);
    stored.setValue(u"flowModeEnabled"_s, settings.flowMode);
    // Set by hand: the first-start default leaves Flow Mode as it is.
    stored.setValue(u"flowModeUserConfigured"_s, true);
    stored.setValue(u"outputLanguage"_s, settings.outputLanguage);
    stored.setValue(u"onboardingCompleted"_s, true);
    stored.sync();
    if (stored.status() != QSettings::NoError) {
        *error = u"cannot write "_s + settingsFile();
        return false;
    }
    return true;
}

// Reads a stored value back as a string, empty when the key is absent.
QString PelioFlowApp::storedSetting(const QString& key) const {
    return QSettings(settingsFile(), QSettings::IniFormat).value(key).toString();
}

// Every per-user folder and the configuration file point inside m_home, so each run starts from
// its own configuration and settings.
bool PelioFlowApp::start(const QStringList& arguments, QString* error) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"HOME"_s, m_home);
    environment.insert(u"XDG_CONFIG_HOME"_s, m_home + u"/.config"_s);
    environment.insert(u"XDG_DATA_HOME"_s, m_home + u"/.local/share"_s);
    environment.insert(u"XDG_CACHE_HOME"_s, m_home + u"/.cache"_s);
    environment.insert(u"TMPDIR"_s, m_home + u"/tmp"_s);
    environment.insert(u"PELIO_CONFIG_FILE"_s, m_home + u"/configuration.json"_s);
    // Forces X11, the display XKeyboard sends its XTEST key events to.
    environment.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
    // As a desktop session starts it: the accessibility bus is found through the session bus.
    environment.remove(u"AT_SPI_BUS_ADDRESS"_s);
    if (!m_process.start(m_program, arguments, environment)) {
        *error = u"pelio-flow: "_s + m_process.endState();
        return false;
    }
    return true;
}

// Waits from from for any of the five outcome lines the app prints about sign-in, so a failure
// ends the wait early. Success needs "Signed in as" followed by the expected address and then '.'
// or ','. The line must also carry no note that the hotkey could not be registered.
bool PelioFlowApp::waitUntilSignedIn(qsizetype from, QString* error) {
    const auto line = m_process.waitForLine(
        [](const QString& l) {
            return l.startsWith(u"[Pelio] Signed in as"_s) || l.startsWith(u"[Pelio] Not signed in"_s) ||
                   l.startsWith(u"[Pelio] Could not send"_s) ||
                   l.startsWith(u"[Pelio] That link did not"_s) ||
                   l.startsWith(u"[Pelio] That is not a sign-in link"_s);
        },
        from, answerLimitMs);
    if (!line || !line->text.startsWith(u"[Pelio] Signed in as"_s)) {
        *error = u"pelio-flow did not sign in: "_s + (line ? line->text : m_process.endState());
        return false;
    }
    // It names the account it signed in to.
    if (!line->text.startsWith(u"[Pelio] Signed in as "_s + m_address + u'.') &&
        !line->text.startsWith(u"[Pelio] Signed in as "_s + m_address + u',')) {
        *error = u"pelio-flow signed in, but not as "_s + m_address + u": "_s + line->text;
        return false;
    }
    if (line->text.contains(u"could not be registered"_s)) {
        *error = u"pelio-flow has no hotkey: "_s + line->text;
        return false;
    }
    return true;
}

// The mail count and the output mark are taken before starting, so only a link mailed during this
// run and a result printed by it count. The link is written to the app's standard input once it
// arrives.
bool PelioFlowApp::signIn(StandIn& standIn, const QString& address, QString* error) {
    m_address = address;
    const qsizetype mails = standIn.mailCount();
    const qsizetype mark = m_process.mark();
    if (!start({u"--sign-in"_s, address}, error))
        return false;
    const std::optional<QString> link = standIn.waitForSignInLink(address, mails, answerLimitMs);
    if (!link) {
        *error = u"no sign-in link was mailed to "_s + address;
        return false;
    }
    // Pasted as a person would: the stand-in's verify link, whose redirect the program follows itself.
    m_process.write(*link);
    return waitUntilSignedIn(mark, error);
}

// Starts without --sign-in and waits for the same outcome lines; used for a restart after signIn
// has run.
bool PelioFlowApp::startSignedIn(QString* error) {
    const qsizetype mark = m_process.mark();
    return start({}, error) && waitUntilSignedIn(mark, error);
}

// True only when the app ended with exit status 0.
bool PelioFlowApp::quit() {
    return m_process.terminate();
}

// ---- TextWindow
// --------------------------------------------------------------------------------------------

TextWindow::TextWindow(QString program) : m_program(std::move(program)) {}

// Starts the window with --report-changes, whose changed lines are what changes parses, and waits
// for its ready line.
bool TextWindow::start(QString* error) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
    // Given the bus address, Qt 6.4 never switches its accessibility bridge on; without it, it joins the
    // registry through the session bus.
    environment.remove(u"AT_SPI_BUS_ADDRESS"_s);
    const qsizetype mark = m_process.mark();
    if (!m_process.start(m_program, {u"--report-changes"_s}, environment) ||
        !m_process.waitForPrefix(u"ready"_s, mark, startLimitMs)) {
        *error = u"the target window did not come up: "_s + m_process.endState();
        return false;
    }
    return true;
}

// Asks the window to quit over its input and gives it 5 seconds before falling back to terminate.
// A window that leaves in time counts as success whatever its exit code.
bool TextWindow::quit() {
    if (!m_process.isRunning())
        return true;
    m_process.write(u"quit"_s);
    if (waitUntil([this] { return !m_process.isRunning(); }, 5000))
        return true;
    return m_process.terminate();
}

// The mark is taken before writing, so the answer must be printed after the request. Returns the
// whole answer line, or nothing on timeout.
std::optional<QString> TextWindow::command(const QString& line, const QString& answerPrefix, int limitMs) {
    const qsizetype mark = m_process.mark();
    m_process.write(line);
    const auto answer = m_process.waitForPrefix(answerPrefix, mark, limitMs);
    if (!answer)
        return std::nullopt;
    return answer->text;
}

// Each answer prefix echoes the field name, so an answer about another field is not taken.
bool TextWindow::focus(const QString& field) {
    return command(u"focus "_s + field, u"focused "_s + field).has_value();
}

bool TextWindow::set(const QString& field, const QString& text) {
    return command(u"set "_s + field + u' ' + text, u"set "_s + field).has_value();
}

bool TextWindow::select(const QString& field, int start, int count) {
    return command(u"select %1 %2 %3"_s.arg(field).arg(start).arg(count), u"selected "_s + field).has_value();
}

namespace {
// The window writes newlines as a backslash followed by n, which keeps each answer on one line.
QString unescapeLine(QString text) {
    return text.replace(u"\\n"_s, u"\n"_s);
}
} // namespace

// For field body, the answer "text body=a" followed by an escaped newline and "b" yields a, a real
// newline, then b.
std::optional<QString> TextWindow::text(const QString& field) {
    const QString prefix = u"text "_s + field + u'=';
    const auto answer = command(u"text "_s + field, prefix);
    if (!answer)
        return std::nullopt;
    return unescapeLine(answer->mid(prefix.size()));
}

std::optional<QString> TextWindow::selection(const QString& field) {
    const QString prefix = u"selection "_s + field + u'=';
    const auto answer = command(u"selection "_s + field, prefix);
    if (!answer)
        return std::nullopt;
    return unescapeLine(answer->mid(prefix.size()));
}

// A round trip: once synced appears, every line the window printed before it has been read.
bool TextWindow::sync() {
    return command(u"sync"_s, u"synced"_s).has_value();
}

// The prefix ends in a space, so a field named body does not match bodyx. "changed body 1234 hi
// there" gives stamp 1234 and text "hi there". Without a second space the text is empty, and a
// stamp that is not a number reads as 0.
QList<FieldChange> TextWindow::changes(const QString& field, qsizetype from) const {
    // "changed <field> <ms> <text>"
    QList<FieldChange> found;
    const QString prefix = u"changed "_s + field + u' ';
    const QList<OutputLine>& lines = m_process.lines();
    for (qsizetype i = std::max<qsizetype>(from, 0); i < lines.size(); ++i) {
        if (!lines[i].text.startsWith(prefix))
            continue;
        const QString rest = lines[i].text.mid(prefix.size());
        const qsizetype blank = rest.indexOf(u' ');
        const QString stamp = blank < 0 ? rest : rest.left(blank);
        found.append(FieldChange{stamp.toLongLong(), field,
                                 blank < 0 ? QString() : unescapeLine(rest.mid(blank + 1))});
    }
    return found;
}

// Returns the earliest change from from onward, and stops waiting early if the window exits.
std::optional<FieldChange> TextWindow::waitForChange(const QString& field, qsizetype from, int limitMs) {
    waitUntil([&] { return !changes(field, from).isEmpty() || !m_process.isRunning(); }, limitMs);
    const QList<FieldChange> found = changes(field, from);
    if (found.isEmpty())
        return std::nullopt;
    return found.first();
}

// Counts the window's clipboard lines from from onward.
qsizetype TextWindow::clipboardChanges(qsizetype from) const {
    return m_process.countLines(u"clipboard "_s, from);
}

// ---- XKeyboard
// ---------------------------------------------------------------------------------------------

XKeyboard::XKeyboard() {
    // Keeps the display only when XTEST is present; otherwise m_display stays null and every send
    // fails.
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
        XCloseDisplay(display);
        return;
    }
    m_display = display;
}

XKeyboard::~XKeyboard() {
    releaseAll();
    if (m_display)
        XCloseDisplay(m_display);
}

// A keysym with no keycode on this keyboard fails. XSync pushes the event to the server before
// returning. m_held tracks pressed keys so releaseAll can let go of them.
bool XKeyboard::send(unsigned long keysym, bool down) {
    if (!m_display)
        return false;
    const KeyCode code = XKeysymToKeycode(m_display, keysym);
    if (code == 0)
        return false;
    if (!XTestFakeKeyEvent(m_display, code, down ? True : False, CurrentTime))
        return false;
    XSync(m_display, False);
    if (down && !m_held.contains(keysym))
        m_held.append(keysym);
    else if (!down)
        m_held.removeAll(keysym);
    return true;
}

bool XKeyboard::press(unsigned long keysym) {
    return send(keysym, true);
}
bool XKeyboard::release(unsigned long keysym) {
    return send(keysym, false);
}
bool XKeyboard::tap(unsigned long keysym) {
    return send(keysym, true) && send(keysym, false);
}

// Iterates over a copy because each send removes its key from m_held.
void XKeyboard::releaseAll() {
    const QList<unsigned long> held = m_held;
    for (unsigned long keysym : held)
        send(keysym, false);
}

// ---- Speech
// ------------------------------------------------------------------------------------------------

Speech::Speech(QString folder, QString speakScript)
    : m_folder(std::move(folder)), m_speakScript(std::move(speakScript)) {}

// Returns the cached file for text already spoken. New files are numbered by the cache size, so
// the first is speech-1.wav; a failed synthesis is not cached, so its number is reused. The speak
// script runs under bash when it exists, and flite runs otherwise. A run that exits non-zero,
// outlasts 60 seconds or writes a WAV without a readable length fails, with the merged output as
// the reason.
std::optional<QString> Speech::prepare(const QString& text, QString* error) {
    if (const auto known = m_files.constFind(text); known != m_files.cend())
        return *known;
    if (!QDir().mkpath(m_folder)) {
        *error = u"cannot make "_s + m_folder;
        return std::nullopt;
    }
    const QString file = m_folder + u"/speech-%1.wav"_s.arg(m_files.size() + 1);
    QProcess synthesis;
    synthesis.setProcessChannelMode(QProcess::MergedChannels);
    if (!m_speakScript.isEmpty() && QFileInfo::exists(m_speakScript))
        synthesis.start(u"bash"_s, {m_speakScript, u"--wav"_s, file, text});
    else
        synthesis.start(u"flite"_s, {u"-voice"_s, u"rms"_s, u"-t"_s, text, u"-o"_s, file});
    if (!synthesis.waitForFinished(60000) || synthesis.exitStatus() != QProcess::NormalExit ||
        synthesis.exitCode() != 0 || durationMs(file) <= 0) {
        *error = u"speech synthesis failed for \"%1\": %2"_s.arg(
            text, QString::fromUtf8(synthesis.readAll()).trimmed());
        return std::nullopt;
    }
    m_files.insert(text, file);
    return file;
}

// Walks the chunks after the 12-byte header, taking the sample rate and bytes per frame from fmt
// and the length from data. A 16000 Hz file of 2-byte frames with 64000 data bytes gives 64000 / 2
// = 32000 frames, and 32000 * 1000 / 16000 = 2000 ms. Returns -1 when the file is not a WAV, when
// data comes before a usable fmt, or when no data chunk is found.
int Speech::durationMs(const QString& wavFile) {
    // RIFF: the "fmt " chunk gives the rate and frame size, the "data" chunk the length.
    QFile file(wavFile);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray bytes = file.read(64 * 1024 * 1024);
    if (bytes.size() < 12 || !bytes.startsWith("RIFF") || bytes.mid(8, 4) != "WAVE")
        return -1;
    quint32 rate = 0;
    quint16 frameBytes = 0;
    qsizetype at = 12;
    while (at + 8 <= bytes.size()) {
        const QByteArray id = bytes.mid(at, 4);
        quint32 size = qFromLittleEndian<quint32>(bytes.constData() + at + 4);
        const qsizetype body = at + 8;
        if (id == "fmt " && body + 16 <= bytes.size()) {
            rate = qFromLittleEndian<quint32>(bytes.constData() + body + 4);
            frameBytes = qFromLittleEndian<quint16>(bytes.constData() + body + 12);
        } else if (id == "data") {
            // A stream writer may leave the size unset: the rest of the file is the data then.
            if (size == 0 || size == 0xffffffffu || body + qsizetype(size) > bytes.size())
                size = static_cast<quint32>(bytes.size() - body);
            if (rate == 0 || frameBytes == 0)
                return -1;
            return static_cast<int>(qint64(size) / frameBytes * 1000 / rate);
        }
        // A chunk of odd size is followed by one pad byte.
        at = body + size + (size & 1);
    }
    return -1;
}

// Refuses while the previous speech still plays, and records its length and start time before
// handing the file to paplay.
bool Speech::start(const QString& text, QString* error) {
    const std::optional<QString> file = prepare(text, error);
    if (!file)
        return false;
    if (m_player.isRunning()) {
        *error = u"the last speech is still playing"_s;
        return false;
    }
    m_lastDurationMs = durationMs(*file);
    m_startedAtMs = wallClockMs();
    if (!m_player.start(u"paplay"_s, {*file}, QProcessEnvironment::systemEnvironment())) {
        *error = u"paplay: "_s + m_player.endState();
        return false;
    }
    return true;
}

// True only when the player ended with exit status 0 within limitMs.
bool Speech::waitUntilPlayed(int limitMs) {
    waitUntil([this] { return !m_player.isRunning(); }, limitMs);
    return !m_player.isRunning() && m_player.endState() == u"exit status 0"_s;
}

void Speech::stop() {
    m_player.kill();
}

// ---- Programs and DictationDesktop
// -------------------------------------------------------------------------

Programs Programs::built() {
    return Programs{QStringLiteral(PELIO_APP_PROGRAM), QStringLiteral(PELIO_STAND_IN_PROGRAM),
                    QStringLiteral(PELIO_TARGET_WINDOW_PROGRAM), QStringLiteral(PELIO_SPEAK_SCRIPT)};
}

DictationDesktop::DictationDesktop(Programs programs)
    : m_dir(QDir::tempPath() + u"/pelio-dictation-XXXXXX"_s), m_folder(m_dir.path()),
      m_programs(std::move(programs)), m_standIn(m_programs.standIn, m_folder + u"/stand-in"_s),
      m_app(m_programs.app, m_folder + u"/home"_s), m_window(m_programs.window),
      m_speech(m_folder + u"/speech"_s, m_programs.speakScript) {
    // PELIO_KEEP_DICTATION_FOLDER=1 keeps the folder (logs, settings, stand-in data) for a look afterwards.
    m_dir.setAutoRemove(qEnvironmentVariable("PELIO_KEEP_DICTATION_FOLDER") != u"1"_s);
}

// Stops everything, discarding the error text.
DictationDesktop::~DictationDesktop() {
    QString ignored;
    stopAll(&ignored);
}

bool DictationDesktop::start(const StandInOptions& standIn, const AppSettings& settings, QString* error,
                             const QString& field, const QString& address) {
    if (!m_dir.isValid()) {
        *error = u"no temporary folder"_s;
        return false;
    }
    if (!m_keyboard.isOpen()) {
        *error = u"no X display with XTEST (DISPLAY=%1)"_s.arg(qEnvironmentVariable("DISPLAY"));
        return false;
    }
    if (!m_standIn.start(standIn, error) || !m_app.configure(m_standIn, settings, error) ||
        !m_app.signIn(m_standIn, address, error) || !m_window.start(error))
        return false;
    if (!m_window.focus(field) || !m_window.set(field, QString())) {
        *error = u"the target window did not focus its field "_s + field;
        return false;
    }
    return true;
}

// A running app must quit with exit status 0 before the settings are rewritten and it starts again
// without a new sign-in.
bool DictationDesktop::restartApp(const AppSettings& settings, QString* error) {
    if (m_app.process().isRunning() && !m_app.quit()) {
        *error = u"pelio-flow did not end cleanly: "_s + m_app.process().endState();
        return false;
    }
    return m_app.configure(m_standIn, settings, error) && m_app.startSignedIn(error);
}

std::optional<OutputLine> DictationDesktop::waitForApp(const QString& prefix, qsizetype from, int limitMs) {
    return m_app.process().waitForPrefix(prefix, from, limitMs);
}

// Holds Right Control. Once the app prints listening, it plays the speech, waits for it to finish,
// then waits captureTailMs more before releasing. If listening never comes, the key is still
// released, so the outcome shows what the app printed instead. The optional hooks run during
// playback and just before the release.
DictationOutcome DictationDesktop::dictate(const QString& text, const QString& field,
                                           const DictationSteps& steps) {
    ChildProcess& app = m_app.process();
    DictationOutcome outcome;
    auto isMessage = [](const QString& line) {
        return hasPrefix(line, u"[Bubble] error:"_s) || hasPrefix(line, u"[Bubble] info:"_s);
    };

    outcome.windowMark = m_window.mark();
    outcome.pressMark = app.mark();
    outcome.pressedAtMs = wallClockMs();
    m_keyboard.press(keysym::rightControl);
    const auto listening = app.waitForLine(
        [&](const QString& line) { return line == u"[Bubble] listening"_s || isMessage(line); },
        outcome.pressMark, steps.endLimitMs);
    if (listening && listening->text == u"[Bubble] listening"_s) {
        outcome.listeningAtMs = listening->atMs;
        QString error;
        if (m_speech.start(text, &error)) {
            if (steps.whileSpeaking)
                steps.whileSpeaking();
            m_speech.waitUntilPlayed(m_speech.lastDurationMs() + 30000);
            settle(captureTailMs);
        } else {
            qWarning("%s", qPrintable(error));
        }
    }
    if (steps.beforeRelease)
        steps.beforeRelease();

    outcome.releaseMark = app.mark();
    outcome.releasedAtMs = wallClockMs();
    m_keyboard.release(keysym::rightControl);

    // A message shown at any time since the press ends the session; otherwise the return to "ready".
    std::optional<OutputLine> ending;
    waitUntil(
        [&] {
            ending = app.findLine(isMessage, outcome.pressMark);
            // Ready is searched only after the release mark, so a ready printed before or during
            // the press is not taken as the end.
            if (!ending)
                ending = app.findLine([](const QString& line) { return line == u"[Bubble] ready"_s; },
                                      outcome.releaseMark);
            return ending.has_value() || !app.isRunning();
        },
        steps.endLimitMs);
    outcome.ending = ending ? ending->text : QString();

    if (steps.expectText && outcome.ending == u"[Bubble] ready"_s) {
        // The paste is handled by the window after the program has gone back to "ready".
        outcome.landed = m_window.waitForChange(field, outcome.windowMark, answerLimitMs);
    } else {
        // The sync makes every change line up to now visible, so a test that expects no text can
        // still see whether any landed.
        m_window.sync();
        const QList<FieldChange> found = m_window.changes(field, outcome.windowMark);
        if (!found.isEmpty())
            outcome.landed = found.first();
    }
    return outcome;
}

QString DictationDesktop::report() const {
    return m_app.process().recentOutput() + m_standIn.process().recentOutput(25) +
           m_window.process().recentOutput(15);
}

// Releases held keys and stops speech before the app is asked to quit. Only the app decides the
// result: one whose end state reads not started counts as clean, and one that already ended must
// have exited with status 0. When the folder is kept, every child's full output is written to
// output.txt in it.
bool DictationDesktop::stopAll(QString* error) {
    m_keyboard.releaseAll();
    m_speech.stop();
    bool clean = true;
    ChildProcess& app = m_app.process();
    if (app.isRunning())
        clean = m_app.quit();
    else if (app.endState() != u"not started"_s)
        clean = app.endState() == u"exit status 0"_s;
    if (!clean)
        *error = u"pelio-flow did not end cleanly: "_s + app.endState();
    m_window.quit();
    if (m_standIn.isRunning())
        m_standIn.stop();
    if (!m_dir.autoRemove()) {
        QFile log(m_folder + u"/output.txt"_s);
        if (log.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            log.write((app.recentOutput(-1) + m_standIn.process().recentOutput(-1) +
                       m_window.process().recentOutput(-1))
                          .toUtf8());
        }
    }
    return clean;
}

} // namespace pelio::test
