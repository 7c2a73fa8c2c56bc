#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTest>

// The target window of tests/support/target-window, run as a separate application on the test desktop.
namespace pelio::test {

class TargetWindow {
public:
    // Starts the window and waits until it is shown with the focus in its first field.
    bool start(const QString& program, const QStringList& arguments = {}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        // Given the bus address in its environment, Qt 6.4 connects to the accessibility bus without ever
        // switching its bridge on; without it, it asks org.a11y.Bus on the session bus and joins the registry.
        env.remove(QStringLiteral("AT_SPI_BUS_ADDRESS"));
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(program, arguments);
        return m_process.waitForStarted(10000) && waitFor(QStringLiteral("ready"));
    }
    ~TargetWindow() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.write("quit\n");
            if (!m_process.waitForFinished(3000))
                m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
    // Sends a command and waits for the answer that starts with `answerPrefix`; returns that line.
    QString command(const QString& line, const QString& answerPrefix) {
        m_process.write((line + QLatin1Char('\n')).toUtf8());
        return waitFor(answerPrefix) ? m_last : QString();
    }
    QString text(const QString& field) {
        const QString prefix = QStringLiteral("text ") + field + QLatin1Char('=');
        return command(QStringLiteral("text ") + field, prefix).mid(prefix.size());
    }
    qint64 pid() const { return m_process.processId(); }

private:
    bool waitFor(const QString& prefix) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 15000) {
            while (m_process.canReadLine()) {
                m_last = QString::fromUtf8(m_process.readLine()).chopped(1);
                if (m_last.startsWith(prefix))
                    return true;
            }
            QTest::qWait(10);
            m_process.waitForReadyRead(10);
        }
        return false;
    }

    QProcess m_process;
    QString m_last;
};

} // namespace pelio::test
