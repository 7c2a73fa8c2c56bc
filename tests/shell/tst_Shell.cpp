/*
 * Tests the program's start-up arguments and the hand-over of a later launch's arguments to the
 * instance already running. Command-line rows give the arguments after the program name and expect
 * either an error or the parsed sign-in address and link. Single-instance tests listen on a server
 * name made unique by a UUID, so runs never meet each other. A second SingleInstance with that
 * name sends its arguments to the first, and the first emits argumentsReceived.
 */
#include "TestRegistry.h"

#include "shell/CommandLine.h"
#include "shell/SingleInstance.h"

#include <QLocalSocket>
#include <QSignalSpy>
#include <QTest>
#include <QUuid>

#include <atomic>
#include <thread>

using namespace pelio;
using namespace Qt::StringLiterals;

class CommandLineTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // An empty signIn or link column means that value must be absent. When `fails` is set, only
    // the error is checked.
    void parse_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("signIn");
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("fails");
        QTest::newRow("nothing") << QStringList{} << QString() << QString() << false;
        QTest::newRow("sign in") << QStringList{u"--sign-in"_s, u"ada@example.com"_s} << u"ada@example.com"_s
                                 << QString() << false;
        QTest::newRow("sign in without an address") << QStringList{u"--sign-in"_s} << QString() << QString() << true;
        // "--open-link" is not accepted as the address for --sign-in, so this fails rather than
        // signing in with an option name.
        QTest::newRow("sign in with a non-address") << QStringList{u"--sign-in"_s, u"--open-link"_s} << QString()
                                                    << QString() << true;
        QTest::newRow("open link") << QStringList{u"--open-link"_s, u" pelio://auth-callback?code=abc "_s} << QString()
                                   << u"pelio://auth-callback?code=abc"_s << false;
        QTest::newRow("link from the desktop's handler") << QStringList{u"pelio://auth-callback#access_token=x"_s}
                                                         << QString() << u"pelio://auth-callback#access_token=x"_s
                                                         << false;
        QTest::newRow("not a link") << QStringList{u"--open-link"_s, u"hello"_s} << QString() << QString() << true;
        QTest::newRow("unknown option") << QStringList{u"--frobnicate"_s} << QString() << QString() << true;
    }
    void parse() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, signIn);
        QFETCH(QString, link);
        QFETCH(bool, fails);
        // The list starts with a program name, as argv does, so the rows only hold the real
        // arguments.
        const CommandLine line = CommandLine::parse(QStringList{u"pelio-flow"_s} + arguments);
        QCOMPARE(line.error.has_value(), fails);
        if (fails)
            return;
        QCOMPARE(line.signInAddress.value_or(QString()), signIn);
        // When no link is parsed, value_or gives an empty QUrl whose text is the empty string the
        // rows use.
        QCOMPARE(line.openLink.value_or(QUrl()).toString(), link);
    }
};
PELIO_TEST(CommandLineTests)

class SingleInstanceTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void laterLaunchHandsItsArgumentsOver() {
        const QString name = u"pelio-test-"_s + QUuid::createUuid().toString(QUuid::Id128);
        SingleInstance running(name);
        QVERIFY(running.listen());
        QSignalSpy received(&running, &SingleInstance::argumentsReceived);
        // The "é" checks that text outside ASCII arrives unchanged on the other side.
        const QStringList arguments{u"pelio-flow"_s, u"--open-link"_s, u"pelio://auth-callback?code=é"_s};
        // The later launch is another process; here another thread, while this one runs the event loop.
        std::atomic<bool> delivered = false;
        // sendToRunning waits for up to 5000 ms, so it runs on another thread while QTRY_COMPARE
        // keeps this thread's event loop serving the listener. `delivered` is atomic because it is
        // written there and read here.
        std::thread later([&] { delivered = SingleInstance(name).sendToRunning(arguments, 5000); });
        QTRY_COMPARE(received.size(), 1);
        QCOMPARE(received.first().first().toStringList(), arguments);
        // The result is only set once the send returns, which can be after the signal; joining
        // before this would block the event loop the listener needs.
        QTRY_VERIFY(delivered);
        later.join();
    }

    void nobodyRunningMeansNothingDelivered() {
        SingleInstance later(u"pelio-test-"_s + QUuid::createUuid().toString(QUuid::Id128));
        // With nobody listening on a fresh name, the send must report failure within its 200 ms
        // limit rather than hang.
        QVERIFY(!later.sendToRunning({u"pelio-flow"_s}, 200));
    }

    void oversizedOrTruncatedMessagesAreDropped() {
        const QString name = u"pelio-test-"_s + QUuid::createUuid().toString(QUuid::Id128);
        SingleInstance running(name);
        QVERIFY(running.listen());
        QSignalSpy received(&running, &SingleInstance::argumentsReceived);

        QLocalSocket hostile;
        hostile.connectToServer(name);
        QVERIFY(hostile.waitForConnected(2000));
        QDataStream header(&hostile);
        // QDataStream writes the length as a 4-byte big-endian prefix. It claims one byte more
        // than the allowed maximum, and only 1024 bytes follow.
        header << static_cast<quint32>(SingleInstance::maximumMessageBytes + 1);
        hostile.write(QByteArray(1024, 'x'));
        hostile.flush();
        // The listener is expected to drop the connection on seeing that length, without waiting
        // for the rest and without emitting anything.
        QTRY_COMPARE(hostile.state(), QLocalSocket::UnconnectedState);
        QCOMPARE(received.size(), 0);
    }
};
PELIO_TEST(SingleInstanceTests)

#include "tst_Shell.moc"
