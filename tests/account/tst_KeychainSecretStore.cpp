#include "ScriptedKeyring.h"
#include "TaskOutcome.h"
#include "TestLog.h"
#include "TestRegistry.h"

#include "account/DesktopKeyring.h"
#include "account/FileSecretStore.h"
#include "account/KeychainSecretStore.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

using namespace pelio;
using namespace pelio::test;
using namespace Qt::StringLiterals;

namespace {
const QString entry = u"session"_s;

// A run of the program: the keyring (shared between runs) and the private file of the same folder.
struct Run {
    Run(std::shared_ptr<ScriptedKeyring::Shared> keyring, const QString& folder)
        : store(std::make_unique<ScriptedKeyring>(std::move(keyring)), std::make_unique<FileSecretStore>(folder)) {}
    KeychainSecretStore store;
};

std::optional<QByteArray> inFile(const QString& folder) {
    return runToEnd(FileSecretStore(folder).read(entry)).value.value_or(std::nullopt);
}
} // namespace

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

    // With the real secret service (where the test desktop runs one): what a run without it left in the file
    // is found and moved into the keyring.
    void aSecretLeftInTheFileMovesIntoTheDesktopKeyring() {
        if (!DesktopKeyring::secretServiceRuns())
            QSKIP("no desktop secret service on this session bus");
        QTemporaryDir dir;
        const QString folder = dir.filePath(u"secrets"_s);
        const QString service = u"pelio-flow-test-"_s + QUuid::createUuid().toString(QUuid::WithoutBraces);
        QVERIFY(runToEnd(FileSecretStore(folder).write(entry, "kept-in-the-file")).succeeded());

        KeychainSecretStore store(service, std::make_unique<FileSecretStore>(folder));
        QCOMPARE(*runToEnd(store.read(entry), 20000).value, std::optional<QByteArray>("kept-in-the-file"));
        QCOMPARE(inFile(folder), std::nullopt);
        DesktopKeyring keyring(service);
        QCOMPARE(*runToEnd(keyring.read(entry), 20000).value, std::optional<QByteArray>("kept-in-the-file"));

        QVERIFY(runToEnd(store.remove(entry), 20000).succeeded());
        QCOMPARE(*runToEnd(keyring.read(entry), 20000).value, std::nullopt);
    }
};
PELIO_TEST(KeychainSecretStoreTests)

// Where the secret lives when the keyring is absent, refuses or works again, over several runs.
class SecretPlacementTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void aRunWithoutSecretServiceIsFoundByTheNextRun() {
        QTemporaryDir dir;
        const QString folder = dir.filePath(u"secrets"_s);
        auto keyring = std::make_shared<ScriptedKeyring::Shared>();

        keyring->mode = ScriptedKeyring::Mode::absent;
        {
            TestLog log;
            Run first(keyring, folder);
            QVERIFY(runToEnd(first.store.write(entry, "session-1")).succeeded());
            QVERIFY(first.store.usesFallback());
            QCOMPARE(log.lines().size(), 1);
        }
        QCOMPARE(inFile(folder), std::optional<QByteArray>("session-1"));

        keyring->mode = ScriptedKeyring::Mode::working;
        Run second(keyring, folder);
        QCOMPARE(*runToEnd(second.store.read(entry)).value, std::optional<QByteArray>("session-1"));
        QCOMPARE(keyring->entries.value(entry), QByteArray("session-1"));
        QCOMPARE(inFile(folder), std::nullopt);
        QCOMPARE(*runToEnd(second.store.read(entry)).value, std::optional<QByteArray>("session-1"));
    }

    void aRefusingKeyringIsNotAnEmptyOne() {
        QTemporaryDir dir;
        const QString folder = dir.filePath(u"secrets"_s);
        auto keyring = std::make_shared<ScriptedKeyring::Shared>();
        keyring->entries.insert(entry, "session-in-keyring");
        keyring->mode = ScriptedKeyring::Mode::refusing;
        Run run(keyring, folder);

        const auto read = runToEnd(run.store.read(entry));
        QVERIFY(!read.succeeded());
        QVERIFY(!read.otherError.isEmpty());
        QVERIFY(!run.store.usesFallback());
        QCOMPARE(keyring->entries.value(entry), QByteArray("session-in-keyring"));

        // A refreshed session must survive the locked keyring: it goes to the file, which is read first.
        {
            TestLog log;
            QVERIFY(runToEnd(run.store.write(entry, "rotated")).succeeded());
            QCOMPARE(log.lines().size(), 1);
            QVERIFY(!log.lines().first().contains(u"rotated"_s));
        }
        QCOMPARE(*runToEnd(run.store.read(entry)).value, std::optional<QByteArray>("rotated"));

        // Unlocked again: the newer copy from the file replaces the older one in the keyring.
        keyring->mode = ScriptedKeyring::Mode::working;
        QCOMPARE(*runToEnd(run.store.read(entry)).value, std::optional<QByteArray>("rotated"));
        QCOMPARE(keyring->entries.value(entry), QByteArray("rotated"));
        QCOMPARE(inFile(folder), std::nullopt);
    }

    void aWriteTheKeyringTakesDropsTheOlderFileCopy() {
        QTemporaryDir dir;
        const QString folder = dir.filePath(u"secrets"_s);
        auto keyring = std::make_shared<ScriptedKeyring::Shared>();
        QVERIFY(runToEnd(FileSecretStore(folder).write(entry, "older")).succeeded());
        Run run(keyring, folder);
        QVERIFY(runToEnd(run.store.write(entry, "newer")).succeeded());
        QCOMPARE(inFile(folder), std::nullopt);
        QCOMPARE(*runToEnd(run.store.read(entry)).value, std::optional<QByteArray>("newer"));
    }

    void removingClearsBothPlaces_data() {
        QTest::addColumn<ScriptedKeyring::Mode>("mode");
        QTest::addColumn<bool>("removed");
        QTest::newRow("working keyring") << ScriptedKeyring::Mode::working << true;
        QTest::newRow("no secret service") << ScriptedKeyring::Mode::absent << true;
        // A secret the keyring refuses to delete is reported, not silently left behind.
        QTest::newRow("refusing keyring") << ScriptedKeyring::Mode::refusing << false;
    }
    void removingClearsBothPlaces() {
        QFETCH(ScriptedKeyring::Mode, mode);
        QFETCH(bool, removed);
        QTemporaryDir dir;
        const QString folder = dir.filePath(u"secrets"_s);
        auto keyring = std::make_shared<ScriptedKeyring::Shared>();
        if (mode != ScriptedKeyring::Mode::absent)
            keyring->entries.insert(entry, "in-keyring");
        QVERIFY(runToEnd(FileSecretStore(folder).write(entry, "in-file")).succeeded());
        keyring->mode = mode;
        Run run(keyring, folder);
        TestLog log;
        QCOMPARE(runToEnd(run.store.remove(entry)).succeeded(), removed);
        QCOMPARE(inFile(folder), std::nullopt);
        QCOMPARE(keyring->entries.contains(entry), mode == ScriptedKeyring::Mode::refusing);
    }
};
PELIO_TEST(SecretPlacementTests)

#include "tst_KeychainSecretStore.moc"
