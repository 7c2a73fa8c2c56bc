#include "FakeAccessTokenSource.h"
#include "LoopbackBackend.h"
#include "TaskOutcome.h"
#include "TestRegistry.h"

#include "backend/APIClient.h"
#include "backend/HttpExchange.h"

#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <memory>

using namespace pelio;
using namespace pelio::test;
using namespace Qt::StringLiterals;

// One HTTP exchange on a network manager that the exchange does not own.
class HttpExchangeTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A body bigger than the caller accepts is abandoned while it arrives, whether the server announces its
    // size or streams without end: the exchange fails and never holds much more than the limit.
    void oversizedBodyIsAbandonedAsItArrives_data() {
        QTest::addColumn<QByteArray>("head");
        QTest::newRow("announced size") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 419430400\r\n\r\n");
        QTest::newRow("no size, chunks without end")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    }
    void oversizedBodyIsAbandonedAsItArrives() {
        QFETCH(QByteArray, head);
        const bool chunked = head.contains("chunked");
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        qint64 sent = 0;
        QTcpSocket* peer = nullptr;
        // The server sends 64 KiB more whenever its last piece has left, until the client hangs up.
        auto sendMore = [&] {
            if (!peer || peer->state() != QAbstractSocket::ConnectedState || peer->bytesToWrite() > 0)
                return;
            const QByteArray piece(64 * 1024, 'x');
            peer->write(chunked ? QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n" : piece);
            sent += piece.size();
        };
        connect(&server, &QTcpServer::newConnection, this, [&] {
            peer = server.nextPendingConnection();
            connect(peer, &QTcpSocket::readyRead, peer, [&, head] {
                if (peer->readAll().contains("\r\n\r\n")) {
                    peer->write(head);
                    sendMore();
                }
            });
            connect(peer, &QTcpSocket::bytesWritten, peer, sendMore);
        });
        QNetworkAccessManager network;
        constexpr qint64 limit = 256 * 1024;
        const auto outcome = runToEnd(performExchange(
            network, QNetworkRequest(QUrl(u"http://127.0.0.1:%1/big"_s.arg(server.serverPort()))), "GET", {}, {},
            limit));
        QVERIFY(outcome.succeeded());
        QCOMPARE(outcome.value->failure, bodyTooLargeText());
        QVERIFY(outcome.value->body.isEmpty());
        QVERIFY2(sent < 64 * limit, qPrintable(u"the client read %1 bytes"_s.arg(sent)));
    }

    void answeredExchange() {
        LoopbackHttpServer server;
        server.enqueue(ScriptedResponse::json(201, R"({"ok":true})"));
        QNetworkAccessManager network;
        const auto outcome =
            runToEnd(performExchange(network, QNetworkRequest(server.url(u"/x"_s)), "POST", "body"));
        QVERIFY(outcome.succeeded());
        QVERIFY(!outcome.value->failure);
        QCOMPARE(outcome.value->status, 201);
        QCOMPARE(outcome.value->body, QByteArray(R"({"ok":true})"));
    }

    // The manager deletes its replies with itself: the exchange ends with a failure instead of waiting for
    // ever, and nothing touches the deleted reply afterwards (a later cancellation included).
    void managerDestroyedMidRequest() {
        LoopbackHttpServer server;
        server.enqueue(ScriptedResponse::noAnswer());
        auto network = std::make_unique<QNetworkAccessManager>();
        core::CancellationSource cancel;
        auto outcome = startTask(
            performExchange(*network, QNetworkRequest(server.url(u"/slow"_s)), "GET", {}, cancel.token()));
        QVERIFY(server.waitForRequests(1));
        QVERIFY(!outcome->done);
        network.reset();
        QVERIFY(spinUntil([&] { return outcome->done; }));
        QVERIFY(outcome->succeeded());
        QCOMPARE(outcome->value->failure, managerGoneText());
        QVERIFY(!outcome->value->status);
        cancel.cancel();
        settleEvents();
        QVERIFY(spinUntil([&] { return server.abandonedRequests() == 1; }));
    }

    // The same through the API client: its own manager goes with it, and its caller gets a network error.
    void apiClientDestroyedMidRequest() {
        LoopbackHttpServer server;
        server.enqueue(ScriptedResponse::noAnswer());
        FakeAccessTokenSource tokens(u"abc"_s);
        auto api = std::make_unique<APIClient>(&tokens, loopbackBackendConfiguration(server));
        auto exchange = [](APIClient* client) -> QCoro::Task<QJsonObject> {
            APIRequest request = co_await client->makeRequest(u"/api/text/process"_s, "POST", true);
            request.body = "{}";
            co_return co_await client->sendJSON(std::move(request));
        };
        auto outcome = startTask(exchange(api.get()));
        QVERIFY(server.waitForRequests(1));
        api.reset();
        QVERIFY(spinUntil([&] { return outcome->done; }));
        QVERIFY(outcome->error);
        QCOMPARE(outcome->error->kind(), PelioError::Case::networkError);
        QCOMPARE(outcome->error->message(), u"Network error: "_s + managerGoneText());
    }

    void cancelledExchangeAbortsTheRequest() {
        LoopbackHttpServer server;
        server.enqueue(ScriptedResponse::noAnswer());
        QNetworkAccessManager network;
        core::CancellationSource cancel;
        auto outcome = startTask(
            performExchange(network, QNetworkRequest(server.url(u"/slow"_s)), "GET", {}, cancel.token()));
        QVERIFY(server.waitForRequests(1));
        cancel.cancel();
        QVERIFY(spinUntil([&] { return outcome->done; }));
        QVERIFY(outcome->cancelled);
        QVERIFY(spinUntil([&] { return server.abandonedRequests() == 1; }));
    }
};

PELIO_TEST(HttpExchangeTests)

#include "tst_HttpExchange.moc"
