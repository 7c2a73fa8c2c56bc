/*
 * Drives the QwenASR recogniser against a scripted WebSocket relay on a manual clock and checks
 * the events it sends, the text it streams and how each session ends. Small helpers build relay
 * events as compact JSON and read back the type of each client message. The Harness seeds a cached
 * session, scripts the session.created / session.updated handshake and can answer session.finish.
 * Each test seeds, starts, exchanges messages, then stops, cleans up or lets the stream end. It
 * then checks the recogniser's state, the socket's close and the log.
 */
#include "RecogniserHarness.h"
#include "TestRegistry.h"

#include "providers/QwenASR.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace pelio;
using namespace pelio::test;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

using Message = ScriptedWebSocketPeer::Message;

// Returns an empty object when the message is not a JSON object, so typeOf then yields an empty
// string instead of failing.
QJsonObject jsonOf(const Message& message) { return QJsonDocument::fromJson(message.data).object(); }
QString typeOf(const Message& message) { return jsonOf(message)[u"type"_s].toString(); }

QString encoded(const QJsonObject& object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}
QString typed(const QString& type) { return encoded(QJsonObject{{u"type"_s, type}}); }
// The recogniser shows text followed by stash as the running text, so textEvent("hel", "lo")
// appears as "hello".
QString textEvent(const QString& text, const QString& stash = {}) {
    return encoded(QJsonObject{{u"type"_s, u"conversation.item.input_audio_transcription.text"_s},
                             {u"text"_s, text},
                             {u"stash"_s, stash}});
}
QString completedEvent(const QString& transcript) {
    return encoded(QJsonObject{{u"type"_s, u"conversation.item.input_audio_transcription.completed"_s},
                             {u"transcript"_s, transcript}});
}

// A Qwen recogniser on the scripted relay.
struct Harness : RecogniserHarness<QwenASR> {
    // Both calls use the recogniser's relay path and the "qwen" provider; the Omni tests rely on
    // this path being rejected for Omni sessions.
    RealtimeSessionResponse session() const { return RealtimeClientHarness::session(u"/ws/asr/qwen"_s, u"qwen"_s); }
    void seed() { RecogniserHarness::seed(u"/ws/asr/qwen"_s, u"qwen"_s); }
    // Greets with "session.created" and answers the session update with "session.updated", as the relay.
    void acknowledgeHandshake() {
        // The greeting is sent as soon as the client connects, before it has sent anything.
        peer.setOnConnect([](ScriptedWebSocketPeer& p) { p.sendText(typed(u"session.created"_s)); });
        // Only the session update is answered; audio appends and later events get no reply unless
        // a test replaces the script.
        peer.setScript([](ScriptedWebSocketPeer& p, const Message& m, int) {
            if (typeOf(m) == u"session.update"_s)
                p.sendText(typed(u"session.updated"_s));
        });
    }
    // Seed first so the start uses the cached session rather than asking the backend. Returns an
    // empty optional when the handshake fails.
    std::optional<TranscriptStream> streaming() {
        seed();
        acknowledgeHandshake();
        return started();
    }
    // Answers the finish event with the given events.
    void answerFinishWith(QStringList events) {
        // The event list is captured by value, so the script can run after the caller's list is
        // gone. This replaces the handshake script, so call it only once the session is streaming.
        peer.setScript([events](ScriptedWebSocketPeer& p, const Message& m, int) {
            if (typeOf(m) == u"session.finish"_s)
                for (const QString& e : events)
                    p.sendText(e);
        });
    }
    // Lists the types of all client messages in the order the relay received them.
    QStringList receivedTypes() const {
        QStringList types;
        for (const Message& m : peer.received())
            types.append(typeOf(m));
        return types;
    }
};

} // namespace

class QwenASRTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Fails early if a scripted peer cannot listen, which every test below needs.
    void initTestCase() { QVERIFY(ScriptedWebSocketPeer().isListening()); }

    void handshakeEventsAndFinalTranscript() {
        Harness h;
        // The append's event_id is built from the manual clock, so this 123 ms step fixes the id
        // expected below, which ends in 123.
        h.clock.advance(123ms); // 2026-01-01 09:00:00.123 UTC
        auto stream = h.streaming();
        QVERIFY(stream);
        QCOMPARE(h.asr.state(), QwenASR::State::streaming);
        // The recogniser sends OpenAI-Beta: realtime=v1 on the upgrade request; the Omni client
        // sends no such header.
        QCOMPARE(h.peer.requestHeader("OpenAI-Beta"), QByteArray("realtime=v1"));

        const Message update = h.peer.received().at(0);
        QVERIFY(!update.binary);
        // The session asks for text only, 16 kHz PCM, and a null turn_detection, which turns off
        // server-side turn detection.
        const QJsonObject expectedSession{{u"modalities"_s, QJsonArray{u"text"_s}},
                                          {u"input_audio_format"_s, u"pcm"_s},
                                          {u"sample_rate"_s, 16000},
                                          {u"turn_detection"_s, QJsonValue(QJsonValue::Null)}};
        QCOMPARE(jsonOf(update), (QJsonObject{{u"event_id"_s, u"event_session_update"_s},
                                              {u"type"_s, u"session.update"_s},
                                              {u"session"_s, expectedSession}}));
        // An explicit null must be written, not the key left out; the check on the raw text makes
        // sure.
        QVERIFY(update.text().contains(u"\"turn_detection\":null"_s));

        // The three bytes 01 02 FF encode in Base64 as "AQL/", the audio value checked below.
        QVERIFY(runToEnd(h.asr.sendAudio(QByteArray("\x01\x02\xff", 3))).succeeded());
        // Sending is asynchronous, so wait until the update and the append have both arrived.
        QVERIFY(spinUntil([&] { return h.peer.received().size() == 2; }));
        QCOMPARE(jsonOf(h.peer.received().at(1)), (QJsonObject{{u"event_id"_s, u"event_1767258000123"_s},
                                                               {u"type"_s, u"input_audio_buffer.append"_s},
                                                               {u"audio"_s, u"AQL/"_s}}));

        // The running text is delivered live each time it changes, trimmed.
        h.peer.sendText(textEvent(u"hel"_s, u"lo"_s));
        // speech_started changes no text and must produce no delivery.
        h.peer.sendText(typed(u"input_audio_buffer.speech_started"_s));
        h.peer.sendText(completedEvent(u"Hello."_s));
        h.peer.sendText(textEvent(u" How are"_s));
        h.peer.sendText(completedEvent(u"How are you?"_s));
        // An empty completed transcript changes nothing, so it produces no delivery of its own.
        h.peer.sendText(completedEvent(QString()));
        h.peer.sendText(textEvent(u"fine"_s));
        // Completed utterances are joined with no separator, and each text event replaces the
        // running text after them. The sequence gives "hello", then "Hello.", then "Hello." + "
        // How are", then "Hello.How are you?", then "+fine".
        QCOMPARE(nextText(*stream), u"hello"_s);
        QCOMPARE(nextText(*stream), u"Hello."_s);
        QCOMPARE(nextText(*stream), u"Hello. How are"_s);
        QCOMPARE(nextText(*stream), u"Hello.How are you?"_s);
        QCOMPARE(nextText(*stream), u"Hello.How are you?fine"_s);
        QCOMPARE(h.partials, (QStringList{u"hello"_s, u"Hello."_s, u"Hello. How are"_s, u"Hello.How are you?"_s,
                                          u"Hello.How are you?fine"_s}));

        // Commit, then finish; "session.finished" ends the wait at once.
        h.answerFinishWith({typed(u"session.finished"_s)});
        // stopStreaming commits the buffer, sends session.finish and, on session.finished, returns
        // the joined text.
        const auto stopped = runToEnd(h.asr.stopStreaming());
        QCOMPARE(stopped.value, u"Hello.How are you?fine"_s);
        QCOMPARE(h.receivedTypes().mid(2), (QStringList{u"input_audio_buffer.commit"_s, u"session.finish"_s}));
        // The clock has not moved since the append, so the finish carries the same clock-based id.
        QCOMPARE(jsonOf(h.peer.received().last())[u"event_id"_s].toString(), u"event_1767258000123"_s);
        QCOMPARE(h.asr.state(), QwenASR::State::idle);
        // Ends with a normal close (code 1000) and no log lines, because nothing went wrong.
        QVERIFY(h.closedWith1000());
        QCOMPARE(nextText(*stream), std::nullopt);
        QVERIFY(h.log.lines().isEmpty());
    }

    // Each row is one way the handshake can go wrong: what the relay sends on connect, what it
    // sends after the update, whether it then drops, and the expected message.
    void handshakeFailures_data() {
        QTest::addColumn<QStringList>("greeting");   // sent when the client connects
        QTest::addColumn<QStringList>("afterUpdate"); // sent once the session update arrives
        QTest::addColumn<bool>("drop");               // then the connection is dropped
        QTest::addColumn<QString>("message");         // empty: the socket's own failure (networkError)
        QTest::newRow("first message updated")
            << QStringList{typed(u"session.updated"_s)} << QStringList() << false
            << u"Expected session.created, got: session.updated"_s;
        QTest::newRow("first message error")
            << QStringList{encoded(QJsonObject{{u"type"_s, u"error"_s}, {u"error"_s, QJsonObject{{u"message"_s, u"quota"_s}}}})}
            << QStringList() << false << u"Qwen ASR error: quota"_s;
        QTest::newRow("first message error without details")
            << QStringList{typed(u"error"_s)} << QStringList() << false << u"Qwen ASR error: Unknown error"_s;
        QTest::newRow("first message not JSON")
            << QStringList{u"not json"_s} << QStringList() << false << u"Invalid JSON in WebSocket message"_s;
        QTest::newRow("first message without type")
            << QStringList{u"{}"_s} << QStringList() << false << u"Expected session.created, got: "_s;
        // "[1]" is valid JSON but not an object and "other" is an unrelated type; both are skipped
        // while waiting for session.updated, so only the error ends the wait.
        QTest::newRow("error after update")
            << QStringList{typed(u"session.created"_s)}
            << QStringList{u"[1]"_s, typed(u"other"_s),
                           encoded(QJsonObject{{u"type"_s, u"error"_s}, {u"error"_s, QJsonObject{{u"message"_s, u"bad"_s}}}})}
            << false << u"Qwen ASR session update error: bad"_s;
        // An empty message column means the socket failure itself is reported as networkError
        // rather than asrFailed.
        QTest::newRow("dropped before created") << QStringList() << QStringList() << true << QString();
        // Ends in ": " because the socket's own error text follows; the test then checks only the
        // prefix.
        QTest::newRow("dropped after update")
            << QStringList{typed(u"session.created"_s)} << QStringList() << true
            << u"Qwen ASR handshake failed: "_s;
    }
    void handshakeFailures() {
        QFETCH(QStringList, greeting);
        QFETCH(QStringList, afterUpdate);
        QFETCH(bool, drop);
        QFETCH(QString, message);
        Harness h;
        h.seed();
        h.peer.setOnConnect([&](ScriptedWebSocketPeer& p) {
            for (const QString& text : greeting)
                p.sendText(text);
            // The connect hook drops only in the "dropped before created" row; the other dropping
            // row drops after the update arrives.
            if (drop && greeting.isEmpty())
                p.dropConnection();
        });
        // Captures the row data by reference; the test body waits for the outcome below, so the
        // captured data is still alive whenever the script runs.
        h.peer.setScript([&](ScriptedWebSocketPeer& p, const Message& m, int) {
            if (typeOf(m) != u"session.update"_s)
                return;
            for (const QString& text : afterUpdate)
                p.sendText(text);
            if (drop)
                p.dropConnection();
        });
        auto outcome = h.start();
        QVERIFY(spinUntil([&] { return outcome->done; }));
        QVERIFY(outcome->error);
        if (message.isEmpty()) {
            QCOMPARE(outcome->error->kind(), PelioError::Case::networkError);
        } else {
            QCOMPARE(outcome->error->kind(), PelioError::Case::asrFailed);
            QVERIFY2(outcome->error->message()->startsWith(message), qPrintable(*outcome->error->message()));
            // Messages ending in ": " have socket text after them and are only prefix-matched; all
            // others must match exactly.
            if (!message.endsWith(u": "_s))
                QCOMPARE(outcome->error->message(), message);
        }
        QCOMPARE(h.asr.state(), QwenASR::State::idle);
        // A dropped connection gets no close handshake, so the 1000 close is checked only when the
        // relay kept the socket open.
        if (!drop)
            QVERIFY(h.closedWith1000());
    }

    void handshakeTimesOutAfterTenSeconds() {
        Harness h;
        h.seed();
        // Created, but the update is never confirmed: the ten seconds count from the start of the handshake.
        h.peer.setOnConnect([](ScriptedWebSocketPeer& p) { p.sendText(typed(u"session.created"_s)); });
        auto outcome = h.start();
        // Wait until the session update has been sent, so the clock is advanced only while the
        // recogniser waits for session.updated.
        QVERIFY(spinUntil([&] { return h.peer.received().size() == 1; }));
        QVERIFY(endsExactlyAfter(h.clock, 10s, outcome));
        QVERIFY(outcome->error);
        QCOMPARE(outcome->error->message(), u"Qwen ASR session setup timed out (10s)"_s);
        QCOMPARE(h.asr.state(), QwenASR::State::idle);
        QVERIFY(h.closedWith1000());
    }

    // Audio given before session.updated is held back, then sent as one append per chunk in order,
    // not merged.
    void audioWhileConnectingIsSentChunkByChunkAfterTheHandshake() {
        Harness h;
        h.seed();
        h.peer.setOnConnect([](ScriptedWebSocketPeer& p) { p.sendText(typed(u"session.created"_s)); });
        auto outcome = h.start();
        // The update has arrived, but session.updated has not been sent, so the recogniser is
        // still in its handshake.
        QVERIFY(spinUntil([&] { return h.peer.received().size() == 1; }));
        for (const QByteArray& chunk : {QByteArray("one"), QByteArray("two"), QByteArray("three")})
            QVERIFY(runToEnd(h.asr.sendAudio(chunk)).succeeded());
        h.peer.sendText(typed(u"session.updated"_s));
        QVERIFY(spinUntil([&] { return outcome->done; }));
        QVERIFY(outcome->succeeded());
        QVERIFY(runToEnd(h.asr.sendAudio("four")).succeeded());
        // Five messages: the session update and four appends.
        QVERIFY(spinUntil([&] { return h.peer.received().size() == 5; }));
        QStringList audio;
        for (const Message& m : h.peer.received().mid(1))
            audio.append(QString::fromUtf8(QByteArray::fromBase64(jsonOf(m)[u"audio"_s].toString().toLatin1())));
        QCOMPARE(audio, (QStringList{u"one"_s, u"two"_s, u"three"_s, u"four"_s}));
        runToEnd(h.asr.cleanup());
    }

    void streamEndings_data() {
        QTest::addColumn<QString>("ending"); // sent by the relay, or empty for a dropped connection
        QTest::addColumn<QString>("logLine");
        // A missing error code is logged as "?" and a missing message as "Unknown".
        QTest::newRow("error without details") << typed(u"error"_s) << u"[QwenASR] Error [?]: Unknown"_s;
        QTest::newRow("error") << encoded(QJsonObject{{u"type"_s, u"error"_s},
                                         {u"error"_s, QJsonObject{{u"code"_s, u"E1"_s}, {u"message"_s, u"x"_s}}}})
                               << u"[QwenASR] Error [E1]: x"_s;
        // A normal finish ends the stream without any log line.
        QTest::newRow("finished") << typed(u"session.finished"_s) << QString();
        QTest::newRow("dropped") << QString() << u"[QwenASR] WebSocket error: "_s;
    }
    void streamEndings() {
        QFETCH(QString, ending);
        QFETCH(QString, logLine);
        Harness h;
        auto stream = h.streaming();
        QVERIFY(stream);
        // A completed utterance before the ending, so the test can check it survives the stream's
        // end.
        h.peer.sendText(completedEvent(u"kept"_s));
        // A string that is not JSON is skipped, so "kept" is still the next delivery.
        h.peer.sendText(u"\xff garbage"_s); // unreadable messages are skipped
        QCOMPARE(nextText(*stream), u"kept"_s);
        if (ending.isEmpty())
            h.peer.dropConnection();
        else
            h.peer.sendText(ending);
        // Every ending closes the transcript stream, whether it is an error, session.finished or a
        // drop.
        QCOMPARE(nextText(*stream), std::nullopt);
        if (logLine.isEmpty()) {
            QVERIFY(h.log.lines().isEmpty());
        } else {
            QCOMPARE(h.log.lines().size(), 1);
            // Only the start of the line is fixed, because the socket error text that follows
            // comes from the network layer.
            QVERIFY2(h.log.lines().first().startsWith(logLine), qPrintable(h.log.lines().first()));
        }
        // The stream's end cleans up; the completed utterances stay for stopStreaming.
        QVERIFY(spinUntil([&] { return h.asr.state() == QwenASR::State::idle; }));
        const auto stopped = runToEnd(h.asr.stopStreaming());
        if (ending.isEmpty()) {
            // Dropped while the user spoke: the stop reports the loss rather than half of what was said.
            QCOMPARE(stopped.error, PelioError::asrFailed(u"WebSocket disconnected"_s));
        } else {
            QCOMPARE(stopped.value, u"kept"_s);
        }
    }

    // A binary frame holding valid UTF-8 JSON is handled like a text frame.
    void binaryUtf8MessageReadsLikeText() {
        Harness h;
        auto stream = h.streaming();
        QVERIFY(stream);
        h.peer.sendBinary(textEvent(u"über"_s).toUtf8());
        QCOMPARE(nextText(*stream), u"über"_s);
        // This binary payload holds a raw 0xFF byte, which is not valid UTF-8; the message is
        // skipped without ending the stream.
        h.peer.sendBinary(QByteArray("{\"type\":\"conversation.item.input_audio_transcription.text\",\"text\":\"\xff\"}"));
        h.peer.sendText(textEvent(u"after"_s));
        // Text events replace the running text, so "after" follows "über" without joining it.
        QCOMPARE(nextText(*stream), u"after"_s);
        runToEnd(h.asr.cleanup());
    }

    void stopWithoutFinishedWaitsEightSeconds() {
        Harness h;
        auto stream = h.streaming();
        QVERIFY(stream);
        // The trailing space is trimmed before delivery.
        h.peer.sendText(textEvent(u"last words "_s));
        QCOMPARE(nextText(*stream), u"last words"_s);
        auto stopped = startTask(h.asr.stopStreaming());
        QVERIFY(spinUntil([&] { return h.receivedTypes().endsWith(u"session.finish"_s); }));
        // The recogniser stays in stopping while it waits for session.finished.
        QCOMPARE(h.asr.state(), QwenASR::State::stopping);
        // Audio given while stopping still succeeds, but the final check shows nothing is sent
        // after session.finish.
        QVERIFY(runToEnd(h.asr.sendAudio("late")).succeeded());
        // With no session.finished, the stop gives up after exactly eight seconds and returns the
        // text it already has.
        QVERIFY(endsExactlyAfter(h.clock, 8s, stopped));
        QCOMPARE(stopped->value, u"last words"_s);
        QCOMPARE(h.receivedTypes().last(), u"session.finish"_s);
        QVERIFY(h.closedWith1000());
    }

    void idleRecogniser() {
        Harness h;
        // Stopping an idle recogniser returns an empty string at once, and no call below opens a
        // connection.
        QCOMPARE(runToEnd(h.asr.stopStreaming()).value, QString());
        QVERIFY(runToEnd(h.asr.sendAudio("dropped")).succeeded());
        QVERIFY(runToEnd(h.asr.cleanup()).succeeded());
        // A second cleanup on an idle recogniser still succeeds.
        QVERIFY(runToEnd(h.asr.cleanup()).succeeded());
        QCOMPARE(h.asr.state(), QwenASR::State::idle);
        QCOMPARE(h.peer.connectionCount(), 0);
    }

    void cleanupDuringTheHandshakeCancelsTheStart() {
        Harness h;
        h.seed();
        h.peer.setOnConnect([](ScriptedWebSocketPeer& p) { p.sendText(typed(u"session.created"_s)); });
        auto outcome = h.start();
        QVERIFY(spinUntil([&] { return h.peer.received().size() == 1; }));
        // Cleanup while session.updated is still pending cancels the start instead of failing it,
        // and a repeated cleanup does no harm.
        QVERIFY(runToEnd(h.asr.cleanup()).succeeded());
        QVERIFY(runToEnd(h.asr.cleanup()).succeeded());
        QVERIFY(spinUntil([&] { return outcome->done; }));
        QVERIFY(outcome->cancelled);
        QCOMPARE(h.asr.state(), QwenASR::State::idle);
        QVERIFY(h.closedWith1000());
    }

    void consumerStoppingListeningCleansUp() {
        Harness h;
        auto stream = h.streaming();
        QVERIFY(stream);
        // The consumer stopping listening makes the recogniser clean up and close the socket with
        // 1000, with no stop call.
        stream->stopListening();
        QVERIFY(spinUntil([&] { return h.asr.state() == QwenASR::State::idle; }));
        QVERIFY(h.closedWith1000());
    }

    void newStartReplacesTheOpenStream() {
        Harness h;
        auto first = h.streaming();
        QVERIFY(first);
        h.peer.sendText(completedEvent(u"old"_s));
        QCOMPARE(nextText(*first), u"old"_s);
        // The second start succeeds while the first stream is still open, closing it and opening a
        // second connection.
        auto second = h.start();
        QVERIFY(spinUntil([&] { return second->done; }));
        QVERIFY2(second->succeeded(), qPrintable(second->error ? second->error->description() : second->otherError));
        QCOMPARE(h.peer.connectionCount(), 2);
        QCOMPARE(nextText(*first), std::nullopt);
        // The earlier stream's end does not clean up the new one.
        drainEvents();
        QCOMPARE(h.asr.state(), QwenASR::State::streaming);
        h.answerFinishWith({completedEvent(u"new"_s), typed(u"session.finished"_s)});
        // Only the new session's utterance is returned; "old" from the replaced stream is not
        // carried over.
        QCOMPARE(runToEnd(h.asr.stopStreaming()).value, u"new"_s);
    }
};

PELIO_TEST(QwenASRTests)

#include "tst_QwenASR.moc"
