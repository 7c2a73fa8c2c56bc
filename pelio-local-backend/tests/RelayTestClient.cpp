/*
 * A WebSocket client for the relay that trusts the local CA and records incoming binary messages,
 * JSON text events, the close and the number of SSL errors. Free helpers build and parse the
 * binary frames through lb::doubao, build JSON events, sign in fresh users and request session
 * URLs. Every wait pumps the event loop for at most 10 s and reports whether its condition was
 * met.
 */
#include "RelayTestClient.h"

#include "DoubaoFrame.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSslConfiguration>
#include <QTest>
#include <QtEndian>

using namespace Qt::StringLiterals;

namespace lbtest {

QByteArray compactJson(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

// Only the CA found at caPath is added to the default trust store. SSL errors are counted rather
// than ignored, so a certificate that fails verification shows up as a nonzero sslErrors.
RelayClient::RelayClient(const QString& caPath, const QUrl& url) {
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.addCaCertificates(QSslCertificate::fromPath(caPath));
    socket.setSslConfiguration(ssl);
    QObject::connect(&socket, &QWebSocket::binaryMessageReceived, [this](const QByteArray& m) { binary.append(m); });
    QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString& m) {
        events.append(QJsonDocument::fromJson(m.toUtf8()).object());
    });
    QObject::connect(&socket, &QWebSocket::disconnected, [this] { closed = true; });
    QObject::connect(&socket, &QWebSocket::sslErrors, [this](const QList<QSslError>& e) { sslErrors += int(e.size()); });
    socket.open(url);
}

// The result is false when the socket closed before connecting or 10 s passed without a
// connection.
bool RelayClient::waitConnected() {
    return QTest::qWaitFor([this] { return socket.state() == QAbstractSocket::ConnectedState || closed; }, 10000) &&
           socket.state() == QAbstractSocket::ConnectedState;
}

// count is cumulative across all binary messages received so far, not only new ones.
bool RelayClient::waitBinary(qsizetype count) { return QTest::qWaitFor([&] { return binary.size() >= count; }, 10000); }

bool RelayClient::waitEvent(const QString& type) {
    return QTest::qWaitFor([&] { return indexOf(type) >= 0; }, 10000);
}

bool RelayClient::waitClosed() { return QTest::qWaitFor([this] { return closed; }, 10000); }

// This finds the first event of the given type or returns -1; an event without a "type" field
// compares as an empty string.
qsizetype RelayClient::indexOf(const QString& type) const {
    for (qsizetype i = 0; i < events.size(); ++i) {
        if (events[i].value(u"type"_s).toString() == type)
            return i;
    }
    return -1;
}

QList<QJsonObject> RelayClient::all(const QString& type) const {
    QList<QJsonObject> out;
    for (const QJsonObject& e : events) {
        if (e.value(u"type"_s).toString() == type)
            out.append(e);
    }
    return out;
}

void RelayClient::sendEvent(const QJsonObject& event) { socket.sendTextMessage(QString::fromUtf8(compactJson(event))); }

// Frames shorter than 4 bytes come back default-constructed. The type is the high nibble of byte 1
// and the flags are its low nibble. For type 0x9, flag bit 0 moves the payload size from offset 4
// to offset 8; with flags 0x1, the size is bytes 8..11 and the payload starts at 12. A low nibble
// of 1 in byte 2 means the payload is gunzipped with a 1 MiB cap, and a failure yields an empty
// result object. Type 0xF frames need 12 bytes: the code is at offset 4 and the message length at
// offset 8.
ServerFrame readServerFrame(const QByteArray& bytes) {
    ServerFrame frame;
    if (bytes.size() < 4)
        return frame;
    const auto* data = reinterpret_cast<const uchar*>(bytes.constData());
    frame.type = data[1] >> 4;
    frame.flags = data[1] & 0x0F;
    if (frame.type == 0x9) {
        const qsizetype sizeAt = (frame.flags & 0x1) ? 8 : 4;
        const quint32 size = qFromBigEndian<quint32>(data + sizeAt);
        const QByteArray payload = bytes.mid(sizeAt + 4, size);
        const QByteArray plain = (data[2] & 0x0F) == 1 ? lb::doubao::gzipDecompress(payload, 1 << 20).value_or(QByteArray()) : payload;
        frame.result = QJsonDocument::fromJson(plain).object();
    } else if (frame.type == 0xF && bytes.size() >= 12) {
        frame.errorCode = qFromBigEndian<quint32>(data + 4);
        const quint32 size = qFromBigEndian<quint32>(data + 8);
        frame.errorMessage = QString::fromUtf8(bytes.mid(12, size));
    }
    return frame;
}

QString resultText(const ServerFrame& frame) {
    return frame.result.value(u"result"_s).toObject().value(u"text"_s).toString();
}

QByteArray fullClientRequest() {
    const QJsonObject request{
        {u"user"_s, QJsonObject{{u"uid"_s, u"pelio-macos"_s}}},
        {u"audio"_s, QJsonObject{{u"format"_s, u"pcm"_s}, {u"codec"_s, u"raw"_s}, {u"rate"_s, 16000}, {u"bits"_s, 16}, {u"channel"_s, 1}}},
        {u"request"_s, QJsonObject{{u"model_name"_s, u"bigmodel"_s}, {u"enable_itn"_s, true}, {u"enable_punc"_s, true},
                                  {u"enable_ddc"_s, false}, {u"result_type"_s, u"full"_s}}}};
    return lb::doubao::clientFrame(1, 0, 1, 1, *lb::doubao::gzipCompress(compactJson(request)));
}

QByteArray audioFrame(const QByteArray& pcm) { return lb::doubao::clientFrame(2, 0, 0, 1, *lb::doubao::gzipCompress(pcm)); }

QByteArray endOfAudio() { return QByteArray::fromHex("1122000000000000"); }

QJsonObject appendEvent(const QByteArray& pcm) {
    return {{u"event_id"_s, u"event_1"_s}, {u"type"_s, u"input_audio_buffer.append"_s}, {u"audio"_s, QString::fromLatin1(pcm.toBase64())}};
}

QString signInNewUser(Fixture& f) {
    // The counter is static, so each call in the process signs up a distinct address (relay1@…,
    // relay2@…) even across fixtures.
    static int n = 0;
    return f.signIn(u"relay%1@example.com"_s.arg(++n)).value(u"access_token"_s).toString();
}

QUrl sessionUrl(Fixture& f, const QString& accessToken, const QString& purpose, const QString& protocol) {
    // A rejected request, or one made with an empty token, gives a reply without "url" and
    // therefore an empty QUrl.
    const auto reply = f.api("POST", u"/api/realtime/session"_s,
                             compactJson({{u"purpose"_s, purpose}, {u"supports"_s, QJsonArray{protocol}}}), accessToken);
    return QUrl(reply.json().value(u"url"_s).toString());
}

QUrl sessionUrl(Fixture& f, const QString& purpose, const QString& protocol) {
    return sessionUrl(f, signInNewUser(f), purpose, protocol);
}

namespace {

class CountingRecognizer final : public lb::Recognizer {
public:
    // The shared counter goes up on construction and down on destruction, so tests can count live
    // recognisers. feed() reports how many feeds have happened, and finish() reports that count
    // and resets it.
    explicit CountingRecognizer(std::shared_ptr<int> alive) : m_alive(std::move(alive)) { ++*m_alive; }
    ~CountingRecognizer() override { --*m_alive; }
    QString feed(QByteArrayView) override { return QString::number(++m_feeds); }
    QString finish() override { return QString::number(std::exchange(m_feeds, 0)); }

private:
    std::shared_ptr<int> m_alive;
    int m_feeds = 0;
};

} // namespace

std::unique_ptr<lb::Recognizer> CountingRecognizerFactory::create() {
    return std::make_unique<CountingRecognizer>(m_alive);
}

} // namespace lbtest
