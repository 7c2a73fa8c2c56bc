/*
 * Tests ProviderManager's choice of a speech recogniser from the backend's realtime session
 * answer. The Harness wires a scripted relay, a loopback HTTP backend, a fake token source, an
 * APIClient and a manual clock into one manager. activeASR resolves once per manager: concurrent
 * callers share one request, a success is kept for the manager's lifetime, and a failure is
 * dropped so a later call asks again. The last test starts the resolved recogniser on the seeded
 * session and cancels it through SessionProviders.
 */
#include "FakeAccessTokenSource.h"
#include "LoopbackBackend.h"
#include "ManualClock.h"
#include "ScriptedWebSocketPeer.h"
#include "TaskOutcome.h"
#include "TestRegistry.h"

#include "backend/APIClient.h"
#include "providers/ProviderManager.h"
#include "providers/QwenASR.h"
#include "session/SessionProviders.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace pelio;
using namespace pelio::test;
using namespace Qt::StringLiterals;

namespace {

struct Harness {
    ScriptedWebSocketPeer peer;
    LoopbackHttpServer backend;
    FakeAccessTokenSource tokens{u"user-token"_s};
    // Declared after backend and tokens, which it uses; members initialise in declaration order.
    APIClient api{&tokens, loopbackBackendConfiguration(backend)};
    ManualClock clock;
    // Built last, from api and clock, with the scripted peer's CA file in its socket options.
    ProviderManager manager{api, clock, RealtimeSocketOptions{ScriptedWebSocketPeer::caFile()}};

    // The backend's answer naming `provider`, with a session on the scripted relay.
    ScriptedResponse sessionAnswer(const QString& provider, const QString& path = u"/ws/asr/qwen"_s) const {
        // The session URL points at the scripted peer and expires 600 s after the manual clock's
        // current time; model takes any value.
        const QJsonObject body{{u"url"_s, peer.sessionURL(path)},
                               {u"expiresAt"_s, clock.now().toSecsSinceEpoch() + 600},
                               {u"provider"_s, provider},
                               {u"model"_s, u"any"_s}};
        return ScriptedResponse::json(200, QJsonDocument(body).toJson());
    }
};

} // namespace

class ProviderManagerTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Construction alone makes no backend request and resolves no recogniser, while the LLM and
    // omni parts are available at once.
    void fixedParts() {
        Harness h;
        QCOMPARE(h.manager.llmService().name(), u"llm"_s);
        QCOMPARE(h.manager.omniProvider().name(), u"qwen-omni"_s);
        QCOMPARE(h.manager.resolvedASR(), nullptr);
        QCOMPARE(h.backend.requestCount(), 0);
    }

    void concurrentCallersShareOneResolution() {
        Harness h;
        // noAnswer holds the first request back so both callers are in flight while it is pending.
        h.backend.enqueue(ScriptedResponse::noAnswer());
        auto first = startTask(h.manager.activeASR());
        auto second = startTask(h.manager.activeASR());
        QVERIFY(h.backend.waitForRequests(1));
        QVERIFY(h.manager.isResolving());
        // Releasing the withheld answer completes both callers with the same recogniser from the
        // single request.
        QVERIFY(h.backend.answerWithheld(h.sessionAnswer(u"qwen"_s)));
        QVERIFY(spinUntil([&] { return first->done && second->done; }));
        QVERIFY(first->value && *first->value);
        QCOMPARE(*second->value, *first->value);
        QCOMPARE((*first->value)->name(), u"qwen"_s);
        QCOMPARE(h.manager.resolvedASR(), *first->value);
        QVERIFY(!h.manager.isResolving());
        QCOMPARE(h.backend.requestCount(), 1);
        const RecordedRequest request = h.backend.requests().first();
        QCOMPARE(request.path, u"/api/realtime/session"_s);
        // The manager advertises both wire protocols, unlike a Doubao recogniser fetching its own
        // session.
        QCOMPARE(QJsonDocument::fromJson(request.body).object(),
                 (QJsonObject{{u"purpose"_s, u"classic_asr"_s},
                              {u"supports"_s, QJsonArray{u"doubao-binary-v1"_s, u"qwen-realtime-v1"_s}}}));
    }

    void theChoiceIsKeptForTheProcess_data() {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("later");
        QTest::newRow("qwen, then doubao") << u"qwen"_s << u"doubao"_s;
        QTest::newRow("doubao, then qwen") << u"doubao"_s << u"qwen"_s;
    }
    void theChoiceIsKeptForTheProcess() {
        QFETCH(QString, first);
        QFETCH(QString, later);
        Harness h;
        // The backend's second answer names the other provider, yet the second activeASR returns
        // the first recogniser without a new request.
        h.backend.enqueue(h.sessionAnswer(first));
        h.backend.enqueue(h.sessionAnswer(later));
        const auto resolved = runToEnd(h.manager.activeASR());
        QVERIFY(resolved.value && *resolved.value);
        QCOMPARE((*resolved.value)->name(), first);
        const auto again = runToEnd(h.manager.activeASR());
        QCOMPARE(again.value, resolved.value);
        QCOMPARE(h.backend.requestCount(), 1);

        // A new process takes the backend's new answer.
        ProviderManager restarted(h.api, h.clock, RealtimeSocketOptions{ScriptedWebSocketPeer::caFile()});
        // A new manager on the same api consumes the second queued answer and picks that provider.
        const auto chosen = runToEnd(restarted.activeASR());
        QVERIFY(chosen.value && *chosen.value);
        QCOMPARE((*chosen.value)->name(), later);
    }

    // Provider names match case-sensitively, so "Qwen" is as unsupported as an unknown name; a 500
    // surfaces as apiError with no message check.
    void failuresAreNotRemembered_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("provider");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("message");
        QTest::newRow("capitalised name") << 200 << u"Qwen"_s << int(PelioError::Case::asrFailed)
                                          << u"Unsupported realtime provider"_s;
        QTest::newRow("unknown provider") << 200 << u"whisper"_s << int(PelioError::Case::asrFailed)
                                          << u"Unsupported realtime provider"_s;
        QTest::newRow("server error") << 500 << QString() << int(PelioError::Case::apiError) << QString();
    }
    void failuresAreNotRemembered() {
        QFETCH(int, status);
        QFETCH(QString, provider);
        QFETCH(int, kind);
        QFETCH(QString, message);
        Harness h;
        // The first answer fails; the second, naming qwen, is left for the retry.
        h.backend.enqueue(status == 200 ? h.sessionAnswer(provider)
                                        : ScriptedResponse::json(status, R"({"error":"internal"})"));
        h.backend.enqueue(h.sessionAnswer(u"qwen"_s));
        auto first = startTask(h.manager.activeASR());
        auto joined = startTask(h.manager.activeASR());
        QVERIFY(spinUntil([&] { return first->done && joined->done; }));
        // Both the starting caller and the one that joined it get the same failure kind and
        // message.
        for (const auto& outcome : {first, joined}) {
            QVERIFY(outcome->error);
            QCOMPARE(int(outcome->error->kind()), kind);
            if (!message.isEmpty())
                QCOMPARE(outcome->error->message(), message);
        }
        QCOMPARE(h.manager.resolvedASR(), nullptr);
        QVERIFY(!h.manager.isResolving());

        // With the failure forgotten, a new call sends a second request and succeeds.
        const auto retried = runToEnd(h.manager.activeASR());
        QVERIFY(retried.value && *retried.value);
        QCOMPARE(h.backend.requestCount(), 2);
    }

    void theResolvedRecogniserStartsOnTheSeededSession() {
        Harness h;
        h.backend.enqueue(h.sessionAnswer(u"qwen"_s));
        const auto resolved = runToEnd(h.manager.activeASR());
        QVERIFY(resolved.value && *resolved.value);
        // Relay side of the Qwen handshake: session.created on connect, then session.updated in
        // answer to the first client message.
        h.peer.setOnConnect([](ScriptedWebSocketPeer& p) { p.sendText(u"{\"type\":\"session.created\"}"_s); });
        h.peer.setScript([](ScriptedWebSocketPeer& p, const ScriptedWebSocketPeer::Message&, int index) {
            if (index == 0)
                p.sendText(u"{\"type\":\"session.updated\"}"_s);
        });
        const auto started = runToEnd((*resolved.value)->startStreaming({}));
        QVERIFY(started.succeeded());
        QCOMPARE(h.peer.connectionCount(), 1);
        // Starting uses the session seeded during resolution, so no second backend request is
        // made.
        QCOMPARE(h.backend.requestCount(), 1);

        // Cancelling a session reaches the resolved recogniser.
        SessionProviders providers(h.manager);
        QVERIFY(providers.hasResolvedASR());
        // Cleanup through SessionProviders leaves the Qwen recogniser idle and disconnects it from
        // the relay.
        QVERIFY(runToEnd(providers.cleanupResolvedASR()).succeeded());
        QCOMPARE(static_cast<QwenASR*>(*resolved.value)->state(), QwenASR::State::idle);
        QVERIFY(spinUntil([&] { return h.peer.clientDisconnected(); }));
        QVERIFY(runToEnd(providers.cleanupOmniProvider()).succeeded());
    }
};

PELIO_TEST(ProviderManagerTests)

#include "tst_ProviderManager.moc"
