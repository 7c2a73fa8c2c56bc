#include "DoubaoFrame.h"
#include "LocalBackendFixture.h"
#include "RelayTestClient.h"
#include "TestRegistry.h"

#include <QFile>
#include <QRegularExpression>
#include <QSslSocket>
#include <QTcpServer>

using namespace Qt::StringLiterals;
using lbtest::Fixture;
using lbtest::RelayClient;

namespace {

// The three relay paths as a client reaches them.
enum class Wire { doubao, qwen, omni };

QUrl sessionUrlFor(Fixture& f, const QString& accessToken, Wire wire) {
    switch (wire) {
    case Wire::doubao: return lbtest::sessionUrl(f, accessToken, u"classic_asr"_s, u"doubao-binary-v1"_s);
    case Wire::qwen: return lbtest::sessionUrl(f, accessToken, u"classic_asr"_s, u"qwen-realtime-v1"_s);
    case Wire::omni: return lbtest::sessionUrl(f, accessToken, u"flow_mode"_s, u"qwen-omni-realtime-v1"_s);
    }
    return {};
}

QUrl sessionUrlFor(Fixture& f, Wire wire) { return sessionUrlFor(f, lbtest::signInNewUser(f), wire); }

// Opens the recognition: the Doubao request frame and its answer, or the realtime session's first event.
bool start(RelayClient& c, Wire wire) {
    if (!c.waitConnected())
        return false;
    if (wire != Wire::doubao)
        return c.waitEvent(u"session.created"_s);
    c.socket.sendBinaryMessage(lbtest::fullClientRequest());
    return c.waitBinary(1) && lbtest::readServerFrame(c.binary[0]).type == 0x9;
}

void sendAudio(RelayClient& c, Wire wire, const QByteArray& pcm) {
    if (wire == Wire::doubao)
        c.socket.sendBinaryMessage(lbtest::audioFrame(pcm));
    else
        c.sendEvent(lbtest::appendEvent(pcm));
}

// Whether the session still serves: audio gets a new partial result (the counting recogniser's hypothesis
// changes with every feed), or in Flow Mode a commit gets its acknowledgement.
bool answers(RelayClient& c, Wire wire) {
    const qsizetype before = c.binary.size() + c.events.size();
    if (wire == Wire::omni)
        c.sendEvent({{u"type"_s, u"input_audio_buffer.commit"_s}});
    else
        sendAudio(c, wire, QByteArray(320, '\1'));
    return QTest::qWaitFor([&] { return c.binary.size() + c.events.size() > before || c.closed; }, 10000) && !c.closed;
}

// The relay's error as the client reads it: a Doubao error frame's code, or a realtime error event's code.
QString errorCode(const RelayClient& c, Wire wire) {
    if (wire == Wire::doubao) {
        for (const QByteArray& frame : c.binary) {
            const lbtest::ServerFrame read = lbtest::readServerFrame(frame);
            if (read.type == 0xF)
                return QString::number(read.errorCode);
        }
        return {};
    }
    const QList<QJsonObject> errors = c.all(u"error"_s);
    return errors.isEmpty() ? QString() : errors[0].value(u"error"_s).toObject().value(u"code"_s).toString();
}

QString expectedCode(Wire wire, quint32 doubaoCode, const QString& realtimeCode) {
    return wire == Wire::doubao ? QString::number(doubaoCode) : realtimeCode;
}

// Ends with the relay's error in the client's protocol and a close.
bool endsWith(RelayClient& c, Wire wire, const QString& code) {
    const bool got = QTest::qWaitFor([&] { return !errorCode(c, wire).isEmpty(); }, 10000);
    return got && errorCode(c, wire) == code && c.waitClosed();
}

void addWireRows() {
    QTest::addColumn<Wire>("wire");
    QTest::newRow("doubao") << Wire::doubao;
    QTest::newRow("qwen") << Wire::qwen;
    QTest::newRow("omni") << Wire::omni;
}

// Settings under which deadlines are looked at often in real time, so a test sees an ending as soon as it
// moves the clock.
lb::LocalBackendSettings promptDeadlines() {
    lb::LocalBackendSettings settings;
    settings.relay.deadlineCheckMs = 5;
    return settings;
}

// A client's text frame (masked, as a client must send it).
QByteArray maskedTextFrame(const QByteArray& payload) {
    QByteArray frame(1, '\x81');
    const auto size = static_cast<quint64>(payload.size());
    if (size < 126) {
        frame.append(static_cast<char>(0x80 | size));
    } else if (size < 65536) {
        frame.append(static_cast<char>(0x80 | 126));
        for (int shift = 8; shift >= 0; shift -= 8)
            frame.append(static_cast<char>((size >> shift) & 0xFF));
    } else {
        frame.append(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.append(static_cast<char>((size >> shift) & 0xFF));
    }
    const QByteArray mask("\x12\x34\x56\x78", 4);
    frame.append(mask);
    for (qsizetype i = 0; i < payload.size(); ++i)
        frame.append(static_cast<char>(payload[i] ^ mask[i % 4]));
    return frame;
}

// A peer that speaks TLS and the WebSocket upgrade by hand, then sends only what a test tells it and answers
// nothing, not even a close.
class SilentPeer {
public:
    SilentPeer(const QString& caPath, quint16 port, const QUrl& url, const QByteArray& host) {
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.addCaCertificates(QSslCertificate::fromPath(caPath));
        m_socket.setSslConfiguration(ssl);
        QObject::connect(&m_socket, &QSslSocket::readyRead, [this] { received += m_socket.readAll(); });
        QObject::connect(&m_socket, &QSslSocket::disconnected, [this] { disconnected = true; });
        QObject::connect(&m_socket, &QSslSocket::encrypted, [this, url, host] {
            QByteArray request = "GET " + url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority) + " HTTP/1.1\r\n";
            if (!host.isEmpty())
                request += "Host: " + host + "\r\n";
            request += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "Sec-WebSocket-Version: 13\r\n\r\n";
            m_socket.write(request);
        });
        m_socket.connectToHostEncrypted(u"127.0.0.1"_s, port);
    }
    bool waitReceived(QByteArrayView text) {
        return QTest::qWaitFor([&] { return received.contains(text) || disconnected; }, 10000) && received.contains(text);
    }
    bool waitDisconnected() { return QTest::qWaitFor([this] { return disconnected; }, 10000); }
    // Sends one text message and waits until the relay has taken it.
    bool sendText(const QByteArray& message) {
        m_socket.write(maskedTextFrame(message));
        return QTest::qWaitFor([this] { return m_socket.bytesToWrite() == 0 || disconnected; }, 10000);
    }

    QByteArray received;
    bool disconnected = false;

private:
    QSslSocket m_socket;
};

// A TCP forwarder between a client and the relay that can stop taking the relay's bytes, as a peer that no
// longer reads does: what the relay sends then fills the connection and stays with the relay. Draining
// takes in (and drops) what is left, to see the connection's end.
class StallingProxy {
public:
    explicit StallingProxy(quint16 relayPort) {
        m_server.listen(QHostAddress::LocalHost);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this, relayPort] {
            m_client = m_server.nextPendingConnection();
            QObject::connect(m_client, &QTcpSocket::readyRead, [this] { m_relay.write(m_client->readAll()); });
            m_relay.connectToHost(QHostAddress::LocalHost, relayPort);
        });
        QObject::connect(&m_relay, &QTcpSocket::readyRead, [this] {
            if (m_draining)
                m_relay.readAll();
            else if (!m_stalled)
                m_client->write(m_relay.readAll());
        });
        QObject::connect(&m_relay, &QTcpSocket::disconnected, [this] { relayClosed = true; });
    }
    quint16 port() const { return m_server.serverPort(); }
    void stall() {
        m_stalled = true;
        m_relay.setReadBufferSize(4096);
    }
    void drain() {
        m_draining = true;
        m_relay.setReadBufferSize(0);
        m_relay.readAll();
    }

    bool relayClosed = false;

private:
    QTcpServer m_server;
    QTcpSocket* m_client = nullptr;
    QTcpSocket m_relay;
    bool m_stalled = false;
    bool m_draining = false;
};

} // namespace

Q_DECLARE_METATYPE(Wire)

class RelayLimitsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A session URL opens one connection at a time; once that one closed, the next may use it (clients reuse
    // their session URL from one recording to the next).
    void oneConnectionPerToken_data() { addWireRows(); }
    void oneConnectionPerToken() {
        QFETCH(Wire, wire);
        const auto alive = std::make_shared<int>(0);
        Fixture f({}, std::make_unique<lbtest::CountingRecognizerFactory>(alive));
        QVERIFY2(f.started, qPrintable(f.startError));
        const QUrl url = sessionUrlFor(f, wire);
        RelayClient first(f.backend->caCertificatePath(), url);
        QVERIFY(start(first, wire));

        RelayClient second(f.backend->caCertificatePath(), url);
        QVERIFY(endsWith(second, wire, expectedCode(wire, lb::doubao::codeUnauthorized, u"token_in_use"_s)));
        QCOMPARE(second.socket.closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
        QCOMPARE(*alive, 1);
        QVERIFY(answers(first, wire));

        first.socket.close();
        QVERIFY(first.waitClosed());
        RelayClient next(f.backend->caCertificatePath(), url);
        QVERIFY(start(next, wire));
        QVERIFY(answers(next, wire));
    }

    // Sessions end on the clock: after a minute without a message, and at their maximum length however busy.
    // Either way the client is told in its protocol and the recogniser goes.
    void sessionsEndOnTheClock_data() {
        QTest::addColumn<Wire>("wire");
        QTest::addColumn<bool>("busy");
        for (const auto& [name, wire] : {std::pair{"doubao", Wire::doubao}, std::pair{"qwen", Wire::qwen},
                                         std::pair{"omni", Wire::omni}}) {
            QTest::addRow("%s, silent", name) << wire << false;
            QTest::addRow("%s, busy", name) << wire << true;
        }
    }
    void sessionsEndOnTheClock() {
        QFETCH(Wire, wire);
        QFETCH(bool, busy);
        const auto alive = std::make_shared<int>(0);
        const lb::LocalBackendSettings settings = promptDeadlines();
        const lb::RelaySettings& relay = settings.relay;
        Fixture f(settings, std::make_unique<lbtest::CountingRecognizerFactory>(alive));
        RelayClient c(f.backend->caCertificatePath(), sessionUrlFor(f, wire));
        QVERIFY(start(c, wire));

        // Anything received keeps a session from counting as idle.
        const qint64 step = relay.idleSeconds - 1;
        qint64 elapsed = 0;
        do {
            f.clock.advanceSeconds(step);
            elapsed += step;
            QVERIFY2(answers(c, wire), qPrintable(u"ended after %1 s"_s.arg(elapsed)));
        } while (busy && elapsed + step < relay.maxSessionSeconds);

        if (busy) {
            f.clock.advanceSeconds(relay.maxSessionSeconds - elapsed);
            QVERIFY(endsWith(c, wire, expectedCode(wire, lb::doubao::codeSessionTimeout, u"session_too_long"_s)));
        } else {
            f.clock.advanceSeconds(relay.idleSeconds);
            QVERIFY(endsWith(c, wire, expectedCode(wire, lb::doubao::codeSessionTimeout, u"idle_timeout"_s)));
        }
        QVERIFY(QTest::qWaitFor([&] { return *alive == 0; }, 10000));
    }

    // A peer that opens a session and then answers nothing, not even the relay's close, is cut off a few
    // seconds after the close; its recogniser does not stay.
    void silentPeerIsCutOff() {
        const auto alive = std::make_shared<int>(0);
        Fixture f(promptDeadlines(), std::make_unique<lbtest::CountingRecognizerFactory>(alive));
        const quint16 port = f.backend->relayPort();
        SilentPeer peer(f.backend->caCertificatePath(), port, sessionUrlFor(f, Wire::qwen),
                        "127.0.0.1:" + QByteArray::number(port));
        QVERIFY(peer.waitReceived("session.created"));
        QCOMPARE(*alive, 1);
        f.clock.advanceSeconds(lb::RelaySettings().idleSeconds);
        QVERIFY(peer.waitReceived("idle_timeout"));
        f.clock.advanceSeconds(lb::RelaySettings().closeGraceSeconds);
        QVERIFY(peer.waitDisconnected());
        QVERIFY(QTest::qWaitFor([&] { return *alive == 0; }, 10000));
    }

    // A peer that keeps sending while it no longer reads cannot make the relay hold its answers without end:
    // it is cut off once too much waits for it, or a few seconds after a close that cannot reach it.
    void peerThatStopsReadingIsCutOff_data() {
        QTest::addColumn<bool>("closeStuck");
        QTest::newRow("answers pile up") << false;
        QTest::newRow("close stuck behind unread answers") << true;
    }
    void peerThatStopsReadingIsCutOff() {
        QFETCH(bool, closeStuck);
        const auto alive = std::make_shared<int>(0);
        lb::LocalBackendSettings settings = promptDeadlines();
        if (closeStuck)
            settings.relay.maxUnsentBytes = qint64(1) << 40;
        Fixture f(settings, std::make_unique<lbtest::CountingRecognizerFactory>(alive));
        const quint16 relayPort = f.backend->relayPort();
        StallingProxy proxy(relayPort);
        SilentPeer peer(f.backend->caCertificatePath(), proxy.port(), sessionUrlFor(f, Wire::qwen),
                        "127.0.0.1:" + QByteArray::number(relayPort));
        QVERIFY(peer.waitReceived("session.created"));
        proxy.stall();
        // Every update is answered with the whole session, some 200 KB here: more than the system's buffers
        // between relay and peer hold.
        const QByteArray update = lbtest::compactJson(
            {{u"type"_s, u"session.update"_s}, {u"session"_s, QJsonObject{{u"note"_s, QString(200'000, u'x')}}}});
        const qint64 enough = closeStuck ? 32 << 20 : 16 * lb::RelaySettings().maxUnsentBytes;
        qint64 sent = 0;
        while (*alive > 0 && sent < enough) {
            QVERIFY(peer.sendText(update));
            sent += update.size();
        }
        if (closeStuck) {
            QCOMPARE(*alive, 1);
            f.clock.advanceSeconds(settings.relay.idleSeconds);
            QVERIFY(QTest::qWaitFor([&] { return f.log.join(u'\n').contains(u"session ended"_s); }, 10000));
            f.clock.advanceSeconds(settings.relay.closeGraceSeconds);
        }
        QVERIFY2(QTest::qWaitFor([&] { return *alive == 0; }, 10000),
                 qPrintable(u"still served after %1 bytes of updates"_s.arg(sent)));
        proxy.drain();
        QVERIFY(QTest::qWaitFor([&] { return proxy.relayClosed; }, 10000));
    }

    // The session's settings are the client's to update, within a bound: an update that would take them past
    // it is refused and the session goes on with what it had.
    void sessionSettingsAreBounded() {
        Fixture f({}, std::make_unique<lbtest::CountingRecognizerFactory>(std::make_shared<int>(0)));
        RelayClient c(f.backend->caCertificatePath(), sessionUrlFor(f, Wire::omni));
        QVERIFY(start(c, Wire::omni));
        const qint64 bound = lb::RelaySettings().maxSessionSettingsBytes;
        const QString filler(static_cast<qsizetype>(bound / 3), u'x');
        for (int i = 0; i < 3; ++i)
            c.sendEvent({{u"type"_s, u"session.update"_s}, {u"session"_s, QJsonObject{{u"note%1"_s.arg(i), filler}}}});
        c.sendEvent({{u"type"_s, u"session.update"_s}, {u"session"_s, QJsonObject{{u"instructions"_s, u"Polish it."_s}}}});
        QVERIFY(QTest::qWaitFor([&] { return c.all(u"session.updated"_s).size() == 3; }, 10000));
        QCOMPARE(errorCode(c, Wire::omni), u"invalid_session"_s);
        const QJsonObject session = c.all(u"session.updated"_s).last().value(u"session"_s).toObject();
        QVERIFY(session.contains(u"note0"_s) && session.contains(u"note1"_s) && !session.contains(u"note2"_s));
        QCOMPARE(session.value(u"instructions"_s).toString(), u"Polish it."_s);
        QVERIFY(answers(c, Wire::omni));
    }

    // Only loopback names reach the relay: a page that points a name of its own at this machine still sends
    // that name as Host.
    void hostHeaderIsChecked_data() {
        QTest::addColumn<QByteArray>("host");
        QTest::addColumn<bool>("served");
        QTest::newRow("127.0.0.1") << QByteArray("127.0.0.1:%port") << true;
        QTest::newRow("localhost") << QByteArray("localhost:%port") << true;
        QTest::newRow("foreign name") << QByteArray("rebound.example:%port") << false;
        QTest::newRow("another port") << QByteArray("127.0.0.1:1") << false;
        QTest::newRow("no Host") << QByteArray() << false;
    }
    void hostHeaderIsChecked() {
        QFETCH(QByteArray, host);
        QFETCH(bool, served);
        const auto alive = std::make_shared<int>(0);
        Fixture f({}, std::make_unique<lbtest::CountingRecognizerFactory>(alive));
        const quint16 port = f.backend->relayPort();
        SilentPeer peer(f.backend->caCertificatePath(), port, sessionUrlFor(f, Wire::qwen),
                        host.replace("%port", QByteArray::number(port)));
        if (served) {
            QVERIFY(peer.waitReceived("session.created"));
        } else {
            QVERIFY(peer.waitDisconnected());
            QVERIFY(!peer.received.contains("session.created"));
            QCOMPARE(*alive, 0);
        }
    }

    // Each session holds a recogniser, so sessions are capped per user and in all; a refused client learns
    // why in its protocol, and a closed session makes room again.
    void sessionsAreCapped_data() { addWireRows(); }
    void sessionsAreCapped() {
        QFETCH(Wire, wire);
        const auto alive = std::make_shared<int>(0);
        lb::LocalBackendSettings settings;
        settings.relay.maxSessionsPerUser = 2;
        settings.relay.maxSessions = 3;
        Fixture f(settings, std::make_unique<lbtest::CountingRecognizerFactory>(alive));
        const QString ca = f.backend->caCertificatePath();
        const QString ann = lbtest::signInNewUser(f);
        const QString bob = lbtest::signInNewUser(f);
        const QString tooMany = expectedCode(wire, lb::doubao::codeTooManySessions, u"too_many_sessions"_s);

        std::vector<std::unique_ptr<RelayClient>> open;
        for (const QString& user : {ann, ann, bob}) {
            open.push_back(std::make_unique<RelayClient>(ca, sessionUrlFor(f, user, wire)));
            QVERIFY(start(*open.back(), wire));
        }
        RelayClient annsThird(ca, sessionUrlFor(f, ann, wire));
        QVERIFY2(endsWith(annsThird, wire, tooMany), "a third session for one user");
        RelayClient bobsSecond(ca, sessionUrlFor(f, bob, wire));
        QVERIFY2(endsWith(bobsSecond, wire, tooMany), "a fourth session in all");
        QCOMPARE(*alive, 3);

        open.front()->socket.close();
        QVERIFY(open.front()->waitClosed());
        QVERIFY(QTest::qWaitFor([&] { return *alive == 2; }, 10000));
        RelayClient bobsNext(ca, sessionUrlFor(f, bob, wire));
        QVERIFY(start(bobsNext, wire));
        QVERIFY(answers(bobsNext, wire));
        QCOMPARE(*alive, 3);
    }

    // The audio one session may carry, with the stand-in's own settings: exactly the limit is served, one
    // sample more ends the session with the relay's error.
    void audioLimitPerSession_data() {
        QTest::addColumn<Wire>("wire");
        QTest::addColumn<bool>("past");
        for (const auto& [name, wire] : {std::pair{"doubao", Wire::doubao}, std::pair{"qwen", Wire::qwen},
                                         std::pair{"omni", Wire::omni}}) {
            QTest::addRow("%s, at the limit", name) << wire << false;
            QTest::addRow("%s, one sample past it", name) << wire << true;
        }
    }
    void audioLimitPerSession() {
        QFETCH(Wire, wire);
        QFETCH(bool, past);
        const auto alive = std::make_shared<int>(0);
        Fixture f({}, std::make_unique<lbtest::CountingRecognizerFactory>(alive));
        const qint64 limitSeconds = f.backend->settings().relay.maxAudioSecondsPerSession;
        RelayClient c(f.backend->caCertificatePath(), sessionUrlFor(f, wire));
        QVERIFY(start(c, wire));
        const qint64 chunkSeconds = 30;
        QCOMPARE(limitSeconds % chunkSeconds, 0);
        const QByteArray chunk(chunkSeconds * 32000, '\0');
        for (qint64 sent = 0; sent < limitSeconds; sent += chunkSeconds)
            sendAudio(c, wire, chunk);
        if (past) {
            sendAudio(c, wire, QByteArray(2, '\0'));
            QVERIFY(endsWith(c, wire, expectedCode(wire, lb::doubao::codeAudioTooLong, u"audio_too_long"_s)));
            return;
        }
        if (wire == Wire::doubao) {
            c.socket.sendBinaryMessage(lbtest::endOfAudio());
            QVERIFY(QTest::qWaitFor([&] { return (lbtest::readServerFrame(c.binary.last()).flags & 0x2) || c.closed; }, 10000));
            QCOMPARE(lbtest::resultText(lbtest::readServerFrame(c.binary.last())), QString::number(limitSeconds / chunkSeconds));
        } else {
            c.sendEvent({{u"type"_s, u"input_audio_buffer.commit"_s}});
            QVERIFY(c.waitEvent(u"conversation.item.input_audio_transcription.completed"_s));
        }
        QCOMPARE(errorCode(c, wire), QString());
        QVERIFY(!c.closed);
    }

    // The client ends a recording after a fixed time. The relay's limits on audio and on a session's length
    // must leave room beyond it: a session cut at the client's cap loses the end of what the user said.
    void limitsLeaveRoomBeyondTheClientsRecordingCap() {
        QFile source(QStringLiteral(PELIO_LOCAL_BACKEND_TEST_DIR) + u"/../../PelioKit/session/Orchestrator.h"_s);
        QVERIFY2(source.open(QIODevice::ReadOnly), "the client's session controller is where its cap is declared");
        const QRegularExpressionMatch cap =
            QRegularExpression(u"recordingCap\\{(\\d+)\\}"_s).match(QString::fromUtf8(source.readAll()));
        QVERIFY2(cap.hasMatch(), "the client's recording cap (seconds) was not found");
        const qint64 capSeconds = cap.captured(1).toLongLong();
        const qint64 room = 60;
        const lb::RelaySettings relay = lb::LocalBackendSettings().relay;
        QVERIFY2(relay.maxAudioSecondsPerSession >= capSeconds + room,
                 qPrintable(u"%1 s of audio per session"_s.arg(relay.maxAudioSecondsPerSession)));
        QVERIFY2(relay.maxSessionSeconds >= capSeconds + room,
                 qPrintable(u"sessions last at most %1 s"_s.arg(relay.maxSessionSeconds)));
    }
};

PELIO_TEST(RelayLimitsTest)
#include "tst_RelayLimits.moc"
