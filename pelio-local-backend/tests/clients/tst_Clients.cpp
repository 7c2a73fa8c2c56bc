// The application's own clients against the local stand-in: the provider manager, both recognisers, the
// Flow Mode client and the text service, over the real backend API and the TLS relays (trusted through
// the stand-in's CA file, as a user's build does).
#include "../LocalBackendFixture.h"

#include "FakeAccessTokenSource.h"
#include "ManualClock.h"
#include "TaskOutcome.h"

#include "Recognizer.h"
#include "TextRules.h"

#include "app/AppConfiguration.h"
#include "backend/APIClient.h"
#include "providers/ProviderManager.h"

#include <QTest>

#include <memory>
#include <optional>

using namespace Qt::StringLiterals;
using pelio::test::runToEnd;

namespace {

const QStringList script{u"um"_s, u"hello"_s, u"hello"_s, u"world"_s};
// What the recogniser below settles on at the end of an utterance: unlike any of its partial hypotheses.
const QString finalText = u"Hello, world."_s;

// A recogniser that revises at the end, as a real one does: while the audio comes its hypotheses are the
// script's words so far (one word per 3200 bytes); the final text, given when the utterance ends, is the
// sentence its last pass settles on. A client that returned its last partial as the final result, or a
// stream that just ended, cannot pass for a final result with it.
class RevisingRecognizer final : public lb::Recognizer {
public:
    QString feed(QByteArrayView pcm) override {
        m_bytes += pcm.size();
        return script.mid(0, std::min<qsizetype>(m_bytes / 3200, script.size())).join(u' ');
    }
    QString finish() override {
        const bool heard = m_bytes > 0;
        m_bytes = 0;
        return heard ? finalText : QString();
    }

private:
    qsizetype m_bytes = 0;
};

class RevisingRecognizerFactory final : public lb::RecognizerFactory {
public:
    std::unique_ptr<lb::Recognizer> create() override { return std::make_unique<RevisingRecognizer>(); }
};

// A signed-in application talking to a running stand-in. It goes before the stand-in, and whatever its
// clients leave under way (a start or stop a failed check left waiting, a receive loop) runs out while its API
// client, its clock and the stand-in still live: a failed test leaves nothing that resumes into the next.
struct Client {
    explicit Client(lbtest::Fixture& f)
        : tokens(f.signIn(u"e2e@example.com"_s).value(u"access_token"_s).toString()),
          api(&tokens, pelio::AppConfiguration(pelio::InfoDictionary(QJsonObject{
                           {u"PelioAPIScheme"_s, u"http"_s},
                           {u"PelioAPIBaseURL"_s, QUrl(f.backend->apiUrl()).authority()}}))),
          holder(std::in_place, api, clock, pelio::RealtimeSocketOptions{f.backend->caCertificatePath()}) {}
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() {
        holder.reset();
        pelio::test::settleEvents();
    }

    pelio::test::FakeAccessTokenSource tokens;
    pelio::APIClient api;
    pelio::test::ManualClock clock;
    std::optional<pelio::ProviderManager> holder;
    pelio::ProviderManager& manager = *holder;
};

// Every text of a live transcript until it ends (nothing when it does not end in time).
std::optional<QStringList> drain(const pelio::TranscriptStream& stream) {
    QStringList texts;
    for (;;) {
        const auto next = runToEnd(stream.next());
        if (!next.value)
            return std::nullopt;
        if (!*next.value)
            return texts;
        texts.append(**next.value);
    }
}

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
        lbtest::Fixture f(settings, std::make_unique<RevisingRecognizerFactory>());
        QVERIFY2(f.started, qPrintable(f.startError));
        Client c(f);
        QVERIFY(!c.tokens.current->isEmpty());

        const auto resolved = runToEnd(c.manager.activeASR());
        QVERIFY2(resolved.value, qPrintable(resolved.error ? resolved.error->description() : resolved.otherError));
        pelio::ASRProvider* asr = *resolved.value;
        QCOMPARE(asr->name(), served.first());

        // Two recordings: the same recogniser serves the next one, on its cached session.
        for (int recording = 0; recording < 2; ++recording) {
            QStringList partials;
            const auto started =
                runToEnd(asr->startStreaming([&](const QString& text) { partials.append(text); }));
            QVERIFY2(started.succeeded(),
                     qPrintable(started.error ? started.error->description() : started.otherError));
            speak([asr](QByteArray chunk) { return asr->sendAudio(std::move(chunk)); });
            QVERIFY(pelio::test::spinUntil([&] { return partials.contains(u"um hello hello world"_s); }));
            // Every partial is a hypothesis on the way; none is the final text.
            const QStringList heard = partials;
            QVERIFY2(!heard.contains(finalText), qPrintable(heard.join(u" | "_s)));

            // The final result is the relay's answer to the end of the audio, not the last partial.
            QCOMPARE(runToEnd(asr->stopStreaming()).value, finalText);
            QCOMPARE(partials.mid(heard.size()), QStringList{finalText});
            // The live transcript carried the same texts, the final one last, and then ended.
            const std::optional<QStringList> streamed = drain(*started.value);
            QVERIFY(streamed);
            QCOMPARE(*streamed, partials);
        }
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

    // The polished text comes from the relay's final transcript of the audio, not from a hypothesis on the
    // way: with a recogniser that revises at the end, the turn's text is the revision's.
    void flowModeTurnUsesTheFinalTranscript() {
        lbtest::Fixture f({}, std::make_unique<RevisingRecognizerFactory>());
        QVERIFY2(f.started, qPrintable(f.startError));
        Client c(f);
        pelio::OmniProvider& omni = c.manager.omniProvider();
        QVERIFY(runToEnd(omni.startSession(u"Polish the user's speech."_s)).succeeded());
        speak([&omni](QByteArray chunk) { return omni.feedAudio(std::move(chunk)); });
        const auto result = runToEnd(omni.finishAndGetResult(pelio::OutputLanguage::english));
        QVERIFY2(result.value, qPrintable(result.error ? result.error->description() : result.otherError));
        QVERIFY(lb::polishText(finalText) != lb::polishText(script.join(u' ')));
        QCOMPARE(*result.value, lb::polishText(finalText));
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
