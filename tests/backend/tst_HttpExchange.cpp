#include "FakeAccessTokenSource.h"
#include "LoopbackBackend.h"
#include "TaskOutcome.h"
#include "TestRegistry.h"

#include "backend/APIClient.h"
#include "backend/HttpExchange.h"

#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QTest>

#include <memory>

using namespace pelio;
using namespace pelio::test;
using namespace Qt::StringLiterals;

// One HTTP exchange on a network manager that the exchange does not own.
class HttpExchangeTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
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
