#include "TaskOutcome.h"
#include "TestLog.h"
#include "TestRegistry.h"

#include "account/FileSecretStore.h"
#include "account/KeychainSecretStore.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

using namespace pelio;
using namespace pelio::test;
using namespace Qt::StringLiterals;

// The desktop secret store works where a secret service runs, and falls back to the private file where
// none does; either way a secret comes back as it went in and never shows up in the log.
class KeychainSecretStoreTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void roundTripInWhicheverStoreServes() {
        TestLog log;
        QTemporaryDir dir;
        const QString folder = dir.filePath(u"secrets"_s);
        const QString service = u"pelio-flow-test-"_s + QUuid::createUuid().toString(QUuid::WithoutBraces);
        KeychainSecretStore store(service, std::make_unique<FileSecretStore>(folder));
        const QByteArray secret = "refresh-token-3f9a";

        QVERIFY(runToEnd(store.write(u"session"_s, secret), 20000).succeeded());
        QCOMPARE(*runToEnd(store.read(u"session"_s), 20000).value, std::optional(secret));
        QCOMPARE(QDir(folder).exists(u"session"_s), store.usesFallback());
        QVERIFY(runToEnd(store.remove(u"session"_s), 20000).succeeded());
        QCOMPARE(*runToEnd(store.read(u"session"_s), 20000).value, std::nullopt);

        QCOMPARE(log.lines().size(), store.usesFallback() ? 1 : 0);
        for (const QString& line : log.lines())
            QVERIFY(!line.contains(QString::fromLatin1(secret)));
        qInfo("secret store in use: %s", store.usesFallback() ? "private file" : "desktop secret service");
    }
};
PELIO_TEST(KeychainSecretStoreTests)

#include "tst_KeychainSecretStore.moc"
