/*
 * Test helpers for driving the backend over real sockets. They cover PKCE pairs, a complete email
 * sign-in that reads the link back from the outbox, a raw TCP client that parses HTTP answers by
 * hand, and a recogniser whose words depend only on how much audio it was fed. Every wait pumps
 * the event loop of the one thread that also runs the backend, so the server only makes progress
 * while a helper is waiting.
 */
#include "LocalBackendFixture.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRandomGenerator>
#include <QUrlQuery>

#include <tuple>

using namespace Qt::StringLiterals;

namespace lbtest {

// 48 random bytes in unpadded base64url make a 64-character verifier. The challenge is the
// unpadded base64url form of the 32-byte SHA-256 of that verifier, which is 43 characters.
Pkce Pkce::make() {
    QByteArray raw(48, '\0');
    for (auto& c : raw)
        c = static_cast<char>(QRandomGenerator::global()->bounded(256));
    Pkce pkce;
    pkce.verifier = QString::fromLatin1(raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    pkce.challenge = QString::fromLatin1(QCryptographicHash::hash(pkce.verifier.toLatin1(), QCryptographicHash::Sha256)
                                             .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    return pkce;
}

QJsonObject Fixture::signIn(const QString& email) {
    const Pkce pkce = Pkce::make();
    const QByteArray otpBody = QJsonDocument(QJsonObject{{u"email"_s, email},
                                                         {u"create_user"_s, true},
                                                         {u"code_challenge"_s, pkce.challenge},
                                                         {u"code_challenge_method"_s, u"s256"_s}})
                                   .toJson();
    // The redirect target is percent-encoded inside the query. An OTP request that fails makes the
    // whole sign-in return an empty object.
    if (auth("POST", u"/auth/v1/otp?redirect_to=pelio%3A%2F%2Fauth-callback"_s, otpBody).status != 200)
        return {};
    QFile outbox(backend->outboxPath());
    outbox.open(QIODevice::ReadOnly);
    const QList<QByteArray> lines = outbox.readAll().split('\n');
    QString link;
    // Every outbox line is scanned and the last mail to this address wins, so a repeated sign-in
    // uses the newest link. Blank or non-JSON lines parse to empty objects and never match.
    for (const QByteArray& line : lines) {
        const QJsonObject mail = QJsonDocument::fromJson(line).object();
        if (mail.value(u"to"_s).toString() == email)
            link = mail.value(u"link"_s).toString();
    }
    // request() uses the manual redirect policy, so the verify step's Location header can be read
    // instead of followed. The code it carries is then exchanged together with the verifier.
    const HttpResult verified = request("GET", link);
    const QUrl callback(QString::fromUtf8(verified.header("Location")));
    const QString code = QUrlQuery(callback).queryItemValue(u"code"_s);
    const QByteArray tokenBody =
        QJsonDocument(QJsonObject{{u"auth_code"_s, code}, {u"code_verifier"_s, pkce.verifier}}).toJson();
    return auth("POST", u"/auth/v1/token?grant_type=pkce"_s, tokenBody).json();
}

QByteArray RawResponse::header(QByteArrayView name) const {
    const QList<QByteArray> lines = head.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

// The wait ends on a connection or a failure, so isConnected() is settled on return. Its timeout
// result is deliberately ignored.
RawHttpClient::RawHttpClient(quint16 port, int maxWaitMs) : m_maxWaitMs(maxWaitMs) {
    m_socket.connectToHost(QHostAddress::LocalHost, port);
    std::ignore = QTest::qWaitFor([this] { return m_socket.state() == QAbstractSocket::ConnectedState ||
                                    m_socket.state() == QAbstractSocket::UnconnectedState; },
                    m_maxWaitMs);
}

bool RawHttpClient::send(const QByteArray& bytes) {
    m_socket.write(bytes);
    // Zero bytes left to write means Qt has handed everything to the system. A close during the
    // wait makes the result false.
    return QTest::qWaitFor([this] { return m_socket.bytesToWrite() == 0 || !isConnected(); }, m_maxWaitMs) &&
           isConnected();
}

std::optional<RawResponse> RawHttpClient::readResponse() {
    std::optional<RawResponse> response;
    // An answer is complete only when both the blank line after the head and the Content-Length
    // body have arrived; a missing Content-Length counts as 0. If the head ends at offset 40 with
    // Content-Length 5, 49 bytes are needed. Bytes past that stay in m_received for the next call.
    auto complete = [&] {
        m_received += m_socket.readAll();
        const qsizetype end = m_received.indexOf("\r\n\r\n");
        if (end < 0)
            return false;
        RawResponse candidate;
        candidate.head = m_received.left(end);
        const QList<QByteArray> statusLine = candidate.head.left(candidate.head.indexOf('\r')).split(' ');
        candidate.status = statusLine.value(1).toInt();
        const qsizetype length = candidate.header("Content-Length").toLongLong();
        if (m_received.size() < end + 4 + length)
            return false;
        candidate.body = m_received.mid(end + 4, length);
        m_received.remove(0, end + 4 + length);
        response = candidate;
        return true;
    };
    std::ignore = QTest::qWaitFor([&] { return complete() || m_socket.state() == QAbstractSocket::UnconnectedState; }, m_maxWaitMs);
    // One more attempt after a close takes in bytes that arrived together with the close.
    if (!response)
        complete();
    return response;
}

bool RawHttpClient::waitClosedByServer() {
    return QTest::qWaitFor([this] {
        m_received += m_socket.readAll();
        return m_socket.state() == QAbstractSocket::UnconnectedState;
    }, m_maxWaitMs);
}

QByteArray RawHttpClient::unread() {
    m_received += m_socket.readAll();
    return std::exchange(m_received, {});
}

QByteArray requestHead(const QByteArray& method, quint16 port, const QByteArray& extraLines) {
    return method + " / HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n" + extraLines + "\r\n";
}

namespace {

class ScriptRecognizer final : public lb::Recognizer {
public:
    explicit ScriptRecognizer(QStringList words) : m_words(std::move(words)) {}
    QString feed(QByteArrayView pcm) override {
        m_bytes += pcm.size();
        return text();
    }
    QString finish() override {
        const QString final = text();
        m_bytes = 0;
        return final;
    }

private:
    QString text() const {
        // Each whole 3200 bytes reveals one more word, capped at the script's length. For example,
        // 7000 bytes gives the first two words, and finish() resets the count so the next
        // utterance starts from the first word again.
        const auto count = std::min<qsizetype>(m_bytes / 3200, m_words.size());
        return m_words.mid(0, count).join(u' ');
    }
    QStringList m_words;
    qsizetype m_bytes = 0;
};

} // namespace

std::unique_ptr<lb::Recognizer> ScriptRecognizerFactory::create() {
    return std::make_unique<ScriptRecognizer>(m_words);
}

} // namespace lbtest
