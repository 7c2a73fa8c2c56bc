#include "LocalBackend.h"
#include "TestRegistry.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// The interop check never opens a relay; it needs no recogniser.
class NoRecognizers final : public lb::RecognizerFactory {
public:
    std::unique_ptr<lb::Recognizer> create() override { return nullptr; }
};

} // namespace

// The hosted service's own JavaScript client (from npm, pinned by package-lock.json) against the stand-in.
class InteropTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void officialClientWorksAgainstStandIn() {
        const QString folder = QStringLiteral(PELIO_LOCAL_BACKEND_INTEROP_DIR);
        QVERIFY2(QFile::exists(folder + u"/node_modules/@supabase/supabase-js/package.json"_s),
                 "run pelio-local-backend/interop/install.sh (the ctest fixture local_backend_npm) first");
        QTemporaryDir data;
        lb::LocalBackendSettings settings;
        settings.dataDir = data.path();
        settings.apiPort = 0;
        settings.authPort = 0;
        settings.relayPort = 0;
        lb::SystemClock clock; // the client compares token expiry with the real time
        QStringList log;
        lb::LocalBackend backend(settings, clock, [&log](const QString& line) { log.append(line); },
                                 std::make_unique<NoRecognizers>());
        QString error;
        QVERIFY2(backend.start(&error), qPrintable(error));

        QProcess node;
        node.setWorkingDirectory(folder);
        node.setProcessChannelMode(QProcess::MergedChannels);
        node.start(u"node"_s, {u"interop.mjs"_s, backend.authUrl(), settings.anonKey, backend.outboxPath()});
        QVERIFY(node.waitForStarted());
        // The server runs on this thread: keep its event loop turning until node is done.
        QVERIFY(QTest::qWaitFor([&] { return node.state() == QProcess::NotRunning; }, 90000));
        const QString output = QString::fromUtf8(node.readAll());
        QVERIFY2(node.exitStatus() == QProcess::NormalExit && node.exitCode() == 0,
                 qPrintable(output + u"\n--- server log ---\n"_s + log.join(u'\n')));
        QVERIFY(output.contains(u"interop: all passed"_s));
    }
};

PELIO_TEST(InteropTest)
#include "tst_Interop.moc"
