// The realtime-connection core the two recognisers and the Flow Mode client share: the opening deadline,
// the liveness guard, the live transcript's birth before the receive loop, and a cleanup that cancels a start
// still obtaining its session. Each behaviour is checked on every client it concerns.
#include "DoubaoServerFrames.h"
#include "RecogniserHarness.h"
#include "TestRegistry.h"

#include "core/Clock.h"
#include "providers/DoubaoASR.h"
#include "providers/QwenASR.h"
#include "providers/QwenOmni.h"
#include "providers/RealtimeSocket.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <memory>
#include <optional>

using namespace pelio;
using namespace pelio::test;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

using Message = ScriptedWebSocketPeer::Message;

// The frame the scripted relay sends to complete a Doubao handshake. Tests send it from a script,
// in answer to the client's first message, or by hand when they hold the handshake back.
const QByteArray doubaoAck = doubao::bytes({0x11, 0x90, 0x11, 0x00, 0, 0, 0, 0});
// Compared byte for byte against what the client sends once a stop ends the audio. A script
// answers it with the final result, which shows the end was really sent.
const QByteArray doubaoEndOfAudio = doubao::bytes({0x11, 0x22, 0x00, 0x00, 0, 0, 0, 0});

// Adds the type member to the given members and serialises them as compact JSON text.
// QJsonObject::insert replaces a member already named type. For example,
// serverEvent(u"session.updated"_s) gives the text {"type":"session.updated"}.
QString serverEvent(const QString& type, QJsonObject members = {}) {
    members.insert(u"type"_s, type);
    return QString::fromUtf8(QJsonDocument(members).toJson(QJsonDocument::Compact));
}
// Reads the type member of a text message. A binary or non-JSON message parses to an empty object
// and yields an empty string, so a script's check against an event name simply does not match it.
QString typeOf(const Message& message) {
    return QJsonDocument::fromJson(message.data).object().value(u"type"_s).toString();
}

// What the tests need to know of each client: where its sessions point, how the relay completes its
// handshake, and its operations with one shape (a start that keeps the live transcript, a stop that
// returns the text).
template <typename Client> struct Traits;

// Doubao's handshake is one exchange. The relay answers the client's first message with the
// acknowledgement frame, and each later message, audio or end of audio, goes unanswered unless a
// test sets its own script.
template <> struct Traits<DoubaoASR> {
    static constexpr bool recogniser = true;
    static QString path() { return u"/ws/asr/doubao"_s; }
    static QString provider() { return u"doubao"_s; }
    // The relay answers the full client request.
    static void acknowledge(ScriptedWebSocketPeer& peer) {
        // Only the message at index 0 is answered, so audio frames sent after the handshake get no
        // reply from this script.
        peer.setScript([](ScriptedWebSocketPeer& p, const Message&, int index) {
            if (index == 0)
                p.sendBinary(doubaoAck);
        });
    }
    static void acknowledgeNow(ScriptedWebSocketPeer& peer) { peer.sendBinary(doubaoAck); }
    static QString setupTimeout() { return u"Doubao ASR connection timed out (10s)"_s; }
};

// Qwen's handshake takes two steps. The relay announces session.created as soon as the socket
// connects, then answers the client's session.update with session.updated. Any other message goes
// unanswered.
template <> struct Traits<QwenASR> {
    static constexpr bool recogniser = true;
    static QString path() { return u"/ws/asr/qwen"_s; }
    static QString provider() { return u"qwen"_s; }
    static void acknowledge(ScriptedWebSocketPeer& peer) {
        peer.setOnConnect([](ScriptedWebSocketPeer& p) { p.sendText(serverEvent(u"session.created"_s)); });
        peer.setScript([](ScriptedWebSocketPeer& p, const Message& m, int) {
            if (typeOf(m) == u"session.update"_s)
                p.sendText(serverEvent(u"session.updated"_s));
        });
    }
};

// Flow Mode shares the Qwen provider and handshake but has its own path. Because it is no
// recogniser, the harness drives it through startSession and finishAndGetResult, and it keeps no
// live transcript.
template <> struct Traits<QwenOmni> {
    static constexpr bool recogniser = false;
    static QString path() { return u"/ws/omni"_s; }
    static QString provider() { return u"qwen"_s; }
    static void acknowledge(ScriptedWebSocketPeer& peer) { Traits<QwenASR>::acknowledge(peer); }
};

// Runs a start to its end, keeping the live transcript it hands out.
QCoro::Task<void> keepStream(QCoro::Task<TranscriptStream> start,
                             std::shared_ptr<std::optional<TranscriptStream>> kept) {
    *kept = co_await std::move(start);
}

// One client of any kind on the scripted relay (or on another relay its sessions name).
template <typename Client> struct Harness : RealtimeClientHarness<Client> {
    using T = Traits<Client>;
    // Each text handed to the recogniser's partial callback, in arrival order.
    QStringList partials;
    // Shared with the keepStream coroutine, which fills it only after the start completes. It
    // stays empty while the start runs, and for Flow Mode.
    std::shared_ptr<std::optional<TranscriptStream>> stream =
        std::make_shared<std::optional<TranscriptStream>>();

    // Tests also call destroyClient themselves mid-test, so by the time the harness goes away this
    // can be a second call for the same client.
    ~Harness() { this->destroyClient(); }

    // Seeds the session cache with a session whose URL is url, so a start can take it from the
    // cache. Tests pass a stalled relay's URL here to make the opening hang.
    void seed(const QString& url) {
        this->client.sessionCache().seedSession(this->sessionAt(url, T::provider()));
    }
    // Points at the scripted peer, on this client's own path.
    void seed() { seed(this->peer.sessionURL(T::path())); }

    // Recognisers start through keepStream, so the live transcript lands in stream and partial
    // texts in partials. Flow Mode's startSession is awaited directly with a fixed instruction.
    // Either way the returned outcome records done, cancelled, error and success.
    std::shared_ptr<TaskOutcome<void>> start() {
        if constexpr (T::recogniser)
            return startTask(keepStream(
                this->client.startStreaming([this](const QString& text) { partials.append(text); }), stream));
        else
            return startTask(this->client.startSession(u"Polish the text."_s));
    }
    // Both branches give a QString outcome: the recogniser's final text, or Flow Mode's result
    // called with no extra argument.
    std::shared_ptr<TaskOutcome<QString>> stop() {
        if constexpr (T::recogniser)
            return startTask(this->client.stopStreaming());
        else
            return startTask(this->client.finishAndGetResult(std::nullopt));
    }
    // Recognisers take audio through sendAudio and Flow Mode through feedAudio. The chunk is moved
    // into the call.
    QCoro::Task<void> sendAudio(QByteArray chunk) {
        if constexpr (T::recogniser)
            return this->client.sendAudio(std::move(chunk));
        else
            return this->client.feedAudio(std::move(chunk));
    }
    // A session on the scripted peer, with the handshake completed.
    bool streaming() {
        seed();
        T::acknowledge(this->peer);
        auto outcome = start();
        // False when the start never ends within spinUntil's wait, or when it ends with an error
        // or is cancelled.
        return spinUntil([&] { return outcome->done; }) && outcome->succeeded();
    }
};

// Calls `test.template operator()<Client>()` for the client named in the current data row.
template <typename Test> void forClient(const QString& name, Test&& test) {
    // Each name selects one instantiation of the generic lambda, so a single test body runs
    // against that client's type. A name other than the three fails the test.
    if (name == u"doubao"_s)
        test.template operator()<DoubaoASR>();
    else if (name == u"qwen"_s)
        test.template operator()<QwenASR>();
    else if (name == u"omni"_s)
        test.template operator()<QwenOmni>();
    else
        QFAIL("unknown client");
}

// Adds the client column, then one row per name, each row named after its client.
void clientRows(const QStringList& clients) {
    QTest::addColumn<QString>("client");
    for (const QString& client : clients)
        QTest::newRow(qPrintable(client)) << client;
}

} // namespace

// Qt Test runs each private slot as a test. A slot with a _data partner runs once per row, and its
// body reads the row's values through QFETCH.
class RealtimeConnectionTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Checks that both relay kinds can listen before any test relies on them. A failure in
    // initTestCase stops the whole run.
    void initTestCase() {
        QVERIFY(ScriptedWebSocketPeer().isListening());
        QVERIFY(StalledRelay().isListening());
    }

    // ---- The opening deadline ----------------------------------------------------------------------------

    void socketOpeningHasASixtySecondDeadline() {
        // The stalled relay accepts TCP but never completes the opening, so only the deadline can
        // end the pending send.
        StalledRelay relay;
        // Time on the manual clock moves only when the test advances it, which makes the deadline
        // exact.
        ManualClock clock;
        auto socket = makeRealtimeSocket(RealtimeSocketOptions{ScriptedWebSocketPeer::caFile()}, clock);
        socket->open(QUrl(relay.sessionURL(u"/ws/asr/doubao"_s)), {});
        // A send made before the socket is open waits on the opening instead of failing at once.
        auto sent = startTask(socket->sendBinary("hello"));
        QVERIFY(spinUntil([&] { return relay.acceptedConnections() == 1; }));
        // The send must end exactly when the manual clock reaches openTimeout, which this test's
        // name gives as sixty seconds.
        QVERIFY(endsExactlyAfter(clock, RealtimeSocket::openTimeout, sent));
        QVERIFY(sent->error);
        QCOMPARE(sent->error->kind(), PelioError::Case::networkError);
        QCOMPARE(sent->error->message(), u"The request timed out."_s);
        // The failure sticks. A receive issued afterwards fails at once with the same message
        // instead of waiting.
        QCOMPARE(runToEnd(socket->receive()).error->message(), u"The request timed out."_s);
        QVERIFY(socket->hasFailed());
        // The failed opening also drops the relay's accepted connection.
        QVERIFY(spinUntil([&] { return relay.closedConnections() == 1; }));
    }

    void socketThatOpensKeepsNoDeadline() {
        ScriptedWebSocketPeer peer;
        ManualClock clock;
        auto socket = makeRealtimeSocket(RealtimeSocketOptions{ScriptedWebSocketPeer::caFile()}, clock);
        socket->open(QUrl(peer.sessionURL(u"/ws/asr/doubao"_s)), {});
        QVERIFY(runToEnd(socket->sendBinary("hello")).succeeded());
        // Once the socket has opened, no sleep remains on the clock. Advancing past twice the
        // deadline therefore cannot fail the socket.
        QCOMPARE(clock.pendingSleeps(), 0);
        clock.advance(RealtimeSocket::openTimeout * 2);
        QVERIFY(runToEnd(socket->sendBinary("still open")).succeeded());
        // Both sends reached the peer, so the socket stayed usable after the time passed.
        QVERIFY(spinUntil([&] { return peer.received().size() == 2; }));
        socket->close();
    }

    // A relay that accepts TCP and stalls: the Doubao start, whose own ten seconds count only once its
    // request is out, fails with the connection's failure when the opening deadline passes; the Qwen clients
    // time their whole setup, opening included, in ten seconds.
    void startAgainstAStalledRelay_data() {
        // Doubao's row expects the socket's sixty-second network error, because its own ten
        // seconds never start. The Qwen rows expect their own setup failure after ten seconds,
        // worded per client.
        QTest::addColumn<QString>("client");
        QTest::addColumn<int>("seconds");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("message");
        QTest::newRow("doubao") << u"doubao"_s << 60 << int(PelioError::Case::networkError)
                                << u"The request timed out."_s;
        QTest::newRow("qwen") << u"qwen"_s << 10 << int(PelioError::Case::asrFailed)
                              << u"Qwen ASR session setup timed out (10s)"_s;
        QTest::newRow("omni") << u"omni"_s << 10 << int(PelioError::Case::asrFailed)
                              << u"Qwen Omni session setup timed out (10s)"_s;
    }
    void startAgainstAStalledRelay() {
        QFETCH(QString, client);
        QFETCH(int, seconds);
        QFETCH(int, kind);
        QFETCH(QString, message);
        forClient(client, [&]<typename Client>() {
            StalledRelay relay;
            Harness<Client> h;
            // Seeding with the stalled relay's URL makes the start open a connection that never
            // completes.
            h.seed(relay.sessionURL(Traits<Client>::path()));
            auto started = h.start();
            QVERIFY(spinUntil([&] { return relay.acceptedConnections() == 1; }));
            QCOMPARE(h.client.state(), RealtimeState::connecting);
            // The row gives the deadline: 60 seconds for Doubao, 10 for Qwen and Omni.
            QVERIFY(endsExactlyAfter(h.clock, std::chrono::seconds(seconds), started));
            QVERIFY(started->error);
            QCOMPARE(int(started->error->kind()), kind);
            QCOMPARE(started->error->message(), message);
            // A failed start returns the client to idle.
            QCOMPARE(h.client.state(), RealtimeState::idle);
            QVERIFY(spinUntil([&] { return relay.closedConnections() == 1; }));
        });
    }

    // A stop while the connection is still opening ends in its own time: the recognisers' eight seconds
    // count from the stop, and the start ends cancelled with the connection closed. The Flow Mode finish
    // ends with its turn, when the setup times out.
    void stopWhileOpening_data() {
        // Each recogniser stop has its own eight seconds. Flow Mode's finish ends only when its
        // ten-second setup times out.
        QTest::addColumn<QString>("client");
        QTest::addColumn<int>("seconds");
        QTest::newRow("doubao") << u"doubao"_s << 8;
        QTest::newRow("qwen") << u"qwen"_s << 8;
        QTest::newRow("omni") << u"omni"_s << 10;
    }
    void stopWhileOpening() {
        QFETCH(QString, client);
        QFETCH(int, seconds);
        forClient(client, [&]<typename Client>() {
            StalledRelay relay;
            Harness<Client> h;
            h.seed(relay.sessionURL(Traits<Client>::path()));
            auto started = h.start();
            QVERIFY(spinUntil([&] { return relay.acceptedConnections() == 1; }));
            // Audio sent while the opening still hangs is accepted rather than rejected.
            QVERIFY(runToEnd(h.sendAudio("early")).succeeded());
            auto stopped = h.stop();
            // Lets the stop run until it first waits, so the state check below sees it stopping.
            drainEvents();
            QCOMPARE(h.client.state(), RealtimeState::stopping);
            QVERIFY(endsExactlyAfter(h.clock, std::chrono::seconds(seconds), stopped));
            // A recogniser stop that runs out of time returns an empty text, not an error. Flow
            // Mode's finish may end either cancelled or failed.
            if constexpr (Traits<Client>::recogniser)
                QCOMPARE(stopped->value, QString());
            else
                QVERIFY(stopped->cancelled || stopped->error);
            // The start ends only after the stop, without success, and the stalled connection is
            // closed.
            QVERIFY(spinUntil([&] { return started->done; }));
            QVERIFY(!started->succeeded());
            QCOMPARE(h.client.state(), RealtimeState::idle);
            QVERIFY(spinUntil([&] { return relay.closedConnections() == 1; }));
        });
    }

    // The opening completes after a stop: the buffered audio goes out first, then the end of the audio, and
    // the final answer ends the stop.
    void stopWhileConnectingSendsTheEndAfterTheBufferedAudio() {
        // No script is set yet, so the peer receives the client's request but sends no
        // acknowledgement, and the start waits on the handshake.
        Harness<DoubaoASR> h;
        h.seed();
        auto started = h.start();
        // So far the peer holds only the client's request.
        QVERIFY(spinUntil([&] { return h.peer.received().size() == 1; }));
        QVERIFY(runToEnd(h.sendAudio("aaaa")).succeeded());
        auto stopped = h.stop();
        drainEvents();
        QCOMPARE(h.client.state(), RealtimeState::stopping);
        // The final result is sent only in answer to the end of the audio. A stop that ends with
        // this text therefore shows the end went out.
        h.peer.setScript([](ScriptedWebSocketPeer& p, const Message& m, int) {
            if (m.data == doubaoEndOfAudio)
                p.sendBinary(doubao::resultFrame(u"four letters"_s, 0x3));
        });
        // The acknowledgement arrives by hand, after the stop. It releases the start, then the
        // buffered audio, then the end.
        h.peer.sendBinary(doubaoAck);
        QVERIFY(spinUntil([&] { return stopped->done; }));
        QCOMPARE(stopped->value, u"four letters"_s);
        QVERIFY(spinUntil([&] { return started->done; }));
        QVERIFY(started->succeeded());
        // Three messages in order: the request, the buffered audio, then the end of the audio.
        QCOMPARE(h.peer.received().size(), 3);
        // Only the first four bytes of the audio frame are compared with the expected header; the
        // payload follows them.
        QCOMPARE(h.peer.received().at(1).data.left(4), doubao::bytes({0x11, 0x20, 0x01, 0x00}));
        QCOMPARE(h.peer.received().at(2).data, doubaoEndOfAudio);
        // The live transcript gets the final text, then ends.
        QCOMPARE(nextText(**h.stream), u"four letters"_s);
        QCOMPARE(nextText(**h.stream), std::nullopt);
        // The socket closed with WebSocket code 1000, normal closure.
        QVERIFY(h.closedWith1000());
    }

    // ---- The liveness guard: a client destroyed while something waits -------------------------------------

    void destroyedWhileObtainingTheSession_data() { clientRows({u"doubao"_s, u"qwen"_s, u"omni"_s}); }
    // noAnswer keeps the backend from ever answering the session request, so the start stays
    // waiting on it.
    void destroyedWhileObtainingTheSession() {
        QFETCH(QString, client);
        forClient(client, [&]<typename Client>() {
            Harness<Client> h;
            h.backend.enqueue(ScriptedResponse::noAnswer());
            auto started = h.start();
            QVERIFY(h.backend.waitForRequests(1));
            h.destroyClient();
            QVERIFY(spinUntil([&] { return started->done; }));
            // The pending start ends cancelled instead of hanging.
            QVERIFY(started->cancelled);
            // The backend request is abandoned, and no socket was ever opened to the peer.
            QVERIFY(spinUntil([&] { return h.backend.abandonedRequests() == 1; }));
            QCOMPARE(h.peer.connectionCount(), 0);
        });
    }

    void destroyedWhileOpening_data() { clientRows({u"doubao"_s, u"qwen"_s, u"omni"_s}); }
    // The client is destroyed while the stalled opening is pending. The start may end either
    // cancelled or failed, but it must end.
    void destroyedWhileOpening() {
        QFETCH(QString, client);
        forClient(client, [&]<typename Client>() {
            StalledRelay relay;
            Harness<Client> h;
            h.seed(relay.sessionURL(Traits<Client>::path()));
            auto started = h.start();
            QVERIFY(spinUntil([&] { return relay.acceptedConnections() == 1; }));
            h.destroyClient();
            QVERIFY(spinUntil([&] { return started->done; }));
            QVERIFY(started->cancelled || started->error);
            QVERIFY(spinUntil([&] { return relay.closedConnections() == 1; }));
            // The opening deadline of the closed connection is gone with it.
            h.clock.advance(RealtimeSocket::openTimeout);
            QCOMPARE(h.clock.pendingSleeps(), 0);
        });
    }

    void destroyedDuringTheHandshake_data() { clientRows({u"doubao"_s, u"qwen"_s, u"omni"_s}); }
    void destroyedDuringTheHandshake() {
        QFETCH(QString, client);
        forClient(client, [&]<typename Client>() {
            Harness<Client> h;
            h.seed();
            // Connected, and the handshake is never completed.
            auto started = h.start();
            // The peer sees the connection, but no acknowledgement is scripted, so the handshake
            // never finishes.
            QVERIFY(spinUntil([&] { return h.peer.isConnected(); }));
            drainEvents();
            h.destroyClient();
            QVERIFY(spinUntil([&] { return started->done; }));
            QVERIFY(started->cancelled || started->error);
            QVERIFY(spinUntil([&] { return h.peer.clientDisconnected(); }));
            // Ten seconds, the length of the setup timeouts, pass with nothing left on the clock,
            // so no setup timer outlived the client.
            h.clock.advance(10s);
            QCOMPARE(h.clock.pendingSleeps(), 0);
        });
    }

    void destroyedWhileStopping_data() { clientRows({u"doubao"_s, u"qwen"_s, u"omni"_s}); }
    void destroyedWhileStopping() {
        QFETCH(QString, client);
        forClient(client, [&]<typename Client>() {
            Harness<Client> h;
            QVERIFY(h.streaming());
            // The relay never answers the end of the audio.
            h.peer.setScript({});
            auto stopped = h.stop();
            // Waits until the stop's message has reached the peer, after the handshake's own.
            QVERIFY(spinUntil([&] { return h.peer.received().size() >= 2; }));
            drainEvents();
            QCOMPARE(h.client.state(), RealtimeState::stopping);
            h.destroyClient();
            QVERIFY(spinUntil([&] { return stopped->done; }));
            // The stop ends cancelled rather than waiting for an answer that never comes.
            QVERIFY(stopped->cancelled);
            QVERIFY(spinUntil([&] { return h.peer.clientDisconnected(); }));
            // Sixty seconds also covers the opening deadline, and no sleep may remain.
            h.clock.advance(60s);
            QCOMPARE(h.clock.pendingSleeps(), 0);
        });
    }

    // A start and a stop both waiting on an opening that stalls.
    void destroyedWhileStartAndStopWait_data() { clientRows({u"doubao"_s, u"qwen"_s, u"omni"_s}); }
    void destroyedWhileStartAndStopWait() {
        QFETCH(QString, client);
        forClient(client, [&]<typename Client>() {
            StalledRelay relay;
            Harness<Client> h;
            h.seed(relay.sessionURL(Traits<Client>::path()));
            auto started = h.start();
            QVERIFY(spinUntil([&] { return relay.acceptedConnections() == 1; }));
            auto stopped = h.stop();
            drainEvents();
            h.destroyClient();
            QVERIFY(spinUntil([&] { return started->done && stopped->done; }));
            // The start only has to end without success, while the stop must end cancelled.
            QVERIFY(!started->succeeded());
            QVERIFY(stopped->cancelled);
        });
    }

    // Only the recognisers keep a live transcript, so Flow Mode has no row here.
    void destroyedWhileStreamingEndsTheLiveTranscript_data() { clientRows({u"doubao"_s, u"qwen"_s}); }
    void destroyedWhileStreamingEndsTheLiveTranscript() {
        QFETCH(QString, client);
        forClient(client, [&]<typename Client>() {
            Harness<Client> h;
            QVERIFY(h.streaming());
            QVERIFY(*h.stream);
            // A wait for the next transcript text, pending when the client goes away.
            auto next = startTask((*h.stream)->next());
            h.destroyClient();
            QVERIFY(spinUntil([&] { return next->done; }));
            // The wait completes with a value, and that value is the empty end-of-transcript
            // marker rather than a text.
            QVERIFY(next->value && !*next->value);
            QVERIFY(spinUntil([&] { return h.peer.clientDisconnected(); }));
        });
    }

    // ---- The live transcript exists before the receive loop
    // ------------------------------------------------

    // Results the relay sends right behind its handshake answer, a final one among them, are queued while the
    // start finishes: they reach the live transcript as they reach the partial callback, and the final one
    // ends it.
    void framesQueuedDuringTheHandshakeReachTheLiveTranscript_data() { clientRows({u"doubao"_s, u"qwen"_s}); }
    // The two clients need different scripts, so the test branches itself instead of using
    // forClient. Both branches end in the same checks.
    void framesQueuedDuringTheHandshakeReachTheLiveTranscript() {
        QFETCH(QString, client);
        if (client == u"doubao"_s) {
            Harness<DoubaoASR> h;
            h.seed();
            // All three frames go out in one burst after the first message, so the results arrive
            // while the start is still finishing.
            h.peer.setScript([](ScriptedWebSocketPeer& p, const Message&, int index) {
                if (index != 0)
                    return;
                p.sendBinary(doubaoAck);
                p.sendBinary(doubao::resultFrame(u"early"_s));
                p.sendBinary(doubao::resultFrame(u"early words"_s, 0x3));
            });
            checkQueuedFrames(h);
        } else {
            Harness<QwenASR> h;
            h.seed();
            h.peer.setOnConnect(
                [](ScriptedWebSocketPeer& p) { p.sendText(serverEvent(u"session.created"_s)); });
            h.peer.setScript([](ScriptedWebSocketPeer& p, const Message& m, int) {
                if (typeOf(m) != u"session.update"_s)
                    return;
                p.sendText(serverEvent(u"session.updated"_s));
                // A partial event carries its text, plus an empty stash member.
                p.sendText(serverEvent(u"conversation.item.input_audio_transcription.text"_s,
                                       {{u"text"_s, u"early"_s}, {u"stash"_s, QString()}}));
                p.sendText(serverEvent(u"conversation.item.input_audio_transcription.completed"_s,
                                       {{u"transcript"_s, u"early words"_s}}));
                // session.finished follows the completed transcript.
                p.sendText(serverEvent(u"session.finished"_s));
            });
            checkQueuedFrames(h);
        }
    }

    // ---- A cleanup cancels a start that is still obtaining its session
    // -------------------------------------

    void cleanupWhileObtainingTheSessionCancelsTheStart_data() {
        clientRows({u"doubao"_s, u"qwen"_s, u"omni"_s});
    }
    void cleanupWhileObtainingTheSessionCancelsTheStart() {
        QFETCH(QString, client);
        forClient(client, [&]<typename Client>() {
            Harness<Client> h;
            // The session request is held without an answer, so the start stays obtaining it.
            h.backend.enqueue(ScriptedResponse::noAnswer());
            auto started = h.start();
            QVERIFY(h.backend.waitForRequests(1));
            // cleanup runs to its end while the session request still hangs.
            QVERIFY(runToEnd(h.client.cleanup()).succeeded());
            // Cancelled at once, without waiting for the session.
            QVERIFY(spinUntil([&] { return started->done; }));
            QVERIFY(started->cancelled);
            // The session arrives after the cleanup: it is kept for the next start, and this one connects
            // nowhere.
            const RealtimeSessionResponse session =
                h.sessionAt(h.peer.sessionURL(Traits<Client>::path()), Traits<Client>::provider());
            // answerWithheld releases the held request with a 200 body. The body is built from the
            // same session a seed would use.
            QVERIFY(h.backend.answerWithheld(
                ScriptedResponse::json(200, QJsonDocument(QJsonObject{{u"url"_s, session.url},
                                                                      {u"expiresAt"_s, session.expiresAt},
                                                                      {u"provider"_s, session.provider}})
                                                .toJson())));
            // The late answer still reaches the cache.
            QVERIFY(spinUntil([&] { return h.client.sessionCache().cachedSession().has_value(); }));
            QCOMPARE(h.client.state(), RealtimeState::idle);
            // Gives the late session time to set off a connection; none may happen.
            settleEvents(50);
            QCOMPARE(h.peer.connectionCount(), 0);
            QVERIFY(h.client.sessionCache().cachedSession());

            // The next start uses it.
            Traits<Client>::acknowledge(h.peer);
            auto next = h.start();
            QVERIFY(spinUntil([&] { return next->done; }));
            QVERIFY(next->succeeded());
            // The count stays at one request: the next start took the cached session instead of
            // asking the backend again.
            QCOMPARE(h.backend.requestCount(), 1);
        });
    }

    // A second start while the first is still obtaining its session takes over.
    void newStartWhileObtainingTheSessionTakesOver_data() { clientRows({u"doubao"_s, u"qwen"_s, u"omni"_s}); }
    void newStartWhileObtainingTheSessionTakesOver() {
        QFETCH(QString, client);
        forClient(client, [&]<typename Client>() {
            Harness<Client> h;
            const RealtimeSessionResponse session =
                h.sessionAt(h.peer.sessionURL(Traits<Client>::path()), Traits<Client>::provider());
            // Only one response is queued, so a second backend request would never be answered.
            h.backend.enqueue(
                ScriptedResponse::json(200, QJsonDocument(QJsonObject{{u"url"_s, session.url},
                                                                      {u"expiresAt"_s, session.expiresAt},
                                                                      {u"provider"_s, session.provider}})
                                                .toJson()));
            Traits<Client>::acknowledge(h.peer);
            auto first = h.start();
            // The second start begins before the first has its session.
            auto second = h.start();
            QVERIFY(spinUntil([&] { return first->done && second->done; }));
            QVERIFY(first->cancelled);
            QVERIFY(second->succeeded());
            QCOMPARE(h.backend.requestCount(), 1);
            // Only one connection opens, the second start's, and the client ends up streaming.
            QCOMPARE(h.peer.connectionCount(), 1);
            QCOMPARE(h.client.state(), RealtimeState::streaming);
        });
    }

private:
    // Runs a start against a script that sends results right behind the handshake. It checks that
    // the partials and the live transcript both got them in order, and that the transcript then
    // ended.
    template <typename Client> static void checkQueuedFrames(Harness<Client>& h) {
        auto started = h.start();
        QVERIFY(spinUntil([&] { return started->done; }));
        QVERIFY(started->succeeded());
        QCOMPARE(h.partials, (QStringList{u"early"_s, u"early words"_s}));
        QCOMPARE(nextText(**h.stream), u"early"_s);
        QCOMPARE(nextText(**h.stream), u"early words"_s);
        QCOMPARE(nextText(**h.stream), std::nullopt);
        // The end of the stream cleans up.
        QVERIFY(spinUntil([&] { return h.client.state() == RealtimeState::idle; }));
        QVERIFY(h.closedWith1000());
    }
};

PELIO_TEST(RealtimeConnectionTests)

#include "tst_RealtimeConnection.moc"
