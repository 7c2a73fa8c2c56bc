#pragma once

// A whole dictation desktop driven from outside, as a person at the keyboard would: the local stand-in
// (pelio-local-backend) on OS-chosen loopback ports, the real pelio-flow signed in through a one-time link,
// the target window with a field focused, the hotkey held through XTEST on the test desktop's X server, and
// speech (flite's "rms" voice) played into the default PulseAudio sink, whose monitor is the virtual
// microphone the program records from. Used by the end-to-end suite, the demonstration (pelio-demo) and
// the dictation benchmark; everything runs inside scripts/desktop-for-tests.
//
// Everything it starts it ends (the program first, so that it lets go of the hotkey), and keys it holds are
// let go; its children also die with it if it is killed. Every wait is for a real event (a line printed, a
// sound played) with an upper bound; none waits for a time-out of the program.

#include <QHash>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <optional>

struct _XDisplay;

namespace pelio::test {

// Milliseconds since the epoch, the clock the target window stamps its reports with.
qint64 wallClockMs();

// Runs the event loop until `done` holds or `limitMs` have passed; whether it holds.
bool waitUntil(const std::function<bool()>& done, int limitMs);

struct OutputLine {
    qint64 atMs = 0; // when this process read it
    QString text;
};

// A child program whose standard output is kept line by line, each line with the time it arrived. It dies
// with this process. Lines are bounded (a longer one is cut) and so is what is kept of them in all.
class ChildProcess {
public:
    explicit ChildProcess(QString name);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts it (again: the lines of earlier runs stay, so marks taken before remain valid).
    bool start(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment);
    bool isRunning() const;
    qint64 pid() const;
    void write(const QString& line);

    const QList<OutputLine>& lines() const { return m_lines; }
    qsizetype mark() const { return m_lines.size(); }
    // The first line at or after `from` that `match` accepts (its index in `index`).
    std::optional<OutputLine> findLine(const std::function<bool(const QString&)>& match, qsizetype from,
                                       qsizetype* index = nullptr) const;
    std::optional<OutputLine> waitForLine(const std::function<bool(const QString&)>& match, qsizetype from,
                                          int limitMs, qsizetype* index = nullptr);
    std::optional<OutputLine> waitForPrefix(const QString& prefix, qsizetype from, int limitMs,
                                            qsizetype* index = nullptr);
    qsizetype countLines(const QString& prefix, qsizetype from = 0) const;

    // SIGTERM, then waits up to `limitMs` (SIGKILL after that). True when it ended by itself with status 0.
    bool terminate(int limitMs = 15000);
    // SIGKILL: its connections drop without a word. Waits until it is gone.
    void kill();
    bool sendSignal(int signalNumber);
    // How the last run ended, e.g. "exit status 0", "crashed", "running".
    QString endState() const;
    // The last lines of both channels, for the message of a failed check (every line: count < 0).
    QString recentOutput(qsizetype count = 40) const;
    const QString& name() const { return m_name; }

private:
    void readChannel(QProcess::ProcessChannel channel);
    void append(QList<OutputLine>& into, QByteArray& pending, const QByteArray& bytes, bool flush);

    QString m_name;
    std::unique_ptr<QProcess> m_process;
    QList<OutputLine> m_lines;
    QList<OutputLine> m_errors;
    QByteArray m_pendingOut;
    QByteArray m_pendingErr;
    qsizetype m_keptBytes = 0;
    qsizetype m_dropped = 0;
    QString m_endState = QStringLiteral("not started");
};

// ---- the local stand-in
// ------------------------------------------------------------------------------------

struct StandInOptions {
    QStringList recognisers; // --asr-provider, in order of preference; empty: its default
    QString grammarFile;     // --grammar; empty: the general language model
    QStringList extraArguments;
};

class StandIn {
public:
    StandIn(QString program, QString dataDir);

    // The first start listens on ports the system chooses; a later one on the same ports, so that a
    // program configured for the first finds the second.
    bool start(const StandInOptions& options, QString* error);
    bool restart(QString* error) { return start(m_options, error); }
    bool isRunning() const { return m_process.isRunning(); }
    // SIGTERM (it has no handler for it: it just ends); true once it has gone.
    bool stop() {
        m_process.terminate();
        return !m_process.isRunning();
    }
    void kill() { m_process.kill(); }
    // SIGSTOP / SIGCONT: while stopped, connections are accepted by the kernel and answered by nobody.
    bool pause();
    bool resume();
    bool isPaused() const { return m_paused; }

    QString apiAuthority() const;
    QString authAuthority() const;
    quint16 relayPort() const { return m_relayPort; }
    QString dataDir() const { return m_dataDir; }
    QString caFile() const { return m_dataDir + QStringLiteral("/tls/ca.pem"); }
    ChildProcess& process() { return m_process; }
    const ChildProcess& process() const { return m_process; }

    // One-time sign-in links sent so far (the outbox's mails), and waiting for the next one to `address`.
    qsizetype mailCount() const;
    std::optional<QString> waitForSignInLink(const QString& address, qsizetype after, int limitMs);

private:
    QString m_program;
    QString m_dataDir;
    StandInOptions m_options;
    ChildProcess m_process{QStringLiteral("pelio-local-backend")};
    quint16 m_apiPort = 0;
    quint16 m_authPort = 0;
    quint16 m_relayPort = 0;
    bool m_paused = false;
};

// ---- the program
// -------------------------------------------------------------------------------------------

struct AppSettings {
    bool flowMode = false;
    QString outputLanguage = QStringLiteral("auto");
    QString hotkeyMode = QStringLiteral("fn"); // the right Control key
};

class PelioFlowApp {
public:
    // `home` becomes its HOME, with XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME and TMPDIR inside (its
    // settings, its file secrets and its single-instance socket are its own).
    PelioFlowApp(QString program, QString home);

    // Points it at `standIn` (through PELIO_CONFIG_FILE) and writes its settings file.
    bool configure(const StandIn& standIn, const AppSettings& settings, QString* error);
    bool start(const QStringList& arguments, QString* error);
    // Starts it with --sign-in, pastes the link the stand-in mailed into its standard input, and waits
    // until it says it is signed in.
    bool signIn(StandIn& standIn, const QString& address, QString* error);
    // Starts it on the session it stored at the sign-in before.
    bool startSignedIn(QString* error);
    // SIGTERM; true when it ended by itself with status 0.
    bool quit();

    ChildProcess& process() { return m_process; }
    const ChildProcess& process() const { return m_process; }
    qint64 pid() const { return m_process.pid(); }
    QString settingsFile() const;
    // A value of its settings file as stored (read it after quit() for what the program wrote).
    QString storedSetting(const QString& key) const;
    QString home() const { return m_home; }

private:
    bool waitUntilSignedIn(qsizetype from, QString* error);

    QString m_program;
    QString m_home;
    QString m_address; // of the last sign-in
    ChildProcess m_process{QStringLiteral("pelio-flow")};
};

// ---- the target window
// -------------------------------------------------------------------------------------

struct FieldChange {
    qint64 atMs = 0; // stamped by the window when it saw the change
    QString field;
    QString text;
};

class TextWindow {
public:
    explicit TextWindow(QString program);
    bool start(QString* error);
    bool quit();

    // Sends a command line and returns the answer that starts with `answerPrefix`.
    std::optional<QString> command(const QString& line, const QString& answerPrefix, int limitMs = 10000);
    bool focus(const QString& field);
    bool set(const QString& field, const QString& text);
    bool select(const QString& field, int start, int count);
    std::optional<QString> text(const QString& field);
    std::optional<QString> selection(const QString& field);
    // Answers once the window has handled what reached it before.
    bool sync();

    qsizetype mark() const { return m_process.mark(); }
    QList<FieldChange> changes(const QString& field, qsizetype from) const;
    std::optional<FieldChange> waitForChange(const QString& field, qsizetype from, int limitMs);
    qsizetype clipboardChanges(qsizetype from) const;
    ChildProcess& process() { return m_process; }
    const ChildProcess& process() const { return m_process; }

private:
    QString m_program;
    ChildProcess m_process{QStringLiteral("pelio-target-window")};
};

// ---- keyboard and speech
// -----------------------------------------------------------------------------------

namespace keysym {
inline constexpr unsigned long rightControl = 0xffe4; // XK_Control_R: the "Fn" hotkey on Linux
inline constexpr unsigned long shift = 0xffe1;        // XK_Shift_L
inline constexpr unsigned long escape = 0xff1b;       // XK_Escape
} // namespace keysym

// Keys pressed and released through XTEST on the display of DISPLAY, as if typed. Keys still held when it
// goes are let go.
class XKeyboard {
public:
    XKeyboard();
    ~XKeyboard();
    XKeyboard(const XKeyboard&) = delete;
    XKeyboard& operator=(const XKeyboard&) = delete;
    bool isOpen() const { return m_display != nullptr; }
    // Each returns once the X server has handled the event.
    bool press(unsigned long keysym);
    bool release(unsigned long keysym);
    bool tap(unsigned long keysym);
    void releaseAll();

private:
    bool send(unsigned long keysym, bool down);
    _XDisplay* m_display = nullptr;
    QList<unsigned long> m_held;
};

// Speech with flite's "rms" voice, synthesised once per text (through scripts/speak --wav when it is
// there), played with paplay into the default sink.
class Speech {
public:
    Speech(QString folder, QString speakScript);
    std::optional<QString> prepare(const QString& text, QString* error);
    static int durationMs(const QString& wavFile);
    // Starts playing and returns at once.
    bool start(const QString& text, QString* error);
    bool isPlaying() const { return m_player.isRunning(); }
    // Until the player has drained its sound into the sink.
    bool waitUntilPlayed(int limitMs);
    void stop();
    qint64 startedAtMs() const { return m_startedAtMs; }
    int lastDurationMs() const { return m_lastDurationMs; }

private:
    QString m_folder;
    QString m_speakScript;
    QHash<QString, QString> m_files;
    ChildProcess m_player{QStringLiteral("paplay")};
    qint64 m_startedAtMs = 0;
    int m_lastDurationMs = 0;
};

// ---- the whole desktop
// -------------------------------------------------------------------------------------

struct Programs {
    QString app;
    QString standIn;
    QString window;
    QString speakScript;
    // The programs of this build tree.
    static Programs built();
};

struct DictationOutcome {
    // The program's line that ended the session: "[Bubble] ready", "[Bubble] error: …" or "[Bubble] info: …";
    // empty when none came.
    QString ending;
    qint64 pressedAtMs = 0;
    qint64 listeningAtMs = 0;
    qint64 releasedAtMs = 0;
    qsizetype pressMark = 0;           // of the program's output
    qsizetype releaseMark = 0;         // of the program's output
    qsizetype windowMark = 0;          // of the window's output, at the press
    std::optional<FieldChange> landed; // the field's first change after the release
    bool landedText() const { return landed.has_value(); }
    qint64 releaseToTextMs() const { return landed ? landed->atMs - releasedAtMs : -1; }
};

struct DictationSteps {
    // Called once the speech has started (the program is listening and hears it).
    std::function<void()> whileSpeaking;
    // Called after the speech and before the release.
    std::function<void()> beforeRelease;
    // Whether a text is expected in the field: the outcome then waits for it after the end.
    bool expectText = true;
    // How long the session may take to end after the press (before listening) and after the release. A
    // test of a failure the program must notice by itself keeps this well below the program's own
    // time-outs, so that no time-out can pass for the notice.
    int endLimitMs = 30000;
};

class DictationDesktop {
public:
    explicit DictationDesktop(Programs programs = Programs::built());
    ~DictationDesktop();
    DictationDesktop(const DictationDesktop&) = delete;
    DictationDesktop& operator=(const DictationDesktop&) = delete;

    // The stand-in, the program signed in as `address`, and the window with `field` focused and empty.
    bool start(const StandInOptions& standIn, const AppSettings& settings, QString* error,
               const QString& field = QStringLiteral("subject"),
               const QString& address = QStringLiteral("writer@example.com"));
    // The program again, with other settings, on the session it stored.
    bool restartApp(const AppSettings& settings, QString* error);

    StandIn& standIn() { return m_standIn; }
    PelioFlowApp& app() { return m_app; }
    TextWindow& window() { return m_window; }
    XKeyboard& keyboard() { return m_keyboard; }
    Speech& speech() { return m_speech; }
    const QString& folder() const { return m_folder; }

    // The program's next line at or after `from` that starts with `prefix`.
    std::optional<OutputLine> waitForApp(const QString& prefix, qsizetype from, int limitMs = 20000);

    // One dictation into `field`: holds the hotkey, waits until the program listens, plays `text`, lets go
    // once it has been heard, and waits for the session's end (and the text, when one is expected).
    DictationOutcome dictate(const QString& text, const QString& field = QStringLiteral("subject"),
                             const DictationSteps& steps = {});

    // Every process's last lines, for the message of a failed check.
    QString report() const;
    // Ends everything: the program first, which must end cleanly (false otherwise, with why in `error`).
    bool stopAll(QString* error);

    // How long the audio path takes from the sink to the program's capture: the time left after the
    // player drained before the key is let go.
    static constexpr int captureTailMs = 600;

private:
    QTemporaryDir m_dir;
    QString m_folder;
    Programs m_programs;
    StandIn m_standIn;
    PelioFlowApp m_app;
    TextWindow m_window;
    XKeyboard m_keyboard;
    Speech m_speech;
};

} // namespace pelio::test
