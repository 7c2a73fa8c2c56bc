#include "TestDesktop.h"
#include "TestRegistry.h"

#include "shell/SingleInstance.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace pelio;
using namespace Qt::StringLiterals;

// The desktop's side of sign-in links: the user's desktop entry names the program as the handler of
// pelio:// links, the desktop (GIO, as a browser asks it) starts the real program with the link, and that
// launch hands the link to the instance already running.
class DesktopEntryTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void aLinkOpenedOnTheDesktopReachesTheRunningProgram() {
        PELIO_REQUIRE_TEST_DESKTOP();
        QTemporaryDir home;
        QVERIFY(home.isValid());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"XDG_DATA_HOME"_s, home.filePath(u"data"_s));
        environment.insert(u"XDG_CONFIG_HOME"_s, home.filePath(u"config"_s));
        // The instance socket lives in the temporary folder: a private one keeps this test apart from a
        // Pelio Flow the user may be running.
        environment.insert(u"TMPDIR"_s, home.path());
        const QByteArray previousTemp = qgetenv("TMPDIR");
        qputenv("TMPDIR", home.path().toUtf8());
        const auto restoreTemp = qScopeGuard([&] { qputenv("TMPDIR", previousTemp); });

        QProcess install;
        install.setProcessEnvironment(environment);
        install.start(u"bash"_s, {QStringLiteral(PELIO_SOURCE_DIR "/scripts/install-desktop-entry"),
                                  QStringLiteral(PELIO_FLOW_PROGRAM)});
        QVERIFY(install.waitForFinished(30000));
        QVERIFY2(install.exitCode() == 0, install.readAllStandardError().constData());

        SingleInstance running;
        QVERIFY(running.listen());
        QSignalSpy received(&running, &SingleInstance::argumentsReceived);

        const QString link = u"pelio://auth-callback?code=from-the-browser"_s;
        QProcess open;
        open.setProcessEnvironment(environment);
        open.start(u"gio"_s, {u"open"_s, link});
        QVERIFY(open.waitForStarted());
        QVERIFY2(received.wait(20000) || !received.isEmpty(), "the link did not reach the running program");
        QVERIFY(received.first().first().toStringList().contains(link));
        // The handing-over launch ends once the running instance has taken the link.
        QTRY_VERIFY_WITH_TIMEOUT(open.state() == QProcess::NotRunning, 20000);
        QCOMPARE(open.exitCode(), 0);
    }
};
PELIO_TEST(DesktopEntryTests)

#include "tst_DesktopEntry.moc"
