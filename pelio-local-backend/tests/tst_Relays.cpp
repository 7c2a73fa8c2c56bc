/*
 * Drives the local backend's speech relays end to end over TLS WebSockets, with a fresh Fixture in
 * each test. Each test builds a session URL with sessionUrl and opens a RelayClient that trusts
 * the backend's CA certificate. It then speaks one of three wire dialects: binary frames on the
 * doubao path, or JSON events on the qwen realtime and qwen omni paths. A scripted recognizer
 * makes transcripts predictable, so frame counts and running texts can be compared exactly. The
 * last test uses real synthesized speech and a grammar instead, and the failure cases check that
 * bad input gets an error reply while the relay keeps serving.
 */
#include "DoubaoFrame.h"
#include "LocalBackendFixture.h"
#include "RelayTestClient.h"
#include "TestRegistry.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QUrlQuery>
#include <QWebSocket>

using namespace Qt::StringLiterals;
using lbtest::Fixture;

// Produces audio bytes for the text and uses the folder for its work; the end-to-end test treats
// an empty result as failure.
QByteArray synthesizeSpeech(const QString& text, const QString& folder);
QString testGrammarPath();

namespace {

using lbtest::RelayClient;
using lbtest::ServerFrame;
using lbtest::appendEvent;
using lbtest::audioFrame;
using lbtest::endOfAudio;
using lbtest::fullClientRequest;
using lbtest::readServerFrame;
using lbtest::resultText;
using lbtest::sessionUrl;

// Shorthand for lbtest::compactJson, used to send a JSON event inside a binary WebSocket frame.
QByteArray json(const QJsonObject& object) { return lbtest::compactJson(object); }

// Words the scripted recognizer hands out; the tests expect one word per audio frame received, so
// three frames give the running texts send, send the, send the report.
const QStringList scriptWords{u"send"_s, u"the"_s, u"report"_s};

// Returns a new factory on each call because the Fixture takes ownership of the unique_ptr; most
// tests share this script.
std::unique_ptr<lb::RecognizerFactory> script() { return std::make_unique<lbtest::ScriptRecognizerFactory>(scriptWords); }

} // namespace

// Each private slot is a QtTest case, and each slot ending in _data fills the rows that the case
// of the same name reads with QFETCH.
class RelaysTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // On the doubao path, each audio frame must get back a running transcript that repeats all the
    // text so far, and only the reply to endOfAudio is marked final.
    void doubaoStreamsFullTextSoFar() {
        Fixture f({}, script());
        // Only this test and the end-to-end test assert the start directly; the others depend on
        // waitConnected failing instead.
        QVERIFY2(f.started, qPrintable(f.startError));
        RelayClient c(f.backend->caCertificatePath(), sessionUrl(f, u"classic_asr"_s, u"doubao-binary-v1"_s));
        QVERIFY(c.waitConnected());
        // Zero sslErrors shows that the client accepted the backend certificate through the CA
        // path passed in.
        QCOMPARE(c.sslErrors, 0);
        c.socket.sendBinaryMessage(fullClientRequest());
        QVERIFY(c.waitBinary(1));
        // The handshake reply must arrive before any audio is sent; type 0x9 is what every result
        // frame in these tests carries.
        QCOMPARE(readServerFrame(c.binary[0]).type, 0x9);
        // Three 3200-byte frames of nonzero samples, so the scripted recognizer yields three
        // words.
        for (int i = 0; i < 3; ++i)
            c.socket.sendBinaryMessage(audioFrame(QByteArray(3200, '\1')));
        QVERIFY(c.waitBinary(4));
        QCOMPARE(resultText(readServerFrame(c.binary[1])), u"send"_s);
        QCOMPARE(resultText(readServerFrame(c.binary[2])), u"send the"_s);
        QCOMPARE(resultText(readServerFrame(c.binary[3])), u"send the report"_s);
        // Bit 0x2 of flags stays clear on partials: the test checks that it is clear on the last
        // partial and set only on the reply to endOfAudio.
        QVERIFY(!(readServerFrame(c.binary[3]).flags & 0x2));
        c.socket.sendBinaryMessage(endOfAudio());
        QVERIFY(c.waitBinary(5));
        // The final frame repeats the complete text, not just the words since the last partial.
        const ServerFrame final = readServerFrame(c.binary[4]);
        QCOMPARE(final.type, 0x9);
        QVERIFY(final.flags & 0x2);
        QCOMPARE(resultText(final), u"send the report"_s);
    }

    // Each row is a frame the doubao relay must refuse. afterHandshake says whether a valid
    // request is sent first, which the later rows need because their fault only shows once a
    // session exists. An empty frame stands for a text message.
    void doubaoRefusesBadFrames_data() {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<bool>("afterHandshake");
        QTest::newRow("three bytes") << QByteArray("\x11\x10\x11", 3) << false;
        QTest::newRow("version 2") << QByteArray::fromHex("2110110000000000") << false;
        QTest::newRow("size larger than frame") << QByteArray::fromHex("11101100000000ff00") << false;
        QTest::newRow("not gzip") << lb::doubao::clientFrame(1, 0, 1, 1, "plain") << false;
        QTest::newRow("request not JSON") << lb::doubao::clientFrame(1, 0, 1, 0, "{{{") << false;
        // This audio is well formed; the fault is that no full client request came before it.
        QTest::newRow("audio before request") << audioFrame(QByteArray(320, '\0')) << false;
        QTest::newRow("wrong sample rate") << lb::doubao::clientFrame(1, 0, 1, 0, R"({"audio":{"format":"pcm","rate":8000}})") << false;
        QTest::newRow("text message") << QByteArray() << false;
        // An odd byte count, which the relay must refuse even after a good handshake.
        QTest::newRow("odd audio length") << audioFrame(QByteArray(321, '\0')) << true;
        QTest::newRow("second request") << fullClientRequest() << true;
        // 8 << 20 is 8,388,608 zero bytes, which compress into a small frame; the relay must still
        // answer it with an error.
        QTest::newRow("gzip bomb") << lb::doubao::clientFrame(2, 0, 0, 1, *lb::doubao::gzipCompress(QByteArray(8 << 20, '\0'))) << true;
    }
    void doubaoRefusesBadFrames() {
        QFETCH(QByteArray, frame);
        QFETCH(bool, afterHandshake);
        Fixture f({}, script());
        RelayClient c(f.backend->caCertificatePath(), sessionUrl(f, u"classic_asr"_s, u"doubao-binary-v1"_s));
        QVERIFY(c.waitConnected());
        if (afterHandshake) {
            c.socket.sendBinaryMessage(fullClientRequest());
            QVERIFY(c.waitBinary(1));
        }
        if (frame.isEmpty())
            c.socket.sendTextMessage(u"hello"_s);
        else
            c.socket.sendBinaryMessage(frame);
        // With a handshake the error is the second binary frame, otherwise it is the first, so the
        // test reads whichever came last.
        QVERIFY(c.waitBinary(afterHandshake ? 2 : 1));
        const ServerFrame error = readServerFrame(c.binary.last());
        QCOMPARE(error.type, 0xF);
        // Every row, whatever its fault, maps to the same error code, and the message must not be
        // empty.
        QCOMPARE(error.errorCode, lb::doubao::codeInvalidRequest);
        QVERIFY(!error.errorMessage.isEmpty());
        // After the error frame the server closes the connection.
        QVERIFY(c.waitClosed());

        // The relay carries on: the next session works.
        RelayClient next(f.backend->caCertificatePath(), sessionUrl(f, u"classic_asr"_s, u"doubao-binary-v1"_s));
        QVERIFY(next.waitConnected());
        next.socket.sendBinaryMessage(fullClientRequest());
        QVERIFY(next.waitBinary(1));
        QCOMPARE(readServerFrame(next.binary[0]).type, 0x9);
    }

    // On the qwen realtime path, session.created arrives first without being asked for and
    // session.update is acknowledged. Each append then yields a text event whose text plus stash
    // gives the running transcript.
    void qwenEvents() {
        Fixture f({}, script());
        RelayClient c(f.backend->caCertificatePath(), sessionUrl(f, u"classic_asr"_s, u"qwen-realtime-v1"_s));
        QVERIFY(c.waitConnected());
        QVERIFY(c.waitEvent(u"session.created"_s));
        QCOMPARE(c.indexOf(u"session.created"_s), 0);
        // The created event must carry a non-empty session id.
        QVERIFY(!c.events[0].value(u"session"_s).toObject().value(u"id"_s).toString().isEmpty());
        c.sendEvent({{u"event_id"_s, u"event_session_update"_s}, {u"type"_s, u"session.update"_s},
                     {u"session"_s, QJsonObject{{u"modalities"_s, QJsonArray{u"text"_s}}, {u"input_audio_format"_s, u"pcm"_s},
                                                {u"sample_rate"_s, 16000}, {u"turn_detection"_s, QJsonValue()}}}});
        QVERIFY(c.waitEvent(u"session.updated"_s));
        for (int i = 0; i < 3; ++i)
            c.sendEvent(appendEvent(QByteArray(3200, '\1')));
        // Waits up to 10 seconds for at least three partial events, one per appended chunk.
        QVERIFY(QTest::qWaitFor([&] { return c.all(u"conversation.item.input_audio_transcription.text"_s).size() >= 3; }, 10000));
        QStringList running;
        for (const QJsonObject& e : c.all(u"conversation.item.input_audio_transcription.text"_s))
            running.append(e.value(u"text"_s).toString() + e.value(u"stash"_s).toString());
        QCOMPARE(running, (QStringList{u"send"_s, u"send the"_s, u"send the report"_s}));
        // Commit, then finish; the completed transcript must arrive exactly once and before
        // session.finished.
        c.sendEvent({{u"event_id"_s, u"event_2"_s}, {u"type"_s, u"input_audio_buffer.commit"_s}});
        c.sendEvent({{u"event_id"_s, u"event_3"_s}, {u"type"_s, u"session.finish"_s}});
        QVERIFY(c.waitEvent(u"session.finished"_s));
        const auto completed = c.all(u"conversation.item.input_audio_transcription.completed"_s);
        QCOMPARE(completed.size(), 1);
        QCOMPARE(completed[0].value(u"transcript"_s).toString(), u"send the report"_s);
        QVERIFY(c.indexOf(u"conversation.item.input_audio_transcription.completed"_s) < c.indexOf(u"session.finished"_s));
        // indexOf returns -1 when no such event arrived, so this asserts that there was no error
        // event at all.
        QCOMPARE(c.indexOf(u"error"_s), -1);
    }

    // Each row pairs a malformed client message with the error code the qwen relay must report;
    // binary marks the one row sent as a binary frame.
    void qwenRejectsBadEvents_data() {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<bool>("binary");
        QTest::addColumn<QString>("code");
        QTest::newRow("not JSON") << QByteArray("{type") << false << u"invalid_json"_s;
        QTest::newRow("JSON array") << QByteArray("[1]") << false << u"invalid_json"_s;
        QTest::newRow("no type") << QByteArray("{}") << false << u"invalid_event"_s;
        // response.create is accepted on the omni path but counts as an unknown type on this
        // realtime path.
        QTest::newRow("unknown type") << QByteArray(R"({"type":"response.create"})") << false << u"invalid_event"_s;
        QTest::newRow("bad base64") << QByteArray(R"({"type":"input_audio_buffer.append","audio":"@@@@"})") << false << u"invalid_audio"_s;
        QTest::newRow("half a sample") << QByteArray(R"({"type":"input_audio_buffer.append","audio":"AAAA"})") << false << u"invalid_audio"_s;
        QTest::newRow("8 kHz session") << QByteArray(R"({"type":"session.update","session":{"sample_rate":8000}})") << false << u"invalid_session"_s;
        QTest::newRow("binary not UTF-8") << QByteArray("\xff\xfe\x00", 3) << true << u"invalid_utf8"_s;
    }
    void qwenRejectsBadEvents() {
        QFETCH(QByteArray, message);
        QFETCH(bool, binary);
        QFETCH(QString, code);
        Fixture f({}, script());
        RelayClient c(f.backend->caCertificatePath(), sessionUrl(f, u"classic_asr"_s, u"qwen-realtime-v1"_s));
        QVERIFY(c.waitConnected());
        QVERIFY(c.waitEvent(u"session.created"_s));
        // Text rows pass through QString::fromUtf8, so only the binary row can carry invalid UTF-8
        // to the server unchanged.
        if (binary)
            c.socket.sendBinaryMessage(message);
        else
            c.socket.sendTextMessage(QString::fromUtf8(message));
        QVERIFY(c.waitEvent(u"error"_s));
        // Only the first error event is examined.
        QCOMPARE(c.all(u"error"_s)[0].value(u"error"_s).toObject().value(u"code"_s).toString(), code);
        // The session stays usable; a binary frame holding valid JSON counts like text.
        c.socket.sendBinaryMessage(json({{u"type"_s, u"session.update"_s}, {u"session"_s, QJsonObject{}}}));
        QVERIFY(c.waitEvent(u"session.updated"_s));
    }

    // On the omni path in flow mode, four scripted words go in one append, followed by commit and
    // response.create. The transcript keeps the filler and the repeat, while the response text is
    // the polished form.
    void omniAnswersWithPolishedText() {
        // The script holds a filler and a repeat, so polishing visibly changes the text: um hello
        // hello world becomes Hello world.
        Fixture f({}, std::make_unique<lbtest::ScriptRecognizerFactory>(QStringList{u"um"_s, u"hello"_s, u"hello"_s, u"world"_s}));
        RelayClient c(f.backend->caCertificatePath(), sessionUrl(f, u"flow_mode"_s, u"qwen-omni-realtime-v1"_s));
        QVERIFY(c.waitConnected());
        QVERIFY(c.waitEvent(u"session.created"_s));
        c.sendEvent({{u"type"_s, u"session.update"_s},
                     {u"session"_s, QJsonObject{{u"modalities"_s, QJsonArray{u"text"_s}}, {u"input_audio_format"_s, u"pcm"_s},
                                                {u"instructions"_s, u"Polish it."_s}, {u"turn_detection"_s, QJsonValue()}}}});
        QVERIFY(c.waitEvent(u"session.updated"_s));
        // session.updated must echo back the instructions the client set.
        QCOMPARE(c.all(u"session.updated"_s)[0].value(u"session"_s).toObject().value(u"instructions"_s).toString(), u"Polish it."_s);
        // A single append of 4 × 3200 = 12,800 bytes, which the scripted recognizer turns into all
        // four words.
        c.sendEvent(appendEvent(QByteArray(4 * 3200, '\1')));
        c.sendEvent({{u"type"_s, u"input_audio_buffer.commit"_s}});
        c.sendEvent({{u"type"_s, u"response.create"_s},
                     {u"response"_s, QJsonObject{{u"modalities"_s, QJsonArray{u"text"_s}},
                                                 {u"instructions"_s, u"For THIS response only: output in English. Translate if input is in another language. Output ONLY the polished text, no commentary."_s}}}});
        QVERIFY(c.waitEvent(u"response.done"_s));
        QCOMPARE(c.all(u"conversation.item.input_audio_transcription.completed"_s)[0].value(u"transcript"_s).toString(),
                 u"um hello hello world"_s);
        // The text may be split across several delta events, so they are joined, and the join must
        // equal the done text.
        QString deltas;
        for (const QJsonObject& d : c.all(u"response.text.delta"_s))
            deltas += d.value(u"delta"_s).toString();
        QCOMPARE(deltas, u"Hello world."_s);
        QCOMPARE(c.all(u"response.text.done"_s)[0].value(u"text"_s).toString(), u"Hello world."_s);
        // Each event in this list must first appear after the one before it, as measured by
        // indexOf.
        const QStringList order{u"input_audio_buffer.committed"_s, u"conversation.item.input_audio_transcription.completed"_s,
                                u"response.created"_s, u"response.output_item.added"_s, u"response.content_part.added"_s,
                                u"response.text.delta"_s, u"response.text.done"_s, u"response.done"_s};
        for (qsizetype i = 1; i < order.size(); ++i)
            QVERIFY2(c.indexOf(order[i - 1]) < c.indexOf(order[i]), qPrintable(order[i]));
    }

    // With omniRejectLanguageOverride set, a response.create whose instructions ask for an output
    // language is refused with an error and no response.created. A plain response.create
    // afterwards still succeeds.
    void omniCanRefuseLanguageDirectives() {
        lb::LocalBackendSettings settings;
        settings.relay.omniRejectLanguageOverride = true;
        Fixture f(settings, script());
        RelayClient c(f.backend->caCertificatePath(), sessionUrl(f, u"flow_mode"_s, u"qwen-omni-realtime-v1"_s));
        QVERIFY(c.waitConnected());
        QVERIFY(c.waitEvent(u"session.created"_s));
        c.sendEvent(appendEvent(QByteArray(3200, '\1')));
        c.sendEvent({{u"type"_s, u"input_audio_buffer.commit"_s}});
        c.sendEvent({{u"type"_s, u"response.create"_s}, {u"response"_s, QJsonObject{{u"instructions"_s, u"output in English"_s}}}});
        QVERIFY(c.waitEvent(u"error"_s));
        QCOMPARE(c.indexOf(u"response.created"_s), -1);
        c.sendEvent({{u"type"_s, u"response.create"_s}});
        QVERIFY(c.waitEvent(u"response.text.done"_s));
        // One 3200-byte chunk gives the single scripted word send, which is polished to Send.
        QCOMPARE(c.all(u"response.text.done"_s)[0].value(u"text"_s).toString(), u"Send."_s);
    }

    // Each row names one way to spoil the issued session URL, and every one must be refused.
    void tokensAreChecked_data() {
        QTest::addColumn<QString>("change");
        QTest::newRow("expired") << u"expire"_s;
        QTest::newRow("token of another path") << u"path"_s;
        QTest::newRow("wrong t") << u"t"_s;
        QTest::newRow("no token") << u"drop"_s;
        QTest::newRow("invented token") << u"invent"_s;
    }
    void tokensAreChecked() {
        QFETCH(QString, change);
        Fixture f({}, script());
        QUrl url = sessionUrl(f, u"flow_mode"_s, u"qwen-omni-realtime-v1"_s);
        QUrlQuery query(url);
        if (change == u"expire"_s) {
            // Advancing 300 seconds on the fixture clock expires the token, while
            // sessionUrlIsReusableUntilExpiry shows that 299 seconds still works.
            f.clock.advanceSeconds(300);
        } else if (change == u"path"_s) {
            // Keeps the token but points it at the qwen path, so it no longer matches the path it
            // was issued for.
            url.setPath(u"/ws/asr/qwen"_s);
        } else if (change == u"t"_s) {
            query.removeQueryItem(u"t"_s);
            // Replaces t with a different value and leaves the token unchanged.
            query.addQueryItem(u"t"_s, u"1"_s);
        } else if (change == u"drop"_s) {
            query.removeQueryItem(u"token"_s);
        } else {
            query.removeQueryItem(u"token"_s);
            // A made-up token that the backend never issued.
            query.addQueryItem(u"token"_s, u"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"_s);
        }
        // QUrlQuery is a separate object, so edits reach the URL only here; the expire and path
        // rows put back the unchanged query.
        url.setQuery(query);
        RelayClient c(f.backend->caCertificatePath(), url);
        QVERIFY(c.waitClosed());
        // Refusal comes as a close with the policy-violation code, and no session.created is sent
        // beforehand.
        QCOMPARE(c.socket.closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
        QCOMPARE(c.indexOf(u"session.created"_s), -1);
        // The client must still have recorded an error event with code invalid_token despite the
        // close.
        QVERIFY(c.waitEvent(u"error"_s));
        QCOMPARE(c.all(u"error"_s)[0].value(u"error"_s).toObject().value(u"code"_s).toString(), u"invalid_token"_s);
    }

    // A session URL can be opened more than once within its time limit: at 299 seconds, two
    // sessions in a row both complete a handshake.
    void sessionUrlIsReusableUntilExpiry() {
        Fixture f({}, script());
        const QUrl url = sessionUrl(f, u"classic_asr"_s, u"doubao-binary-v1"_s);
        f.clock.advanceSeconds(299);
        for (int i = 0; i < 2; ++i) {
            RelayClient c(f.backend->caCertificatePath(), url);
            QVERIFY(c.waitConnected());
            c.socket.sendBinaryMessage(fullClientRequest());
            QVERIFY(c.waitBinary(1));
            QCOMPARE(readServerFrame(c.binary[0]).type, 0x9);
        }
        // The same URL with its path swapped to qwen is refused, which shows the token is bound to
        // its path.
        RelayClient foreign(f.backend->caCertificatePath(), QUrl(url.toString().replace(u"/ws/asr/doubao"_s, u"/ws/asr/qwen"_s)));
        QVERIFY(foreign.waitClosed());
    }

    // A plain QWebSocket without the backend CA must hit an SSL error and never reach
    // ConnectedState.
    void untrustedClientsCannotConnectWithoutTheCa() {
        Fixture f({}, script());
        QWebSocket socket;
        bool sslError = false;
        QObject::connect(&socket, &QWebSocket::sslErrors, [&](const QList<QSslError>&) { sslError = true; });
        socket.open(sessionUrl(f, u"classic_asr"_s, u"doubao-binary-v1"_s));
        QVERIFY(QTest::qWaitFor([&] { return sslError; }, 10000));
        QVERIFY(socket.state() != QAbstractSocket::ConnectedState);
    }

    // With the real recognizer and a grammar, a client that aborts mid-utterance must not spoil
    // the next session, which streams synthesized speech and must end with the exact final text.
    void speechEndToEndWithDisconnectMidUtterance() {
        lb::LocalBackendSettings settings;
        settings.grammarPath = testGrammarPath();
        Fixture f(settings);
        QVERIFY2(f.started, qPrintable(f.startError));
        QTemporaryDir dir;
        // Both clips go into the same temporary directory, which is removed when dir goes out of
        // scope.
        const QByteArray first = synthesizeSpeech(u"send the report today"_s, dir.path());
        const QByteArray speech = synthesizeSpeech(u"make it shorter"_s, dir.path());
        QVERIFY(!first.isEmpty() && !speech.isEmpty());
        {
            RelayClient gone(f.backend->caCertificatePath(), sessionUrl(f, u"classic_asr"_s, u"doubao-binary-v1"_s));
            QVERIFY(gone.waitConnected());
            gone.socket.sendBinaryMessage(fullClientRequest());
            QVERIFY(gone.waitBinary(1));
            // Division binds before &, so this takes half the length rounded down to an even
            // count: 9,999 bytes gives 4,999 & ~1 = 4,998, since the relay refuses odd lengths.
            gone.socket.sendBinaryMessage(audioFrame(first.first(first.size() / 2 & ~1)));
            // abort drops the connection without a close handshake, like a client that vanishes
            // mid-utterance.
            gone.socket.abort();
        }
        RelayClient c(f.backend->caCertificatePath(), sessionUrl(f, u"classic_asr"_s, u"doubao-binary-v1"_s));
        QVERIFY(c.waitConnected());
        c.socket.sendBinaryMessage(fullClientRequest());
        QVERIFY(c.waitBinary(1));
        // Sends 6,400-byte chunks; mid returns a shorter last chunk when the size is not a
        // multiple of 6,400.
        for (qsizetype at = 0; at < speech.size(); at += 6400)
            c.socket.sendBinaryMessage(audioFrame(speech.mid(at, 6400)));
        c.socket.sendBinaryMessage(endOfAudio());
        // Waits up to 20 seconds for a frame with the final flag, because real recognition is
        // slower than the script.
        QVERIFY(QTest::qWaitFor([&] { return !c.binary.isEmpty() && (readServerFrame(c.binary.last()).flags & 0x2); }, 20000));
        QCOMPARE(resultText(readServerFrame(c.binary.last())), u"make it shorter"_s);
        // More than two frames means at least one partial arrived besides the handshake reply and
        // the final result.
        QVERIFY2(c.binary.size() > 2, "no partial results while the audio arrived");
    }
};

PELIO_TEST(RelaysTest)
#include "tst_Relays.moc"
