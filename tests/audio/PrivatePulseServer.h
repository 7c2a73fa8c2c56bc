#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTest>

#include <csignal>

#include <sys/prctl.h>

namespace pelio::test {

using namespace Qt::StringLiterals;

// A PulseAudio server of the test's own, started with the command line of the test desktop's (the same
// daemon flags, a null sink "pelio_speaker" and the virtual microphone "pelio_mic" on its monitor) but on
// a socket and runtime folder of its own: a test can end it and start it again, as the audio server of a
// session restarts, without disturbing the desktop's server that every other test records from.
class PrivatePulseServer {
public:
    explicit PrivatePulseServer(QString folder) : m_folder(std::move(folder)) {}
    ~PrivatePulseServer() { stop(); }
    PrivatePulseServer(const PrivatePulseServer&) = delete;
    PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;

    QString address() const { return u"unix:"_s + socket(); }

    // Starts the server and returns once it answers (false when it does not within ten seconds).
    bool start() {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"PULSE_RUNTIME_PATH"_s, m_folder);
        environment.insert(u"PULSE_STATE_PATH"_s, m_folder);
        environment.remove(u"PULSE_SERVER"_s);
        // The audio server's name on the session bus belongs to the desktop's server; this one does without
        // a bus (an address where none listens, so that none is started for it either).
        environment.insert(u"DBUS_SESSION_BUS_ADDRESS"_s, u"unix:path="_s + m_folder + u"/no-bus"_s);
        m_daemon.setProcessEnvironment(environment);
        // Ended with the test even when the test itself ends abruptly.
        m_daemon.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        m_daemon.setStandardOutputFile(QProcess::nullDevice());
        m_daemon.setStandardErrorFile(m_folder + u"/pulseaudio.log"_s, QIODevice::Append);
        m_daemon.start(u"pulseaudio"_s,
                       {u"--daemonize=no"_s, u"--exit-idle-time=-1"_s, u"--use-pid-file=no"_s,
                        u"--system=no"_s, u"-n"_s, u"--disallow-exit"_s, u"--log-target=stderr"_s, u"-L"_s,
                        u"module-native-protocol-unix auth-anonymous=1 socket="_s + socket(), u"-L"_s,
                        u"module-null-sink sink_name=pelio_speaker rate=48000 channels=2 "
                        "sink_properties=device.description=Pelio_Speaker"_s,
                        u"-L"_s,
                        u"module-remap-source master=pelio_speaker.monitor source_name=pelio_mic channels=1 "
                        "source_properties=device.description=Pelio_Virtual_Microphone"_s});
        if (!m_daemon.waitForStarted(10000))
            return false;
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (pactl({u"info"_s}).exitCode == 0) {
                pactl({u"set-default-source"_s, u"pelio_mic"_s});
                return true;
            }
            if (m_daemon.state() == QProcess::NotRunning)
                return false;
            QTest::qWait(100);
        }
        return false;
    }

    // Ends the server as a restart of the session's audio server does, and waits until it has gone.
    void stop() {
        if (m_daemon.state() == QProcess::NotRunning)
            return;
        m_daemon.terminate();
        if (!m_daemon.waitForFinished(10000)) {
            m_daemon.kill();
            m_daemon.waitForFinished(10000);
        }
    }

    struct Result {
        int exitCode = -1;
        QString output;
    };
    Result pactl(const QStringList& arguments) const {
        QProcess process;
        process.start(u"pactl"_s, QStringList{u"--server="_s + address()} + arguments);
        process.waitForFinished(10000);
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                QString::fromUtf8(process.readAllStandardOutput()).trimmed()};
    }

private:
    QString socket() const { return m_folder + u"/native"_s; }

    QString m_folder;
    QProcess m_daemon;
};

} // namespace pelio::test
