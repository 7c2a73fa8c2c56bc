/*
 * Drives DoubaoASR against a scripted WebSocket relay and checks its handshake, streaming,
 * stopping and cleanup. The local Harness builds on RecogniserHarness: it seeds a session on the
 * relay's Doubao path, scripts the peer to answer the first client frame, and starts the
 * recogniser, so most tests begin in the streaming state. Tests then push server frames built with
 * resultFrame and errorFrame, read the transcript stream with nextText, and inspect what the peer
 * received, the recogniser state, the log and whether the socket closed with code 1000. Timeouts
 * are measured against the harness's manual clock with endsExactlyAfter.
 */
#include "DoubaoServerFrames.h"
#include "RecogniserHarness.h"
#include "TestRegistry.h"

#include "providers/DoubaoASR.h"
#include "providers/DoubaoFrame.h"
#include "providers/Gzip.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

#include <memory>

using namespace pelio;
using namespace pelio::test;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using namespace pelio::test::doubao;

namespace {

// Eight-byte frame with an empty payload that the scripted relay sends back after the full client
// request, which is always the first message the peer receives.
const QByteArray handshakeAck = bytes({0x11, 0x90, 0x11, 0x00, 0, 0, 0, 0});
// Same bytes as doubao::endOfAudioFrame() in the frame tests: the last frame stopStreaming sends,
// which the scripts below watch for before answering with a final result.
const QByteArray endOfAudio = bytes({0x11, 0x22, 0x00, 0x00, 0, 0, 0, 0});

// PCM carried by an audio frame the peer received.
QByteArray audioOf(const ScriptedWebSocketPeer::Message& message) {
    // Only binary messages starting with the audio frame header count; anything else, including
    // the full client request, yields an empty array. The gzip payload follows the 4-byte header
    // and the 4-byte size, hence mid(8).
    if (!message.binary || message.data.left(4) != bytes({0x11, 0x20, 0x01, 0x00}))
        return {};
    return gzip::decompress(message.data.mid(8));
}

// A Doubao recogniser on the scripted relay.
struct Harness : RecogniserHarness<DoubaoASR> {
    // The session the harness seeds on the relay's Doubao path, also used by fetchesItsOwnSession
    // to build the backend's answer.
    RealtimeSessionResponse session() const { return RealtimeClientHarness::session(u"/ws/asr/doubao"_s, u"doubao"_s); }
    void seed() { RecogniserHarness::seed(u"/ws/asr/doubao"_s, u"doubao"_s); }
    // Answers the full client request with an empty result, as the relay does.
    void acknowledgeHandshake() {
        // Replaces any earlier script; only message index 0, the full client request, gets the
        // acknowledgement, so later audio frames go unanswered.
        peer.setScript([](ScriptedWebSocketPeer& p, const ScriptedWebSocketPeer::Message&, int index) {
            if (index == 0)
                p.sendBinary(handshakeAck);
        });
    }
    // Seeds the session and sets the script before starting, so the acknowledgement is ready when
    // the recogniser sends its request.
    std::optional<TranscriptStream> streaming() {
        seed();
        acknowledgeHandshake();
        return started();
    }
};

} // namespace

// Each slot builds its own Harness, so peer, backend, clock and log are fresh for every test.
class DoubaoASRTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Fails the suite up front if a ScriptedWebSocketPeer cannot listen, rather than letting every
    // test fail on connection.
    void initTestCase() { QVERIFY(ScriptedWebSocketPeer().isListening()); }

    void handshakeStreamingAndFinalResult() {
        Harness h;
        auto stream = h.streaming();
        QVERIFY(stream);
        QCOMPARE(h.asr.state(), DoubaoASR::State::streaming);

        const QString connectID = QString::fromUtf8(h.peer.requestHeader("X-Api-Connect-Id"));
        // The connect id header must be an uppercase hex UUID in 8-4-4-4-12 groups; the received
        // value is printed on failure.
        QVERIFY2(QRegularExpression(u"^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"_s)
                     .match(connectID)
                     .hasMatch(),
                 qPrintable(connectID));
        // The relay's first received message is the full client request; its JSON config is
        // gzip-compressed after the 8-byte header and size.
        const QByteArray request = h.peer.received().at(0).data;
        QCOMPARE(request.left(4), bytes({0x11, 0x10, 0x11, 0x00}));
        const QJsonObject config = QJsonDocument::fromJson(gzip::decompress(request.mid(8))).object();
        QCOMPARE(config[u"user"_s].toObject()[u"uid"_s].toString(), u"pelio-linux"_s);

        // Each result frame carries the whole text so far; the third shows that leading and
        // trailing whitespace, including the newline, is trimmed before it reaches the stream and
        // the partials list.
        for (const QString& text : {u"hel"_s, u"hello"_s, u" hello world\n"_s})
            h.peer.sendBinary(resultFrame(text));
        QCOMPARE(nextText(*stream), u"hel"_s);
        QCOMPARE(nextText(*stream), u"hello"_s);
        QCOMPARE(nextText(*stream), u"hello world"_s);
        QCOMPARE(h.partials, (QStringList{u"hel"_s, u"hello"_s, u"hello world"_s}));

        // The end of audio is answered by a final result with sequence and last flags (0x93).
        h.peer.setScript([](ScriptedWebSocketPeer& p, const ScriptedWebSocketPeer::Message& m, int) {
            // Swaps the script mid-test so only the end-of-audio frame is answered, making the
            // final text arrive after stopStreaming has sent it.
            if (m.data == endOfAudio)
                p.sendBinary(resultFrame(u"hello world!"_s, 0x3));
        });
        // stopStreaming returns the final text, sends end-of-audio as its last frame, leaves the
        // recogniser idle and closes the socket normally.
        const auto stopped = runToEnd(h.asr.stopStreaming());
        QCOMPARE(stopped.value, u"hello world!"_s);
        QCOMPARE(h.peer.received().last().data, endOfAudio);
        QCOMPARE(h.asr.state(), DoubaoASR::State::idle);
        QVERIFY(h.closedWith1000());
        // The final text is pushed to the stream too, after which the stream ends with nullopt.
        QCOMPARE(nextText(*stream), u"hello world!"_s);
        QCOMPARE(nextText(*stream), std::nullopt);
    }

    // Without seed(), starting must ask the backend for a session; the enqueued answer points at
    // the same relay URL and names the doubao provider.
    void fetchesItsOwnSession() {
        Harness h;
        h.backend.enqueue(
            ScriptedResponse::json(200, QJsonDocument(QJsonObject{{u"url"_s, h.session().url},
                                                                  {u"expiresAt"_s, h.session().expiresAt},
                                                                  {u"provider"_s, u"doubao"_s}})
                                            .toJson()));
        h.acknowledgeHandshake();
        auto outcome = h.start();
        QVERIFY(spinUntil([&] { return outcome->done; }));
        QVERIFY(outcome->succeeded());
        // Exactly one session request, asking for classic_asr and advertising only the Doubao
        // binary protocol.
        QCOMPARE(h.backend.requestCount(), 1);
        const QJsonObject body = QJsonDocument::fromJson(h.backend.requests().first().body).object();
        QCOMPARE(body[u"purpose"_s].toString(), u"classic_asr"_s);
        QCOMPARE(body[u"supports"_s].toArray(), QJsonArray{u"doubao-binary-v1"_s});
        // Tears down the started connection before the harness goes away.
        runToEnd(h.asr.cleanup());
    }

    // Rows pair how the relay answers with the error start must report: answer 0 sends data as
    // binary, 1 as text, 2 drops the connection. An empty message marks the transport failure row,
    // and an empty logLine means no log check.
    void handshakeFailures_data() {
        QTest::addColumn<int>("answer"); // 0 binary, 1 text, 2 drop
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("logLine");
        QTest::newRow("text") << 1 << QByteArray("{}") << u"Unexpected handshake message format"_s
                              << QString();
        QTest::newRow("short") << 0 << bytes({0x11, 0x90, 0x11}) << u"Invalid Doubao handshake response"_s
                               << QString();
        QTest::newRow("type 0xb") << 0 << bytes({0x11, 0xB0, 0x00, 0x00, 0, 0, 0, 0})
                                  << u"Unexpected handshake message type: 0xb"_s << QString();
        // An error frame fails the start with a generic message while its code and text go to the
        // log.
        QTest::newRow("error frame") << 0 << errorFrame(45, "bad") << u"Doubao ASR handshake failed"_s
                                     << u"[DoubaoASR] Error [45]: bad"_s;
        // A dropped connection is checked only for its networkError kind; closedWith1000 is
        // checked for the other rows.
        QTest::newRow("dropped") << 2 << QByteArray() << QString() << QString();
    }
    void handshakeFailures() {
        QFETCH(int, answer);
        QFETCH(QByteArray, data);
        QFETCH(QString, message);
        QFETCH(QString, logLine);
        Harness h;
        h.seed();
        // Answers every received message the same way, chosen by the row's answer column.
        h.peer.setScript([&](ScriptedWebSocketPeer& p, const ScriptedWebSocketPeer::Message&, int) {
            if (answer == 0)
                p.sendBinary(data);
            else if (answer == 1)
                p.sendText(QString::fromUtf8(data));
            else
                p.dropConnection();
        });
        auto outcome = h.start();
        QVERIFY(spinUntil([&] { return outcome->done; }));
        QVERIFY(outcome->error);
        // Each protocol failure row reports asrFailed with its exact message and closes the socket
        // with code 1000.
        if (message.isEmpty()) {
            QCOMPARE(outcome->error->kind(), PelioError::Case::networkError);
        } else {
            QCOMPARE(outcome->error->kind(), PelioError::Case::asrFailed);
            QCOMPARE(outcome->error->message(), message);
            QVERIFY(h.closedWith1000());
        }
        if (!logLine.isEmpty())
            QVERIFY(h.log.contains(logLine));
        // Whatever the failure, the recogniser ends up idle.
        QCOMPARE(h.asr.state(), DoubaoASR::State::idle);
    }

    // No script is set, so the full client request goes unanswered and only the handshake timer
    // can end the start.
    void handshakeTimesOutAfterTenSeconds() {
        Harness h;
        h.seed();
        auto outcome = h.start();
        // Waits until the request has reached the peer before running the clock, so the handshake
        // is under way when time is counted.
        QVERIFY(spinUntil([&] { return h.peer.received().size() == 1; }));
        // The start must end at exactly 10 s on the manual clock, with the timeout message, idle
        // state and a normal close.
        QVERIFY(endsExactlyAfter(h.clock, 10s, outcome));
        QVERIFY(outcome->error);
        QCOMPARE(outcome->error->message(), u"Doubao ASR connection timed out (10s)"_s);
        QCOMPARE(h.asr.state(), DoubaoASR::State::idle);
        QVERIFY(h.closedWith1000());
    }

    // Audio handed over while the handshake is pending is held back; after the acknowledgement it
    // goes out as one frame, before any later audio.
    void audioWhileConnectingIsJoinedIntoOneFrame() {
        Harness h;
        h.seed();
        auto outcome = h.start();
        QVERIFY(spinUntil([&] { return h.asr.state() == DoubaoASR::State::connecting; }));
        QVERIFY(runToEnd(h.asr.sendAudio("aaaa")).succeeded());
        QVERIFY(runToEnd(h.asr.sendAudio("bbbb")).succeeded());
        // Only the full client request has reached the peer; the two audio chunks are still
        // buffered.
        QVERIFY(spinUntil([&] { return h.peer.received().size() == 1; }));
        h.peer.sendBinary(handshakeAck);
        QVERIFY(spinUntil([&] { return outcome->done; }));
        QVERIFY(outcome->succeeded());
        QVERIFY(runToEnd(h.asr.sendAudio("cccc")).succeeded());
        // Received messages are then: 0 the request, 1 the buffered audio, 2 the audio sent after
        // the handshake.
        QVERIFY(spinUntil([&] { return h.peer.received().size() == 3; }));
        // "aaaa" and "bbbb" are joined into one 8-byte PCM payload, in the order given.
        QCOMPARE(audioOf(h.peer.received().at(1)), QByteArray("aaaabbbb"));
        QCOMPARE(audioOf(h.peer.received().at(2)), QByteArray("cccc"));
        runToEnd(h.asr.cleanup());
    }

    // An error frame mid-stream logs its code and text, ends the transcript stream, closes the
    // socket normally and returns the recogniser to idle.
    void errorFrameWhileStreamingEndsTheStream() {
        Harness h;
        auto stream = h.streaming();
        QVERIFY(stream);
        h.peer.sendBinary(errorFrame(45, "bad"));
        QCOMPARE(nextText(*stream), std::nullopt);
        QVERIFY(h.log.contains(u"[DoubaoASR] Error [45]: bad"_s));
        QVERIFY(h.closedWith1000());
        // Idle is reached asynchronously, so it is polled.
        QVERIFY(spinUntil([&] { return h.asr.state() == DoubaoASR::State::idle; }));
    }

    void droppedConnectionEndsTheStream() {
        Harness h;
        auto stream = h.streaming();
        QVERIFY(stream);
        h.peer.sendBinary(resultFrame(u"partial"_s));
        QCOMPARE(nextText(*stream), u"partial"_s);
        h.peer.dropConnection();
        QCOMPARE(nextText(*stream), std::nullopt);
        // The drop produces exactly one log line, the WebSocket error.
        QVERIFY(h.log.lines().size() == 1 &&
                h.log.lines().first().startsWith(u"[DoubaoASR] WebSocket error: "_s));
        QVERIFY(spinUntil([&] { return h.asr.state() == DoubaoASR::State::idle; }));
        // A relay that dropped the connection may have lost the session too: the next start fetches a new one.
        QCOMPARE(h.asr.sessionCache().cachedSession(), std::nullopt);
        // The rest of the speech never arrived: the stop reports the loss instead of a partial text, once.
        const auto stopped = runToEnd(h.asr.stopStreaming());
        // The first stop after the drop fails with asrFailed and no text; the second stop returns
        // the last partial, so the loss is reported only once.
        QVERIFY(!stopped.value);
        QCOMPARE(stopped.error, PelioError::asrFailed(u"WebSocket disconnected"_s));
        QCOMPARE(runToEnd(h.asr.stopStreaming()).value, u"partial"_s);
    }

    // With no final answer scripted, stop waits 8 s on the clock and then returns the last partial
    // text.
    void stopWithoutFinalAnswerWaitsEightSeconds() {
        Harness h;
        auto stream = h.streaming();
        QVERIFY(stream);
        h.peer.sendBinary(resultFrame(u"last words"_s));
        QCOMPARE(nextText(*stream), u"last words"_s);
        auto stopped = startTask(h.asr.stopStreaming());
        // End-of-audio is sent before the wait begins, and the recogniser stays in stopping during
        // it.
        QVERIFY(spinUntil([&] { return h.peer.received().last().data == endOfAudio; }));
        QCOMPARE(h.asr.state(), DoubaoASR::State::stopping);
        // Audio given while stopping is dropped without failure.
        QVERIFY(runToEnd(h.asr.sendAudio("late")).succeeded());
        QVERIFY(endsExactlyAfter(h.clock, 8s, stopped));
        QCOMPARE(stopped->value, u"last words"_s);
        // The late audio added no frame: end-of-audio is still the last message the peer received.
        QCOMPARE(h.peer.received().last().data, endOfAudio);
        QVERIFY(h.closedWith1000());
    }

    // A truncated 10-byte error frame arriving after end-of-audio ends the final wait without the
    // clock being advanced; stop returns empty text because no result came, and the short frame is
    // logged.
    void shortErrorFrameReleasesTheFinalWait() {
        Harness h;
        auto stream = h.streaming();
        QVERIFY(stream);
        h.peer.setScript([](ScriptedWebSocketPeer& p, const ScriptedWebSocketPeer::Message& m, int) {
            if (m.data == endOfAudio)
                p.sendBinary(errorFrame(1, "").left(10));
        });
        const auto stopped = runToEnd(h.asr.stopStreaming());
        QCOMPARE(stopped.value, QString());
        QVERIFY(h.log.contains(u"[DoubaoASR] Error response too short"_s));
    }

    // A recogniser that was never started: stop returns empty text, audio is dropped without
    // error, cleanup may run twice, and no connection is ever opened.
    void idleRecogniser() {
        Harness h;
        QCOMPARE(runToEnd(h.asr.stopStreaming()).value, QString());
        QVERIFY(runToEnd(h.asr.sendAudio("dropped")).succeeded());
        QVERIFY(runToEnd(h.asr.cleanup()).succeeded());
        QVERIFY(runToEnd(h.asr.cleanup()).succeeded());
        QCOMPARE(h.asr.state(), DoubaoASR::State::idle);
        QCOMPARE(h.peer.connectionCount(), 0);
    }

    // Cleanup while streaming succeeds each time, ends the stream, closes normally and logs
    // nothing.
    void cleanupTwiceWhileStreaming() {
        Harness h;
        auto stream = h.streaming();
        QVERIFY(stream);
        QVERIFY(runToEnd(h.asr.cleanup()).succeeded());
        QVERIFY(runToEnd(h.asr.cleanup()).succeeded());
        QCOMPARE(h.asr.state(), DoubaoASR::State::idle);
        QCOMPARE(nextText(*stream), std::nullopt);
        QVERIFY(h.closedWith1000());
        QVERIFY(h.log.lines().isEmpty());
    }

    // Stopping the consumer side of the stream is enough for the recogniser to tear down and
    // close.
    void consumerStoppingListeningCleansUp() {
        Harness h;
        auto stream = h.streaming();
        QVERIFY(stream);
        stream->stopListening();
        QVERIFY(spinUntil([&] { return h.asr.state() == DoubaoASR::State::idle; }));
        QVERIFY(h.closedWith1000());
    }

    // A seeded session naming another provider is rejected by startStreaming before any socket is
    // opened.
    void invalidSessionFailsBeforeConnecting() {
        Harness h;
        RealtimeSessionResponse session = h.session();
        session.provider = u"qwen"_s;
        runToEnd(h.asr.seedSession(session));
        const auto outcome = runToEnd(h.asr.startStreaming({}));
        QVERIFY(outcome.error);
        QCOMPARE(outcome.error->message(), u"Unexpected realtime provider"_s);
        QCOMPARE(h.asr.state(), DoubaoASR::State::idle);
        QCOMPARE(h.peer.connectionCount(), 0);
    }
};

PELIO_TEST(DoubaoASRTests)

#include "tst_DoubaoASR.moc"
