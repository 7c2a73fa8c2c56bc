/*
 * Exercises QwenOmni, the turn-based client that sends a turn's audio to a scripted relay and
 * returns one polished text. Helpers build relay events as compact JSON. The Harness greets every
 * connection, confirms the session update and answers the n-th response.create with the n-th list
 * in answers, where the drop marker cuts the connection. A test seeds or fetches a session, calls
 * startSession, feeds audio, then calls finishAndGetResult. That call sends a commit and a
 * response request, then waits for the text; the test checks the events sent, the state and the
 * exact FlowDebug trace lines. The last tests check the hash and preview helpers directly.
 */
#include "RecogniserHarness.h"
#include "TestRegistry.h"

#include "providers/OmniTurn.h"
#include "providers/QwenOmni.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

#include <memory>
#include <optional>

using namespace pelio;
using namespace pelio::test;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

// Lets QTest data columns hold an optional OutputLanguage, so rows can cover "no language" as well
// as each value.
Q_DECLARE_METATYPE(std::optional<pelio::OutputLanguage>)

namespace {

using State = QwenOmni::State;

// One server event as the relay sends it: {"type": type} plus `members`.
QString serverEvent(const QString& type, QJsonObject members = {}) {
    // insert overwrites any "type" already in members, so the type argument always wins.
    members.insert(u"type"_s, type);
    return QString::fromUtf8(QJsonDocument(members).toJson(QJsonDocument::Compact));
}
QString delta(const QString& text) {
    return serverEvent(u"response.text.delta"_s, {{u"delta"_s, text}});
}
QString textDone(const QString& text) {
    return serverEvent(u"response.text.done"_s, {{u"text"_s, text}});
}
QString transcript(const QString& text) {
    return serverEvent(u"conversation.item.input_audio_transcription.completed"_s, {{u"transcript"_s, text}});
}
QString errorEvent(const QString& code, const QString& message) {
    return serverEvent(u"error"_s, {{u"error"_s, QJsonObject{{u"code"_s, code}, {u"message"_s, message}}}});
}
// In a list of answers: the relay drops the connection instead of sending.
const QString drop = u"<drop>"_s;

// Yields an empty object for any message that is not a JSON object, so its "type" reads as empty.
QJsonObject parsed(const ScriptedWebSocketPeer::Message& message) {
    return QJsonDocument::fromJson(message.data).object();
}

// A Qwen Omni client whose relay is the scripted peer, trusted through the test CA, on a manual clock. The
// peer greets with "session.created", confirms the session update, and answers the n-th response request
// with `answers[n]` (nothing when there are fewer).
struct Harness : RealtimeClientHarness<QwenOmni> {
    QwenOmni& omni = client;
    // answers[n] is what the relay sends for the n-th response.create, counted from zero.
    QList<QStringList> answers;
    // Counts response.create events across the harness's life, including those on a later
    // connection.
    int responseRequests = 0;

    Harness() {
        peer.setOnConnect([](ScriptedWebSocketPeer& p) {
            p.sendText(
                serverEvent(u"session.created"_s, {{u"session"_s, QJsonObject{{u"id"_s, u"sess_1"_s}}}}));
        });
        // Captures this, so the script must not run after the Harness is destroyed; the peer is a
        // member of the same Harness.
        peer.setScript([this](ScriptedWebSocketPeer& p, const ScriptedWebSocketPeer::Message& m, int) {
            const QString type = parsed(m).value(u"type"_s).toString();
            // No early return here: a session.update then fails the response.create check below
            // and returns.
            if (type == u"session.update"_s)
                p.sendText(serverEvent(u"session.updated"_s));
            if (type != u"response.create"_s)
                return;
            const int request = responseRequests++;
            // QList::value gives an empty list past the end, so requests with no scripted answer
            // get no reply.
            for (const QString& answer : answers.value(request)) {
                if (answer == drop)
                    p.dropConnection();
                else
                    p.sendText(answer);
            }
        });
    }

    RealtimeSessionResponse session() const { return RealtimeClientHarness::session(u"/ws/omni"_s, u"qwen"_s); }
    // Seeding puts the session into the client's own cache, so startSession finds it without
    // asking the backend.
    void seed() { omni.sessionCache().seedSession(session()); }
    std::shared_ptr<TaskOutcome<void>> start(const QString& instructions = u"Polish the text."_s) {
        return startTask(omni.startSession(instructions));
    }
    // A turn with its session set up.
    bool streaming(const QString& instructions = u"Polish the text."_s) {
        seed();
        auto outcome = start(instructions);
        // Returns false on failure and on a start that never completes.
        return spinUntil([&] { return outcome->done; }) && outcome->succeeded();
    }
    // Runs the finish to completion; the language picks the per-response override, and nullopt
    // sends none.
    TaskOutcome<QString> finish(std::optional<OutputLanguage> language) {
        return runToEnd(omni.finishAndGetResult(language));
    }
    // The events the peer received, of `type` (all when empty).
    QList<QJsonObject> sent(const QString& type = {}) const {
        QList<QJsonObject> events;
        for (const auto& message : peer.received()) {
            const QJsonObject e = parsed(message);
            if (type.isEmpty() || e.value(u"type"_s).toString() == type)
                events.append(e);
        }
        return events;
    }
    QStringList sentTypes() const {
        QStringList types;
        for (const QJsonObject& e : sent())
            types.append(e.value(u"type"_s).toString());
        return types;
    }
    // Decodes the Base64 "audio" member of an input_audio_buffer.append event back to the bytes
    // that were fed.
    QByteArray audioOf(const QJsonObject& append) const {
        return QByteArray::fromBase64(append.value(u"audio"_s).toString().toLatin1());
    }
    // Builds the expected FlowDebug line for the current turn id, so call it after the turn has
    // started; an idle client logs "turn=-" instead.
    QString line(const QString& text) const { return u"[FlowDebug] turn="_s + omni.turnId() + text; }
};

} // namespace

class QwenOmniTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QVERIFY(ScriptedWebSocketPeer().isListening()); }

    void startConfiguresTheSession() {
        Harness h;
        // The instructions include a line break and non-ASCII text, to show they reach the session
        // update unchanged.
        QVERIFY(h.streaming(u"Keep it short.\n用简体中文。"_s));
        QCOMPARE(h.omni.state(), State::streaming);
        // Each turn gets an id of exactly eight uppercase hex digits.
        QVERIFY2(QRegularExpression(u"^[0-9A-F]{8}$"_s).match(h.omni.turnId()).hasMatch(),
                 qPrintable(h.omni.turnId()));

        // The handshake sends only the session update; no audio or response request.
        QCOMPARE(h.sentTypes(), QStringList{u"session.update"_s});
        const QJsonObject update = h.sent().first();
        QCOMPARE(update.value(u"event_id"_s).toString(), u"event_session_update"_s);
        const QJsonObject session = update.value(u"session"_s).toObject();
        QCOMPARE(session.value(u"modalities"_s).toArray(), QJsonArray{u"text"_s});
        QCOMPARE(session.value(u"input_audio_format"_s).toString(), u"pcm"_s);
        QCOMPARE(session.value(u"instructions"_s).toString(), u"Keep it short.\n用简体中文。"_s);
        // turn_detection must be present as an explicit null.
        QVERIFY(session.contains(u"turn_detection"_s));
        QVERIFY(session.value(u"turn_detection"_s).isNull());
        // Unlike the recogniser, the Omni session update sends no sample_rate and no OpenAI-Beta
        // header.
        QVERIFY(!session.contains(u"sample_rate"_s));
        QVERIFY(h.peer.requestHeader("OpenAI-Beta").isEmpty());

        runToEnd(h.omni.cleanup());
        QVERIFY(h.closedWith1000());
    }

    void fetchesItsOwnSessionAndKeepsIt() {
        Harness h;
        const RealtimeSessionResponse session = h.session();
        // With no seeded session, the first start must ask the backend; the scripted reply reuses
        // the harness session's URL and expiry.
        h.backend.enqueue(
            ScriptedResponse::json(200, QJsonDocument(QJsonObject{{u"url"_s, session.url},
                                                                  {u"expiresAt"_s, session.expiresAt},
                                                                  {u"provider"_s, u"qwen"_s}})
                                            .toJson()));
        QVERIFY(runToEnd(h.omni.startSession(u"one"_s)).succeeded());
        QCOMPARE(h.backend.requestCount(), 1);
        const QJsonObject body = QJsonDocument::fromJson(h.backend.requests().first().body).object();
        // The request names its purpose and the protocol the client supports.
        QCOMPARE(body[u"purpose"_s].toString(), u"flow_mode"_s);
        QCOMPARE(body[u"supports"_s].toArray(), QJsonArray{u"qwen-omni-realtime-v1"_s});
        QVERIFY(h.log.contains(h.line(u" resolveSessionURL cache=MISS fetching /api/realtime/session"_s)));

        // The next turn closes this one and reuses the session.
        QVERIFY(runToEnd(h.omni.startSession(u"two"_s)).succeeded());
        // The second start finds the session in the cache: still one backend request, but a new
        // WebSocket connection.
        QCOMPARE(h.backend.requestCount(), 1);
        QVERIFY(h.log.contains(h.line(u" resolveSessionURL cache=HIT token=123456 expiresInSec=600"_s)));
        QCOMPARE(h.peer.connectionCount(), 2);
        runToEnd(h.omni.cleanup());
    }

    void invalidSessionFailsBeforeConnecting_data() {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("message");
        // A session for another provider is refused with "Unexpected realtime provider".
        QTest::newRow("recogniser provider")
            << u"doubao"_s << u"/ws/omni"_s << u"Unexpected realtime provider"_s;
        // A qwen session pointing at the recogniser path is refused as an invalid URL.
        QTest::newRow("recogniser path")
            << u"qwen"_s << u"/ws/asr/qwen"_s << u"Invalid realtime session URL"_s;
    }
    void invalidSessionFailsBeforeConnecting() {
        QFETCH(QString, provider);
        QFETCH(QString, path);
        QFETCH(QString, message);
        Harness h;
        RealtimeSessionResponse session = h.session();
        session.provider = provider;
        session.url = h.peer.sessionURL(path);
        h.omni.sessionCache().seedSession(session);
        const auto outcome = runToEnd(h.omni.startSession(u"x"_s));
        QVERIFY(outcome.error);
        QCOMPARE(outcome.error->message(), message);
        QCOMPARE(h.omni.state(), State::idle);
        // Both checks happen before any socket is opened, yet cleanup still runs and logs
        // state=connecting with zero counters.
        QCOMPARE(h.peer.connectionCount(), 0);
        QCOMPARE(h.log.lines().last(),
                 h.line(u" cleanup state=connecting resultText.len=0 fedChunks=0 fedBytes=0"_s));
    }

    void handshakeFailures_data() {
        QTest::addColumn<QString>("greeting");     // the first message, or `drop`
        QTest::addColumn<QString>("updateAnswer"); // the answer to the session update, or `drop`
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("message"); // the error message starts with this
        QTest::addColumn<QString>("traceLine");

        // QTest columns hold the error kind as int, so each row casts the enum.
        const int asrFailed = static_cast<int>(PelioError::Case::asrFailed);
        QTest::newRow("first message an error")
            << errorEvent(u"quota"_s, u"Out of quota"_s) << QString() << asrFailed
            << u"Qwen Omni error: Out of quota"_s << u" rx error serverSessionId=-"_s;
        // An empty trace column skips the rx line check for that row.
        QTest::newRow("first message an error without details")
            << serverEvent(u"error"_s) << QString() << asrFailed << u"Qwen Omni error: Unknown error"_s
            << QString();
        QTest::newRow("first message of another type")
            << serverEvent(u"session.updated"_s) << QString() << asrFailed
            << u"Expected session.created, got: session.updated"_s
            << u" rx session.updated serverSessionId=-"_s;
        QTest::newRow("error after the update")
            << serverEvent(u"session.created"_s) << errorEvent(u"invalid_value"_s, u"bad instructions"_s)
            << asrFailed << u"Qwen Omni session update error: bad instructions"_s
            << u" rx error (during handshake) code=invalid_value msg=bad instructions"_s;
        // The relay drops instead of answering the update; the message is only a prefix because
        // the socket's own text follows.
        QTest::newRow("dropped after the update") << serverEvent(u"session.created"_s) << drop << asrFailed
                                                  << u"Qwen Omni handshake failed: "_s << QString();
        // A drop before any message is the socket's own failure, reported as networkError with any
        // message.
        QTest::newRow("dropped at once")
            << drop << QString() << static_cast<int>(PelioError::Case::networkError) << QString()
            << QString();
    }
    void handshakeFailures() {
        QFETCH(QString, greeting);
        QFETCH(QString, updateAnswer);
        QFETCH(int, kind);
        QFETCH(QString, message);
        QFETCH(QString, traceLine);
        Harness h;
        h.seed();
        h.peer.setOnConnect([&](ScriptedWebSocketPeer& p) {
            if (greeting == drop)
                p.dropConnection();
            else
                p.sendText(greeting);
        });
        // The client sends only the session update during the handshake, so every message reaching
        // this script is that update.
        h.peer.setScript([&](ScriptedWebSocketPeer& p, const ScriptedWebSocketPeer::Message&, int) {
            if (updateAnswer == drop)
                p.dropConnection();
            else if (!updateAnswer.isEmpty())
                p.sendText(updateAnswer);
        });
        auto outcome = h.start();
        QVERIFY(spinUntil([&] { return outcome->done; }));
        QVERIFY(outcome->error);
        QCOMPARE(static_cast<int>(outcome->error->kind()), kind);
        const QString actual = outcome->error->message().value_or(QString());
        // Only the prefix is fixed, because dropped rows append the socket's own error text.
        QVERIFY2(actual.startsWith(message), qPrintable(actual));
        if (!traceLine.isEmpty())
            QVERIFY(h.log.contains(h.line(traceLine)));
        // Every failure path logs one "handshake FAILED" line with the exact error message.
        QVERIFY(h.log.contains(h.line(u" handshake FAILED error="_s + actual)));
        // A failed handshake always ends with a cleanup from the connecting state, with empty
        // counters.
        QCOMPARE(h.log.lines().last(),
                 h.line(u" cleanup state=connecting resultText.len=0 fedChunks=0 fedBytes=0"_s));
        QCOMPARE(h.omni.state(), State::idle);
        // Only a connection neither side dropped can end with a 1000 close.
        if (greeting != drop && updateAnswer != drop)
            QVERIFY(h.closedWith1000());
    }

    void handshakeTimesOutAfterTenSeconds() {
        Harness h;
        h.seed();
        // With no script the update and any later event go unanswered, so the greeting alone does
        // not finish the handshake.
        h.peer.setScript({}); // the update goes unanswered
        auto outcome = h.start();
        // Waiting until the update arrives means the ten seconds run while the client waits for
        // session.updated.
        QVERIFY(spinUntil([&] { return h.peer.received().size() == 1; }));
        QVERIFY(endsExactlyAfter(h.clock, 10s, outcome));
        QVERIFY(outcome->error);
        QCOMPARE(outcome->error->message(), u"Qwen Omni session setup timed out (10s)"_s);
        QVERIFY(h.log.contains(h.line(u" handshake FAILED error=Qwen Omni session setup timed out (10s)"_s)));
        QCOMPARE(h.omni.state(), State::idle);
        QVERIFY(h.closedWith1000());
    }

    // Audio fed before the handshake ends is buffered on the client, not counted and not sent,
    // then flushed in order once the session is set up.
    void audioFedWhileConnectingIsSentAfterTheHandshake() {
        Harness h;
        h.seed();
        h.peer.setOnConnect({}); // greeted by the test below
        auto outcome = h.start();
        QVERIFY(spinUntil([&] { return h.peer.isConnected(); }));
        QCOMPARE(h.omni.state(), State::connecting);
        QVERIFY(runToEnd(h.omni.feedAudio("aaaa")).succeeded());
        QVERIFY(runToEnd(h.omni.feedAudio("bbbbbb")).succeeded());
        QCOMPARE(h.omni.feedAudioChunkCount(), 0);
        QVERIFY(h.peer.received().isEmpty());

        // The harness script still confirms the update sent after this greeting, which completes
        // the start.
        h.peer.sendText(serverEvent(u"session.created"_s));
        QVERIFY(spinUntil([&] { return outcome->done; }));
        QVERIFY(outcome->succeeded());
        QVERIFY(runToEnd(h.omni.feedAudio("cc")).succeeded());
        // Four messages: the update, the two buffered chunks and the chunk fed after the start.
        QVERIFY(spinUntil([&] { return h.peer.received().size() == 4; }));

        QCOMPARE(h.sentTypes(),
                 (QStringList{u"session.update"_s, u"input_audio_buffer.append"_s,
                              u"input_audio_buffer.append"_s, u"input_audio_buffer.append"_s}));
        const QList<QJsonObject> appends = h.sent(u"input_audio_buffer.append"_s);
        QCOMPARE(h.audioOf(appends.at(0)), QByteArray("aaaa"));
        QCOMPARE(h.audioOf(appends.at(1)), QByteArray("bbbbbb"));
        QCOMPARE(h.audioOf(appends.at(2)), QByteArray("cc"));
        // Append event ids are "event_" followed by digits only.
        QVERIFY(QRegularExpression(u"^event_\\d+$"_s)
                    .match(appends.at(0).value(u"event_id"_s).toString())
                    .hasMatch());
        // The state change reports the two buffered chunks, and the flush reports 4 + 6 = 10
        // bytes.
        QVERIFY(h.log.contains(h.line(u" state→streaming pendingBufferedChunks=2"_s)));
        QVERIFY(h.log.contains(h.line(u" flushedPreConnectBuffer chunks=2 bytes=10"_s)));
        // Flushed chunks are counted only when sent, so the totals are 3 chunks and 4 + 6 + 2 = 12
        // bytes.
        QCOMPARE(h.omni.feedAudioChunkCount(), 3);
        QCOMPARE(h.omni.feedAudioByteCount(), 12);
        runToEnd(h.omni.cleanup());
    }

    void turnReturnsTheResponseText_data() {
        QTest::addColumn<QStringList>("answer");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("traceLine");
        // The final text wins over the deltas: bytes=6 for "Hello." against deltaAccumBytes=5 for
        // "Hel" + "lo".
        QTest::newRow("deltas then the final text")
            << QStringList{serverEvent(u"response.created"_s), delta(u"Hel"_s), delta(u"lo"_s),
                           textDone(u"Hello."_s)}
            << u"Hello."_s << u" rx response.text.done bytes=6 deltaAccumBytes=5 preview=\"Hello.\""_s;
        // A text.done without text falls back to the joined deltas, "Hello" of 5 bytes.
        QTest::newRow("final event without text")
            << QStringList{delta(u"Hel"_s), delta(u"lo"_s), serverEvent(u"response.text.done"_s)}
            << u"Hello"_s << u" rx response.text.done bytes=5 deltaAccumBytes=5 preview=\"Hello\""_s;
        // response.done also ends the turn with the joined deltas; resultText.len=5 counts the
        // characters of "Grüße", not its 7 UTF-8 bytes.
        QTest::newRow("response.done while stopping")
            << QStringList{delta(u"Grüße"_s), serverEvent(u"response.done"_s)} << u"Grüße"_s
            << u" rx response.done state=stopping resultText.len=5"_s;
        // A non-empty input transcript lets the response through; the trace shows its length and
        // preview.
        QTest::newRow("transcript with speech")
            << QStringList{transcript(u"hello"_s), textDone(u"Hello."_s)} << u"Hello."_s
            << u" rx input_audio_transcription.completed transcript.len=5 preview=\"hello\""_s;
    }
    void turnReturnsTheResponseText() {
        QFETCH(QStringList, answer);
        QFETCH(QString, result);
        QFETCH(QString, traceLine);
        Harness h;
        h.answers = {answer};
        QVERIFY(h.streaming());
        const auto outcome = h.finish(OutputLanguage::english);
        QCOMPARE(outcome.value, result);
        QVERIFY(h.log.contains(h.line(traceLine)));
        // A finish with no audio still sends a commit and a response request, in that order.
        QCOMPARE(h.sentTypes(),
                 (QStringList{u"session.update"_s, u"input_audio_buffer.commit"_s, u"response.create"_s}));
        // A successful finish leaves the client idle and closes the socket with 1000.
        QCOMPARE(h.omni.state(), State::idle);
        QVERIFY(h.closedWith1000());
    }

    void responseRequestPerLanguage_data() {
        QTest::addColumn<std::optional<OutputLanguage>>("language");
        QTest::addColumn<QString>("instructions");
        QTest::addColumn<QString>("shown");
        // Each explicit language adds a "response" member with text modality and these
        // per-response instructions.
        QTest::newRow("english")
            << std::optional(OutputLanguage::english)
            << u"For THIS response only: output in English. Translate if input is in another "
               u"language. Output ONLY the polished text, no commentary."_s
            << u"english"_s;
        QTest::newRow("mandarin")
            << std::optional(OutputLanguage::mandarin)
            << u"For THIS response only: output in Mandarin Chinese (普通话). Translate if "
               u"input is in another language. Output ONLY the polished text, no commentary."_s
            << u"mandarin"_s;
        QTest::newRow("cantonese") << std::optional(OutputLanguage::cantonese)
                                   << u"For THIS response only: output in written Cantonese (粵語書面語). "
                                      u"Translate if input is in another language. "
                                      u"Output ONLY the polished text, no commentary."_s
                                   << u"cantonese"_s;
        // automatic and no language both send a bare request; the trace shows "auto" or "nil".
        QTest::newRow("automatic") << std::optional(OutputLanguage::automatic) << QString() << u"auto"_s;
        QTest::newRow("none") << std::optional<OutputLanguage>() << QString() << u"nil"_s;
    }
    void responseRequestPerLanguage() {
        QFETCH(std::optional<OutputLanguage>, language);
        QFETCH(QString, instructions);
        QFETCH(QString, shown);
        Harness h;
        h.answers = {{textDone(u"ok"_s)}};
        QVERIFY(h.streaming());
        QCOMPARE(h.finish(language).value, u"ok"_s);

        const QList<QJsonObject> requests = h.sent(u"response.create"_s);
        QCOMPARE(requests.size(), 1);
        const QJsonObject request = requests.first();
        if (instructions.isEmpty()) {
            // QJsonObject lists its keys in sorted order, so this asserts that no "response"
            // member was sent.
            QCOMPARE(request.keys(), (QStringList{u"event_id"_s, u"type"_s}));
        } else {
            QCOMPARE(request.keys(), (QStringList{u"event_id"_s, u"response"_s, u"type"_s}));
            const QJsonObject response = request.value(u"response"_s).toObject();
            QCOMPARE(response.value(u"modalities"_s).toArray(), QJsonArray{u"text"_s});
            QCOMPARE(response.value(u"instructions"_s).toString(), instructions);
        }
        QVERIFY(h.log.contains(h.line(u" tx response.create override="_s + shown)));
    }

    void silenceSuppressesTheText_data() {
        QTest::addColumn<QStringList>("answer");
        QTest::addColumn<QString>("suppressLine");
        // A whitespace-only transcript counts as empty and suppresses the final text.
        QTest::newRow("final text") << QStringList{transcript(u" \n\t"_s), textDone(u"Thanks for watching"_s)}
                                    << u" suppress response.text.done because input transcript is empty; "
                                       u"droppedPreview=\"Thanks for watching\""_s;
        // An empty transcript also drops the deltas joined for response.done; droppedLen=6 is the
        // length of "Thanks".
        QTest::newRow("response.done")
            << QStringList{delta(u"Thanks"_s), transcript(QString()), serverEvent(u"response.done"_s)}
            << u" suppress response.done result because input transcript is empty; droppedLen=6"_s;
    }
    void silenceSuppressesTheText() {
        QFETCH(QStringList, answer);
        QFETCH(QString, suppressLine);
        Harness h;
        h.answers = {answer};
        QVERIFY(h.streaming());
        const auto outcome = h.finish(std::nullopt);
        // Suppression is not an error: the finish succeeds with an empty string.
        QVERIFY(outcome.succeeded());
        QCOMPARE(*outcome.value, QString());
        QVERIFY(h.log.contains(h.line(suppressLine)));
    }

    void errorRule_data() {
        QTest::addColumn<std::optional<OutputLanguage>>("language");
        QTest::addColumn<QList<QStringList>>("answers");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("requests");

        const QString rejected = errorEvent(u"InvalidParameter"_s, u"language not supported"_s);
        // An error on a request that used an override, before any progress, triggers one retry
        // without the override, and its answer is returned.
        QTest::newRow("override rejected, retry answered")
            << std::optional(OutputLanguage::english) << QList<QStringList>{{rejected}, {textDone(u"Hi"_s)}}
            << u"Hi"_s << QString() << 2;
        // Only one retry is made: the second error is returned as is.
        QTest::newRow("retry rejected too")
            << std::optional(OutputLanguage::cantonese)
            << QList<QStringList>{{rejected}, {errorEvent(u"Throttling"_s, u"slow down"_s)}} << QString()
            << u"Qwen Omni error: slow down"_s << 2;
        // A delta already received counts as progress, so no retry is made.
        QTest::newRow("error after a delta")
            << std::optional(OutputLanguage::english)
            << QList<QStringList>{{delta(u"Hel"_s), errorEvent(u"Internal"_s, u"overloaded"_s)}} << QString()
            << u"Qwen Omni error: overloaded"_s << 1;
        // response.created alone also counts as progress.
        QTest::newRow("error after the response started")
            << std::optional(OutputLanguage::mandarin)
            << QList<QStringList>{{serverEvent(u"response.created"_s),
                                   errorEvent(u"Internal"_s, u"overloaded"_s)}}
            << QString() << u"Qwen Omni error: overloaded"_s << 1;
        // automatic sends no override, so there is nothing to drop and the error is returned on
        // the first request.
        QTest::newRow("no override to drop")
            << std::optional(OutputLanguage::automatic) << QList<QStringList>{{rejected}} << QString()
            << u"Qwen Omni error: language not supported"_s << 1;
        // An error with no message is reported as "Unknown".
        QTest::newRow("error without details")
            << std::optional<OutputLanguage>() << QList<QStringList>{{serverEvent(u"error"_s)}} << QString()
            << u"Qwen Omni error: Unknown"_s << 1;
    }
    void errorRule() {
        QFETCH(std::optional<OutputLanguage>, language);
        QFETCH(QList<QStringList>, answers);
        QFETCH(QString, result);
        QFETCH(QString, error);
        QFETCH(int, requests);
        Harness h;
        h.answers = answers;
        QVERIFY(h.streaming());
        const auto outcome = h.finish(language);
        QVERIFY(outcome.done);
        if (error.isEmpty()) {
            QCOMPARE(outcome.value, result);
            QCOMPARE(h.omni.state(), State::idle);
        } else {
            QVERIFY(outcome.error);
            QCOMPARE(outcome.error->kind(), PelioError::Case::asrFailed);
            QCOMPARE(outcome.error->message(), error);
            // The failed turn keeps its connection until it is cleaned up.
            QCOMPARE(h.omni.state(), State::stopping);
            QVERIFY(h.peer.isConnected());
            runToEnd(h.omni.cleanup());
        }
        // Everything the client sent has arrived once its close has.
        QVERIFY(h.closedWith1000());
        // Counts the response requests the relay received: two when the retry ran, otherwise one.
        const QList<QJsonObject> sent = h.sent(u"response.create"_s);
        QCOMPARE(sent.size(), requests);
        if (requests == 2) {
            // The first request carries the override and the retry does not.
            QVERIFY(sent.at(0).contains(u"response"_s));
            QVERIFY(!sent.at(1).contains(u"response"_s));
            QVERIFY(h.log.contains(u"[QwenOmni] Error [InvalidParameter]: language not supported"_s));
            QVERIFY(h.log.contains(
                h.line(u" rx error code=InvalidParameter msg=language not supported state=stopping "
                       u"usedOverride=true hadProgress=false fallbackAttempted=false"_s)));
            QVERIFY(h.log.contains(h.line(u" fallback retry response.create (no override)"_s)));
        } else {
            QVERIFY(!h.log.contains(h.line(u" fallback retry response.create (no override)"_s)));
        }
    }

    void resultTimesOutAfterThirtySeconds() {
        Harness h;
        QVERIFY(h.streaming());
        auto finished = startTask(h.omni.finishAndGetResult(OutputLanguage::english));
        // Wait for the response request, so the 30 seconds are spent waiting for an answer.
        QVERIFY(spinUntil([&] { return h.sent(u"response.create"_s).size() == 1; }));
        QCOMPARE(h.omni.state(), State::stopping);
        // Audio given while stopping is dropped without failure.
        QVERIFY(runToEnd(h.omni.feedAudio("late")).succeeded());
        // With no answer, the finish fails after exactly 30 seconds but leaves the client stopping
        // and connected until cleanup.
        QVERIFY(endsExactlyAfter(h.clock, 30s, finished));
        QVERIFY(finished->error);
        QCOMPARE(finished->error->message(), u"Qwen Omni response timed out (30s)"_s);
        QCOMPARE(h.omni.state(), State::stopping);
        QVERIFY(h.peer.isConnected());
        runToEnd(h.omni.cleanup());
        QVERIFY(h.closedWith1000());
        // Nothing more is sent after the response request: no retry and no audio.
        QCOMPARE(h.sentTypes(),
                 (QStringList{u"session.update"_s, u"input_audio_buffer.commit"_s, u"response.create"_s}));
    }

    void connectionLostWhileWaiting() {
        Harness h;
        // The relay drops the connection on receiving the response request.
        h.answers = {{drop}};
        QVERIFY(h.streaming());
        const auto outcome = h.finish(OutputLanguage::english);
        QVERIFY(outcome.error);
        QCOMPARE(outcome.error->message(), u"WebSocket disconnected"_s);
        // Expected while stopping: not reported as a connection error.
        for (const QString& line : h.log.lines())
            QVERIFY2(!line.startsWith(u"[QwenOmni] WebSocket error: "_s), qPrintable(line));
    }

    void connectionLostWhileStreaming() {
        Harness h;
        QVERIFY(h.streaming());
        // The relay drops the connection while the client is still streaming.
        h.peer.dropConnection();
        // Wait for the error log, so the client has handled the drop before the finish starts.
        QVERIFY(spinUntil([&] {
            return !h.log.lines().isEmpty() &&
                   h.log.lines().last().startsWith(u"[QwenOmni] WebSocket error: "_s);
        }));
        // The finish that follows fails at once: nothing is sent to the dead relay, no result is waited for.
        const auto outcome = runToEnd(h.omni.finishAndGetResult(OutputLanguage::english));
        QVERIFY(outcome.error);
        QCOMPARE(outcome.error->message(), u"WebSocket disconnected"_s);
        // No commit was sent, and the client ends idle.
        QVERIFY(h.sent(u"input_audio_buffer.commit"_s).isEmpty());
        QCOMPARE(h.omni.state(), QwenOmni::State::idle);
    }

    void cleanupReleasesTheWaitingCaller() {
        Harness h;
        QVERIFY(h.streaming());
        // Starts the finish without waiting for it, so cleanup can run while it waits for the
        // answer.
        auto finished = startTask(h.omni.finishAndGetResult(std::nullopt));
        QVERIFY(spinUntil([&] { return h.sent(u"response.create"_s).size() == 1; }));
        QVERIFY(runToEnd(h.omni.cleanup()).succeeded());
        QVERIFY(spinUntil([&] { return finished->done; }));
        // Cleanup releases the waiting finish as cancelled, not as an error.
        QVERIFY(finished->cancelled);
        QCOMPARE(h.omni.state(), State::idle);
        QVERIFY(h.closedWith1000());
    }

    void idleClient() {
        Harness h;
        // Finishing an idle client returns an empty string at once, with no connection and no
        // backend request.
        const auto finished = h.finish(OutputLanguage::english);
        QCOMPARE(finished.value, QString());
        QVERIFY(runToEnd(h.omni.feedAudio("dropped")).succeeded());
        QVERIFY(runToEnd(h.omni.cleanup()).succeeded());
        QCOMPARE(h.omni.state(), State::idle);
        QCOMPARE(h.omni.feedAudioChunkCount(), 0);
        QCOMPARE(h.peer.connectionCount(), 0);
        QCOMPARE(h.backend.requestCount(), 0);
        // Each cleanup logs a line even when idle; with no turn the id reads "-". The list shows
        // the exact log: two finish lines, then one line per cleanup.
        const QString cleanupLine =
            u"[FlowDebug] turn=- cleanup state=idle resultText.len=0 fedChunks=0 fedBytes=0"_s;
        QCOMPARE(
            h.log.lines(),
            (QStringList{u"[FlowDebug] turn=- finishAndGetResult state=idle fedChunks=0 fedBytes=0 "
                         u"approxAudioSec=0.00 lang=english resultText.preFinish.len=0"_s,
                         u"[FlowDebug] turn=- finish early-exit (state=idle) returning resultText.len=0"_s,
                         cleanupLine, cleanupLine}));
    }

    void cleanupTwiceWhileStreaming() {
        Harness h;
        QVERIFY(h.streaming());
        QVERIFY(runToEnd(h.omni.feedAudio("abcd")).succeeded());
        // The first cleanup logs the counters before resetting them: 1 chunk and 4 bytes from
        // "abcd".
        QVERIFY(runToEnd(h.omni.cleanup()).succeeded());
        QVERIFY(runToEnd(h.omni.cleanup()).succeeded());
        QCOMPARE(h.omni.state(), State::idle);
        // After cleanup the byte counter is back to zero.
        QCOMPARE(h.omni.feedAudioByteCount(), 0);
        QVERIFY(h.closedWith1000());
        QVERIFY(
            h.log.contains(h.line(u" cleanup state=streaming resultText.len=0 fedChunks=1 fedBytes=4"_s)));
        QCOMPARE(h.log.lines().last(),
                 h.line(u" cleanup state=idle resultText.len=0 fedChunks=0 fedBytes=0"_s));
        // Audio fed after cleanup is dropped: the relay still has only the one append.
        QVERIFY(runToEnd(h.omni.feedAudio("late")).succeeded());
        QCOMPARE(h.sent(u"input_audio_buffer.append"_s).size(), 1);
    }

    void traceOfOneTurn() {
        const QString text = u"Grüße aus Zürich!\nDas Wetter ist heute schön."_s;
        Harness h;
        // Unknown types such as rate_limits.updated are only traced as unhandled; the turn still
        // returns the final text.
        h.answers = {{serverEvent(u"input_audio_buffer.committed"_s),
                      serverEvent(u"conversation.item.created"_s), transcript(u"line one\nline two"_s),
                      serverEvent(u"response.created"_s), serverEvent(u"rate_limits.updated"_s), delta(text),
                      textDone(text)}};
        QVERIFY(h.streaming(u"Polish the text."_s));
        // 32000 + 16000 = 48000 bytes in two chunks; the trace reports this as
        // approxAudioSec=1.50, 32000 bytes per second.
        QVERIFY(runToEnd(h.omni.feedAudio(QByteArray(32000, 'a'))).succeeded());
        QVERIFY(runToEnd(h.omni.feedAudio(QByteArray(16000, 'b'))).succeeded());
        QCOMPARE(h.finish(OutputLanguage::mandarin).value, text);

        // The preview keeps the first 40 characters, turns the line break into a space and adds an
        // ellipsis, because the text has 45.
        const QString preview = u"\"Grüße aus Zürich! Das Wetter ist heute s…\""_s;
        const QStringList expected{
            h.line(
                u" startSession state=idle priorResultText.len=0 instructions.len=16 instructions.hash=19833b75"_s),
            h.line(u" resolveSessionURL cache=HIT token=123456 expiresInSec=600"_s),
            h.line(u" resolvedURL token=123456 t=1767262000 expiresInSec=600"_s),
            h.line(u" ws.resume host=127.0.0.1 path=/ws/omni"_s),
            h.line(u" rx session.created serverSessionId=sess_1"_s),
            h.line(u" rx session.updated"_s),
            h.line(u" state→streaming pendingBufferedChunks=0"_s),
            h.line(u" finishAndGetResult state=streaming fedChunks=2 fedBytes=48000 approxAudioSec=1.50 "
                   u"lang=mandarin "
                   u"resultText.preFinish.len=0"_s),
            h.line(u" tx input_audio_buffer.commit"_s),
            h.line(u" tx response.create override=mandarin"_s),
            h.line(u" rx input_audio_buffer.committed"_s),
            h.line(u" rx conversation.item.created"_s),
            h.line(
                u" rx input_audio_transcription.completed transcript.len=17 preview=\"line one line two\""_s),
            h.line(u" rx response.created"_s),
            h.line(u" rx rate_limits.updated (unhandled)"_s),
            h.line(u" rx response.text.done bytes=49 deltaAccumBytes=49 preview="_s + preview),
            h.line(u" finish resolved resultText.len=45 resultPreview="_s + preview),
            h.line(u" cleanup state=stopping resultText.len=45 fedChunks=2 fedBytes=48000"_s),
        };
        // The whole trace must match line for line, in order, with nothing extra.
        QCOMPARE(h.log.lines(), expected);
    }

    void instructionsHash_data() {
        QTest::addColumn<QString>("instructions");
        QTest::addColumn<QString>("hash");
        // Worked out by hand from the 64-bit values 14650fb0739d0383, 19833b75349ba44a and 0133709714131446:
        // the last has a leading zero digit, dropped before the end is filled up with "0".
        QTest::newRow("empty") << QString() << u"14650fb0"_s;
        QTest::newRow("ascii") << u"Polish the text."_s << u"19833b75"_s;
        QTest::newRow("leading zero") << u"请润色"_s << u"13370971"_s;
    }
    void instructionsHash() {
        QFETCH(QString, instructions);
        QFETCH(QString, hash);
        QCOMPARE(qwen::instructionsHash(instructions), hash);
    }

    void tracePreview_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("preview");
        const QString forty = u"0123456789012345678901234567890123456789"_s;
        QTest::newRow("empty") << QString() << u"\"\""_s;
        // Every line break, including the last one, becomes a space.
        QTest::newRow("line breaks") << u"a\nb\n"_s << u"\"a b \""_s;
        // Exactly forty characters are kept whole, with no ellipsis.
        QTest::newRow("forty characters") << forty << u"\""_s + forty + u"\""_s;
        QTest::newRow("forty-five characters") << forty + u"abcde"_s << u"\""_s + forty + u"…\""_s;
        // Flags of two code points each count as one character.
        QTest::newRow("grapheme clusters")
            << u"🇩🇪"_s.repeated(41) << u"\""_s + u"🇩🇪"_s.repeated(40) + u"…\""_s;
    }
    void tracePreview() {
        QFETCH(QString, text);
        QFETCH(QString, preview);
        QCOMPARE(qwen::tracePreview(text), preview);
    }
};

PELIO_TEST(QwenOmniTests)

#include "tst_QwenOmni.moc"
