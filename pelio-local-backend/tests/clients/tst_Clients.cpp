// The application's own clients against the local stand-in: the provider manager, both recognisers, the
// Flow Mode client and the text service, over the real backend API and the TLS relays (trusted through
// the stand-in's CA file, as a user's build does).
#include "../LocalBackendFixture.h"

#include "FakeAccessTokenSource.h"
#include "ManualClock.h"
#include "TaskOutcome.h"

#include "app/AppConfiguration.h"
#include "backend/APIClient.h"
#include "providers/ProviderManager.h"

#include <QTest>

#include <memory>

using namespace Qt::StringLiterals;
using pelio::test::runToEnd;

namespace {

const QStringList script{u"um"_s, u"hello"_s, u"hello"_s, u"world"_s};

// A signed-in application talking to a running stand-in.
struct Client {
    explicit Client(lbtest::Fixture& f)
        : tokens(f.signIn(u"e2e@example.com"_s).value(u"access_token"_s).toString()),
          api(&tokens, pelio::AppConfiguration(pelio::InfoDictionary(QJsonObject{
                           {u"PelioAPIScheme"_s, u"http"_s},
                           {u"PelioAPIBaseURL"_s, QUrl(f.backend->apiUrl()).authority()}}))),
          manager(api, clock, pelio::RealtimeSocketOptions{f.backend->caCertificatePath()}) {}

    pelio::test::FakeAccessTokenSource tokens;
    pelio::APIClient api;
    pelio::test::ManualClock clock;
    pelio::ProviderManager manager;
};

// Four 100 ms chunks: the script recogniser hears one word per chunk.
void speak(const std::function<QCoro::Task<void>(QByteArray)>& send) {
    for (int chunk = 0; chunk < 4; ++chunk)
        QVERIFY(runToEnd(send(QByteArray(3200, '\1'))).succeeded());
}

} // namespace

class ClientsAgainstLocalBackend : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void recognisersChosenByTheBackend_data() {
        QTest::addColumn<QStringList>("served");
        QTest::newRow("qwen") << QStringList{u"qwen"_s};
        QTest::newRow("doubao") << QStringList{u"doubao"_s};
    }
    void recognisersChosenByTheBackend() {
        QFETCH(QStringList, served);
        lb::LocalBackendSettings settings;
        settings.asrProviders = served;
        lbtest::Fixture f(settings, std::make_unique<lbtest::ScriptRecognizerFactory>(script));
        QVERIFY2(f.started, qPrintable(f.startError));
        Client c(f);
        QVERIFY(!c.tokens.current->isEmpty());

        const auto resolved = runToEnd(c.manager.activeASR());
        QVERIFY2(resolved.value, qPrintable(resolved.error ? resolved.error->description() : resolved.otherError));
        pelio::ASRProvider* asr = *resolved.value;
        QCOMPARE(asr->name(), served.first());

        QStringList partials;
        const auto started = runToEnd(asr->startStreaming([&](const QString& text) { partials.append(text); }));
        QVERIFY2(started.succeeded(), qPrintable(started.error ? started.error->description() : started.otherError));
        speak([asr](QByteArray chunk) { return asr->sendAudio(std::move(chunk)); });
        QVERIFY(pelio::test::spinUntil([&] { return partials.contains(u"um hello hello world"_s); }));
        QCOMPARE(runToEnd(asr->stopStreaming()).value, u"um hello hello world"_s);

        // The same recogniser serves the next recording, on its cached session (the live transcript is kept:
        // dropping it would tell the recogniser nobody listens any more).
        partials.clear();
        const auto next = runToEnd(asr->startStreaming([&](const QString& text) { partials.append(text); }));
        QVERIFY(next.succeeded());
        speak([asr](QByteArray chunk) { return asr->sendAudio(std::move(chunk)); });
        QCOMPARE(runToEnd(asr->stopStreaming()).value, u"um hello hello world"_s);
        QCOMPARE(partials.last(), u"um hello hello world"_s);
    }

    void flowModeTurn_data() {
        QTest::addColumn<bool>("rejectOverride");
        QTest::newRow("language honoured") << false;
        QTest::newRow("language refused, retried without") << true;
    }
    void flowModeTurn() {
        QFETCH(bool, rejectOverride);
        lb::LocalBackendSettings settings;
        settings.relay.omniRejectLanguageOverride = rejectOverride;
        lbtest::Fixture f(settings, std::make_unique<lbtest::ScriptRecognizerFactory>(script));
        QVERIFY2(f.started, qPrintable(f.startError));
        Client c(f);
        pelio::OmniProvider& omni = c.manager.omniProvider();

        const auto started = runToEnd(omni.startSession(u"Polish the user's speech."_s));
        QVERIFY2(started.succeeded(), qPrintable(started.error ? started.error->description() : started.otherError));
        speak([&omni](QByteArray chunk) { return omni.feedAudio(std::move(chunk)); });
        const auto result = runToEnd(omni.finishAndGetResult(pelio::OutputLanguage::english));
        QVERIFY2(result.value, qPrintable(result.error ? result.error->description() : result.otherError));
        QCOMPARE(*result.value, u"Hello world."_s);
    }

    void textService() {
        lbtest::Fixture f;
        QVERIFY2(f.started, qPrintable(f.startError));
        Client c(f);
        const auto polished = runToEnd(
            c.manager.llmService().polish(u"um so I mean the the plan works"_s, pelio::OutputLanguage::english, {}));
        QVERIFY2(polished.value, qPrintable(polished.error ? polished.error->description() : polished.otherError));
        QCOMPARE(*polished.value, u"The plan works."_s);

        const auto edited = runToEnd(c.manager.llmService().runCommand(u"hello world"_s, u"upper case"_s, {}));
        QVERIFY(edited.value);
        QCOMPARE(edited.value->text, u"HELLO WORLD"_s);
    }
};

QTEST_GUILESS_MAIN(ClientsAgainstLocalBackend)

#include "tst_Clients.moc"
