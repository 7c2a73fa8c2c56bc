// The HTTP front of the stand-in against raw sockets: Host names, size limits before buffering, deadlines,
// connection caps. Deadlines follow a manual clock; the test checks them by asking the service to close
// what has expired, so nothing here waits for real time to pass.
#include "HttpRequestFramer.h"
#include "HttpService.h"
#include "LocalBackendFixture.h"
#include "TestRegistry.h"

#include <QJsonArray>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

using namespace Qt::StringLiterals;
using lbtest::RawHttpClient;
using lbtest::requestHead;

namespace {

// A client on a plain socket: unlike QTcpSocket it can go on sending after the server stopped sending.
class HalfClosingClient {
public:
    // The connect runs while the socket still blocks, so the connection is set up before the
    // constructor returns. Only after that is the descriptor made non-blocking, so that sendSome
    // and receive return at once instead of waiting.
    explicit HalfClosingClient(quint16 port) : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    }
    ~HalfClosingClient() { ::close(m_fd); }
    // Copying is deleted because both copies would hold one descriptor and each destructor would
    // close it.
    HalfClosingClient(const HalfClosingClient&) = delete;
    HalfClosingClient& operator=(const HalfClosingClient&) = delete;

    // Sends what the system takes now; false once the server has cut the connection.
    bool sendSome(QByteArrayView bytes) {
        // MSG_NOSIGNAL makes a send on a connection the peer has reset fail with an error instead
        // of raising SIGPIPE, which would end the whole test process.
        const ssize_t sent = ::send(m_fd, bytes.data(), size_t(bytes.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        // A full send buffer (EAGAIN or EWOULDBLOCK) still counts as connected; only other errors,
        // such as a reset, report the cut. A partial send also returns true, and the bytes the
        // system did not take are dropped.
        return sent >= 0 || errno == EAGAIN || errno == EWOULDBLOCK;
    }
    // Takes what has arrived; `ended` once the server stopped sending.
    void receive() {
        char buffer[4096];
        // Reads in 4096-byte pieces until nothing more is pending, so one call collects everything
        // that has arrived so far.
        while (true) {
            const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0) {
                received.append(buffer, got);
                continue;
            }
            // recv returns 0 only after the peer's orderly shutdown, and ended then stays true. A
            // negative result, including EAGAIN when nothing is pending yet, leaves ended as it
            // was.
            ended = ended || got == 0;
            return;
        }
    }

    // Grows across calls to receive; it is never cleared, so tests can check how the whole answer
    // starts and ends.
    QByteArray received;
    bool ended = false;

private:
    int m_fd;
};

// Limits small enough to cross with a few hundred bytes. The three deadlines differ (idle 1000,
// head 2000, body 3000 ms), so each deadlines row shows which one applied.
lb::HttpConnectionLimits smallLimits() {
    lb::HttpConnectionLimits limits;
    // The "header section exactly at the limit" row pads its head to exactly these 1024 bytes.
    limits.maxHeaderBytes = 1024;
    limits.maxBodyBytes = 1000;
    limits.idleTimeoutMs = 1000;
    limits.headerTimeoutMs = 2000;
    limits.bodyTimeoutMs = 3000;
    // The linger test closes a refused connection that keeps sending after exactly these 500 ms.
    limits.lingerMs = 500;
    limits.sweepIntervalMs = 0; // deadlines are checked only when a test asks
    return limits;
}

// One HttpService on a free loopback port whose handler records what reached it.
struct Front {
    // clock and handled are declared before service, so both already exist when service is built
    // and whenever its handler runs.
    explicit Front(lb::HttpConnectionLimits limits = smallLimits(), const QStringList& extraHosts = {})
        : service([this](const lb::HttpRequest& request) {
                      handled.append(request);
                      // Each request that reaches the handler is recorded and answered 200, with
                      // its body size as JSON. A 200 status therefore shows the request got past
                      // every check.
                      return lb::HttpResponse::json(200, QJsonObject{{u"bytes"_s, request.body.size()}});
                  },
                  limits, lb::AllowedHosts(extraHosts), clock) {
        // Port 0 lets the system pick a free port. A failure leaves listening false and its reason
        // in error, which every test reports through QVERIFY2.
        listening = service.listen(QHostAddress::LocalHost, 0, &error);
    }

    quint16 port() const { return service.port(); }
    lb::HttpConnectionStats stats() const { return service.connectionStats(); }
    QByteArray withPort(QByteArray text) const {
        // %OTHER% becomes port()+1, which is always a different number: the quint16 is promoted to
        // int, so it never wraps. For example, port 40000 gives 40000 and 40001.
        return text.replace("%PORT%", QByteArray::number(port())).replace("%OTHER%", QByteArray::number(port() + 1));
    }

    lbtest::ManualClock clock;
    QList<lb::HttpRequest> handled;
    lb::HttpService service;
    bool listening = false;
    QString error;
};

} // namespace

class HttpFrontTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each row's hostLines go between the request line and the blank line that ends the head. The
    // status is what the service must answer.
    void hostHeaderIsChecked_data() {
        QTest::addColumn<QByteArray>("hostLines");
        QTest::addColumn<int>("status");
        QTest::newRow("127.0.0.1 with the port") << QByteArray("Host: 127.0.0.1:%PORT%\r\n") << 200;
        QTest::newRow("localhost with the port") << QByteArray("Host: localhost:%PORT%\r\n") << 200;
        QTest::newRow("LOCALHOST in capitals") << QByteArray("Host: LOCALHOST:%PORT%\r\n") << 200;
        QTest::newRow("[::1] with the port") << QByteArray("Host: [::1]:%PORT%\r\n") << 200;
        // The long form of ::1 is accepted, so addresses are compared by value, not as text.
        QTest::newRow("[::1] written long") << QByteArray("Host: [0:0:0:0:0:0:0:1]:%PORT%\r\n") << 200;
        // The name was configured in lower case and is sent in mixed case, so names match
        // regardless of case.
        QTest::newRow("configured relay host") << QByteArray("Host: Relay.Example.Test:%PORT%\r\n") << 200;
        QTest::newRow("another site's name") << QByteArray("Host: attacker.example:%PORT%\r\n") << 421;
        // A loopback name that is only the first label of a longer name must not match.
        QTest::newRow("loopback name as a prefix") << QByteArray("Host: localhost.attacker.example:%PORT%\r\n") << 421;
        QTest::newRow("trailing dot") << QByteArray("Host: localhost.:%PORT%\r\n") << 421;
        QTest::newRow("other port") << QByteArray("Host: 127.0.0.1:%OTHER%\r\n") << 421;
        // Even the right address without a port is refused, so the port is part of the match.
        QTest::newRow("no port") << QByteArray("Host: 127.0.0.1\r\n") << 421;
        QTest::newRow("user info") << QByteArray("Host: attacker.example@127.0.0.1:%PORT%\r\n") << 421;
        QTest::newRow("other IPv6 address") << QByteArray("Host: [::2]:%PORT%\r\n") << 421;
        QTest::newRow("127.0.0.2") << QByteArray("Host: 127.0.0.2:%PORT%\r\n") << 421;
        QTest::newRow("empty") << QByteArray("Host: \r\n") << 421;
        // A missing Host is malformed (400), which is different from a Host that is present but
        // not allowed (421).
        QTest::newRow("missing") << QByteArray() << 400;
        // A second Host line makes the head malformed, even though the first one would be
        // accepted.
        QTest::newRow("twice, second foreign") << QByteArray("Host: 127.0.0.1:%PORT%\r\nHost: attacker.example\r\n") << 400;
    }
    void hostHeaderIsChecked() {
        QFETCH(QByteArray, hostLines);
        QFETCH(int, status);
        Front front(smallLimits(), {u"relay.example.test"_s});
        QVERIFY2(front.listening, qPrintable(front.error));
        RawHttpClient client(front.port());
        // The blank "\r\n" at the end finishes the head; a GET carries no body.
        client.send(front.withPort("GET /x HTTP/1.1\r\n" + hostLines + "\r\n"));
        const auto response = client.readResponse();
        QVERIFY(response);
        QCOMPARE(response->status, status);
        QCOMPARE(front.handled.size(), status == 200 ? 1 : 0);
        if (status != 200) {
            // Every refusal carries a JSON body with non-empty "error" and "message" fields, tells
            // the client it will close, and then does close.
            QVERIFY(!response->json().value(u"error"_s).toString().isEmpty());
            QVERIFY(!response->json().value(u"message"_s).toString().isEmpty());
            QCOMPARE(response->header("Connection"), QByteArray("close"));
            QVERIFY(client.waitClosedByServer());
        }
    }

    // Every refusal comes from the head (or the first chunk line) alone: nothing of a body is sent.
    void refusedBeforeTheBody_data() {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        const QByteArray host = "Host: 127.0.0.1:%PORT%\r\n";
        const QByteArray post = "POST /x HTTP/1.1\r\n" + host;
        // 400000000 is above maxBodyBytes (1000), so the head alone settles the answer and no body
        // bytes are sent.
        QTest::newRow("declared length over the limit") << post + "Content-Length: 400000000\r\n\r\n" << 413 << u"payload_too_large"_s;
        // Forty nines overflow any 64-bit integer; the answer must still be 413, not 400 or a
        // wrapped small value.
        QTest::newRow("length of 40 digits") << post + "Content-Length: " + QByteArray(40, '9') + "\r\n\r\n" << 413 << u"payload_too_large"_s;
        // Twenty hex digits also exceed 64 bits; the refusal comes at the chunk-size line.
        QTest::newRow("one chunk over the limit") << post + "Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFF\r\n" << 413 << u"payload_too_large"_s;
        // 0x200 is 512 bytes, which fits in 1000. The second 0x200 would bring the total to 1024,
        // so it is refused at its size line, before its data, and the ";ext=1" extension does not
        // hide the size.
        QTest::newRow("chunks adding up over the limit")
            << post + "Transfer-Encoding: chunked\r\n\r\n200\r\n" + QByteArray(512, 'x') + "\r\n200;ext=1\r\n" << 413 << u"payload_too_large"_s;
        // The 1100-byte value has no line end yet, but it already exceeds the 1024-byte head
        // limit, so the refusal comes before the head is finished.
        QTest::newRow("header section over the limit") << "GET /x HTTP/1.1\r\n" + host + "X-Long: " + QByteArray(1100, 'a') << 431 << u"header_too_large"_s;
        // 200 lines of 8 bytes are 1600 bytes with no blank line, over the 1024-byte limit.
        QTest::newRow("many short header lines") << "GET /x HTTP/1.1\r\n" + host + QByteArray("X-A: b\r\n").repeated(200) << 431 << u"header_too_large"_s;
        // 100 lines of 8 bytes plus the request line and Host come to about 840 bytes, under 1024.
        // This case is refused by a count of fields, not of bytes.
        QTest::newRow("too many header fields") << "GET /x HTTP/1.1\r\n" + host + QByteArray("X-A: b\r\n").repeated(100) + "\r\n" << 431 << u"header_too_large"_s;
        // Trailer fields after the last chunk are refused rather than skipped.
        QTest::newRow("trailers") << post + "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-T: y\r\n\r\n" << 400 << u"bad_request"_s;
        // The Host check comes before the length check, so a foreign host gets 421 even with a
        // length over the limit.
        QTest::newRow("foreign host with a huge length") << QByteArray("POST /x HTTP/1.1\r\nHost: attacker.example:%PORT%\r\nContent-Length: 400000000\r\n\r\n") << 421 << u"host_not_allowed"_s;
        // Two Content-Length lines are refused even when their values agree.
        QTest::newRow("two lengths") << post + "Content-Length: 1\r\nContent-Length: 1\r\n\r\n" << 400 << u"bad_request"_s;
        QTest::newRow("length and chunks") << post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n" << 400 << u"bad_request"_s;
        QTest::newRow("chunked twice") << post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" << 400 << u"bad_request"_s;
        // Any coding other than chunked alone is not supported (501), which is different from a
        // malformed head.
        QTest::newRow("other transfer coding") << post + "Transfer-Encoding: gzip, chunked\r\n\r\n" << 501 << u"unsupported_transfer_encoding"_s;
        QTest::newRow("chunked in HTTP/1.0") << "POST /x HTTP/1.0\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" << 501 << u"unsupported_transfer_encoding"_s;
        QTest::newRow("length not a number") << post + "Content-Length: 12a\r\n\r\n" << 400 << u"bad_request"_s;
        QTest::newRow("negative length") << post + "Content-Length: -1\r\n\r\n" << 400 << u"bad_request"_s;
        QTest::newRow("empty length") << post + "Content-Length:\r\n\r\n" << 400 << u"bad_request"_s;
        QTest::newRow("chunk size not hexadecimal") << post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n" << 400 << u"bad_request"_s;
        QTest::newRow("chunk without its line end") << post + "Transfer-Encoding: chunked\r\n\r\n1\r\nxyz" << 400 << u"bad_request"_s;
        QTest::newRow("folded header line") << post + "X-A: b\r\n c\r\n\r\n" << 400 << u"bad_request"_s;
        QTest::newRow("space before a colon") << post + "Content-Length : 5\r\n\r\n" << 400 << u"bad_request"_s;
        // The literal is split after \x01 so that the following 'c' is not read as part of the hex
        // escape.
        QTest::newRow("control character in a value") << post + "X-A: b\x01" "c\r\n\r\n" << 400 << u"bad_request"_s;
        QTest::newRow("bare line feeds") << QByteArray("GET /x HTTP/1.1\nHost: 127.0.0.1:%PORT%\n\n") << 400 << u"bad_request"_s;
        QTest::newRow("carriage return inside a line") << "GET /x HTTP/1.1\r\n" + host + "X-A: b\rc\r\n\r\n" << 400 << u"bad_request"_s;
        // Only a path is accepted as the target, not an absolute URL.
        QTest::newRow("absolute URL as target") << "GET http://attacker.example/x HTTP/1.1\r\n" + host + "\r\n" << 400 << u"bad_request"_s;
        QTest::newRow("request line with two spaces") << "GET  /x HTTP/1.1\r\n" + host + "\r\n" << 400 << u"bad_request"_s;
        QTest::newRow("HTTP/2.0") << "GET /x HTTP/2.0\r\n" + host + "\r\n" << 505 << u"http_version_not_supported"_s;
    }
    void refusedBeforeTheBody() {
        QFETCH(QByteArray, sent);
        QFETCH(int, status);
        QFETCH(QString, error);
        Front front;
        QVERIFY2(front.listening, qPrintable(front.error));
        RawHttpClient client(front.port());
        client.send(front.withPort(sent));
        const auto response = client.readResponse();
        QVERIFY(response);
        QCOMPARE(response->status, status);
        QCOMPARE(response->json().value(u"error"_s).toString(), error);
        QCOMPARE(response->header("Connection"), QByteArray("close"));
        QVERIFY(client.waitClosedByServer());
        // No refused request reaches the handler.
        QVERIFY(front.handled.isEmpty());
        // After a refusal the connection is gone and none of its bytes stay counted against the
        // buffer budget.
        QTRY_COMPARE(front.stats().open, 0);
        QCOMPARE(front.stats().bufferedBytes, 0);
    }

    // Requests within the limits reach the handler whole, and the next request on the same connection is
    // framed from where the previous one ended.
    void requestsWithinLimitsReachTheHandler_data() {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<QByteArray>("body");
        const QByteArray post = "POST /x HTTP/1.1\r\nHost: 127.0.0.1:%PORT%\r\n";
        // A body of exactly maxBodyBytes (1000) is accepted, so the limit is inclusive.
        const QByteArray atLimit(1000, 'b');
        QTest::newRow("body exactly at the limit") << post + "Content-Length: 1000\r\n\r\n" + atLimit << atLimit;
        // Chunk extensions, with or without spaces around ';', are ignored; the 5- and 6-byte
        // chunks join into "hello world".
        QTest::newRow("chunks with extensions")
            << post + "Transfer-Encoding: chunked\r\n\r\n5;a=b\r\nhello\r\n6 ; c\r\n world\r\n0\r\n\r\n" << QByteArray("hello world");
        // "Chunked" in capitals is accepted, and both chunk sizes and the final "000" may carry
        // leading zeros.
        QTest::newRow("chunk sizes with leading zeros") << post + "Transfer-Encoding: Chunked\r\n\r\n0003\r\nabc\r\n000\r\n\r\n" << QByteArray("abc");
        // Empty lines before a request line are skipped rather than refused.
        QTest::newRow("empty lines before the request line") << "\r\n\r\n" + post + "Content-Length: 2\r\n\r\nhi" << QByteArray("hi");
        QTest::newRow("header section exactly at the limit") << post + "X-Pad: %PAD%\r\n\r\n" << QByteArray();
        QTest::newRow("length with leading zeros") << post + "Content-Length: 0002\r\n\r\nok" << QByteArray("ok");
    }
    void requestsWithinLimitsReachTheHandler() {
        QFETCH(QByteArray, sent);
        QFETCH(QByteArray, body);
        Front front;
        QVERIFY2(front.listening, qPrintable(front.error));
        sent = front.withPort(sent);
        if (sent.contains("%PAD%"))
            sent.replace("%PAD%", QByteArray(1024 - (sent.size() - 5), 'p'));
        RawHttpClient client(front.port());
        client.send(sent);
        const auto response = client.readResponse();
        QVERIFY(response);
        QCOMPARE(response->status, 200);
        QCOMPARE(front.handled.size(), 1);
        QCOMPARE(front.handled.first().body, body);

        // The second request on the same connection only gets 200 if the first body was cut off
        // exactly where it ended; a leftover byte would corrupt this request line.
        client.send(requestHead("GET", front.port()));
        const auto next = client.readResponse();
        QVERIFY(next);
        QVERIFY2(next->status == 200, QByteArray(next->head + next->body).constData());
        // Without a port and with a foreign name, this third request gets 421 and does not raise
        // the handled count above 2.
        client.send("GET /x HTTP/1.1\r\nHost: attacker.example\r\n\r\n");
        // value_or gives a default RawResponse when no answer came, so a missing answer does not
        // dereference an empty optional.
        QCOMPARE(client.readResponse().value_or(lbtest::RawResponse{}).status, 421);
        QCOMPARE(front.handled.size(), 2);
    }

    // After the answer to a request that asks for it, the connection is closed; otherwise it stays open.
    void connectionEndsWhenTheClientAsks_data() {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<bool>("closed");
        const QByteArray host = "Host: 127.0.0.1:%PORT%\r\n";
        // HTTP/1.1 keeps the connection open by default, and HTTP/1.0 closes it by default.
        QTest::newRow("HTTP/1.1") << "GET /x HTTP/1.1\r\n" + host + "\r\n" << false;
        QTest::newRow("HTTP/1.1, close") << "GET /x HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n" << true;
        // "close" counts when it is one of several listed options and regardless of its case.
        QTest::newRow("HTTP/1.1, close among options") << "GET /x HTTP/1.1\r\n" + host + "Connection: TE, Close\r\n\r\n" << true;
        QTest::newRow("HTTP/1.0") << "GET /x HTTP/1.0\r\n" + host + "\r\n" << true;
        QTest::newRow("HTTP/1.0, keep-alive") << "GET /x HTTP/1.0\r\n" + host + "Connection: keep-alive\r\n\r\n" << false;
    }
    void connectionEndsWhenTheClientAsks() {
        QFETCH(QByteArray, sent);
        QFETCH(bool, closed);
        Front front;
        QVERIFY2(front.listening, qPrintable(front.error));
        RawHttpClient client(front.port());
        client.send(front.withPort(sent));
        QCOMPARE(client.readResponse().value_or(lbtest::RawResponse{}).status, 200);
        if (closed) {
            QVERIFY(client.waitClosedByServer());
            QTRY_COMPARE(front.stats().open, 0);
        } else {
            // A connection that stays open must answer a second request.
            client.send(requestHead("GET", front.port()));
            QCOMPARE(client.readResponse().value_or(lbtest::RawResponse{}).status, 200);
        }
    }

    // Requests sent back to back without waiting are answered in order, a refused one after those before it.
    void pipelinedRequestsAreAnsweredInOrder() {
        Front front;
        QVERIFY2(front.listening, qPrintable(front.error));
        RawHttpClient client(front.port());
        // A complete POST whose 2-byte body "ok" follows its head.
        const QByteArray good = requestHead("POST", front.port(), "Content-Length: 2\r\n") + "ok";
        // All three requests go out in one send. The third declares 5000 bytes, over the 1000-byte
        // limit.
        client.send(good + good + requestHead("POST", front.port(), "Content-Length: 5000\r\n"));
        QList<int> statuses;
        // Reads until no further answer comes; after the 413 the service closes, which ends the
        // loop.
        while (const auto response = client.readResponse())
            statuses.append(response->status);
        QCOMPARE(statuses, (QList<int>{200, 200, 413}));
        QCOMPARE(front.handled.size(), 2);
    }

    // Where the bytes of a stream are cut into reads must not change how it is framed.
    void framingDoesNotDependOnReadSizes_data() {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<int>("requests");
        QTest::addColumn<int>("refusal"); // 0: none
        // The framer is used directly here and checks no Host, so any name serves.
        const QByteArray host = "Host: h\r\n";
        // Three requests framed in three ways: by length, by chunks with an extension, and a GET
        // preceded by an empty line.
        const QByteArray three = "POST /a HTTP/1.1\r\n" + host + "Content-Length: 3\r\n\r\nabc" + "POST /b HTTP/1.1\r\n" +
                                 host + "Transfer-Encoding: chunked\r\n\r\n2;x=y\r\nde\r\n0\r\n\r\n" +
                                 "\r\nGET /c HTTP/1.1\r\n" + host + "\r\n";
        QTest::newRow("three requests") << three << 3 << 0;
        // 0x400 is 1024, beyond the body limit the framer is given below.
        QTest::newRow("oversized chunk after a good request")
            << "GET /a HTTP/1.1\r\n" + host + "\r\nPOST /b HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n400\r\n" << 1 << 413;
        // The 300-byte value pushes the second head past the framer's 256-byte head limit.
        QTest::newRow("head over the limit after a good request")
            << "GET /a HTTP/1.1\r\n" + host + "\r\nGET /b HTTP/1.1\r\n" + host + "X: " + QByteArray(300, 'x') << 1 << 431;
    }
    void framingDoesNotDependOnReadSizes() {
        QFETCH(QByteArray, stream);
        QFETCH(int, requests);
        QFETCH(int, refusal);
        // The piece sizes cover single bytes, sizes that do not divide the stream evenly, and the
        // whole stream at once.
        for (qsizetype piece : {qsizetype(1), qsizetype(2), qsizetype(3), qsizetype(7), qsizetype(64), stream.size()}) {
            // A fresh framer for each piece size, so no state carries over from the previous pass.
            lb::HttpRequestFramer framer(256, 512);
            std::optional<lb::HttpRefusal> refused;
            // Feeding stops at the first refusal; nothing after it is passed to the framer.
            for (qsizetype at = 0; at < stream.size() && !refused; at += piece) {
                // The last piece may be short. For example, a 50-byte stream in pieces of 7 ends
                // with one byte at offset 49.
                const QByteArrayView next = QByteArrayView(stream).sliced(at, std::min(piece, stream.size() - at));
                // As the listener does: bytes wholly inside a body are passed by count.
                if (next.size() <= framer.bodyBytesAhead())
                    framer.passBody(next.size());
                else
                    refused = framer.feed(next);
            }
            // The message names the piece size, so a failure shows which cut broke the framing.
            QVERIFY2(framer.requestsCompleted() == requests, qPrintable(u"pieces of %1"_s.arg(piece)));
            QCOMPARE(refused ? refused->status : 0, refusal);
            // Without a refusal, each stream ends exactly at a request boundary, so the framer
            // must be between requests.
            QCOMPARE(framer.phase(), refusal ? lb::HttpRequestFramer::Phase::refused
                                             : lb::HttpRequestFramer::Phase::betweenRequests);
        }
    }

    // A connection is closed when it waits too long: silent from the start, after an answer, or while its
    // head or body trickles in. Bytes that keep coming do not move a head's or body's deadline.
    void deadlines_data() {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<bool>("answeredFirst");
        QTest::addColumn<QByteArray>("trickle"); // sent at every step before the deadline
        QTest::addColumn<qint64>("timeoutMs");
        QTest::addColumn<int>("status"); // 0: closed without an answer
        // A connection that never sends falls under the idle deadline (1000 ms).
        QTest::newRow("silent from the start") << QByteArray() << false << QByteArray() << qint64(1000) << 0;
        // After a full answer the connection is idle again, and the same 1000 ms apply.
        QTest::newRow("idle after an answer") << QByteArray() << true << QByteArray() << qint64(1000) << 0;
        // An unfinished head falls under the head deadline (2000 ms). The trickled "s" must not
        // extend it.
        QTest::newRow("head sent slowly") << QByteArray("GET /x HTTP/1.1\r\nHo") << false << QByteArray("s") << qint64(2000) << 408;
        // Two of ten body bytes, then one more at each step: the body deadline is 3000 ms.
        QTest::newRow("body sent slowly") << QByteArray("POST /x HTTP/1.1\r\nHost: 127.0.0.1:%PORT%\r\nContent-Length: 10\r\n\r\nab")
                                         << false << QByteArray("c") << qint64(3000) << 408;
    }
    void deadlines() {
        QFETCH(QByteArray, sent);
        QFETCH(bool, answeredFirst);
        QFETCH(QByteArray, trickle);
        QFETCH(qint64, timeoutMs);
        QFETCH(int, status);
        Front front;
        QVERIFY2(front.listening, qPrintable(front.error));
        // For the "answered" row, a complete GET replaces the empty sent value.
        sent = answeredFirst ? requestHead("GET", front.port()) : front.withPort(sent);
        RawHttpClient client(front.port());
        // Waits until the service has the connection before the manual clock moves.
        QTRY_COMPARE(front.stats().open, 1);
        client.send(sent);
        if (answeredFirst)
            QCOMPARE(client.readResponse().value_or(lbtest::RawResponse{}).status, 200);
        else
            QTRY_COMPARE(front.stats().bufferedBytes, qint64(sent.size()));

        // Three steps cover three quarters of the deadline. For example, 2000 gives steps of 500,
        // reaching 1500.
        const qint64 step = timeoutMs / 4;
        for (int i = 0; i < 3; ++i) {
            front.clock.advanceMs(step);
            if (!trickle.isEmpty()) {
                const qint64 before = front.stats().bufferedBytes;
                client.send(trickle);
                // Each trickle must actually be held before the check, which shows that arriving
                // bytes do not move the deadline.
                QTRY_COMPARE(front.stats().bufferedBytes, before + trickle.size());
            }
            front.service.closeExpiredConnections();
            QCOMPARE(front.stats().closing, 0);
            QVERIFY(client.isConnected());
        }
        // Stops one millisecond short: for 2000 that is 1500 + 499 = 1999, and nothing closes. The
        // next millisecond reaches 2000 exactly, so a connection expires at its deadline, not
        // after it.
        front.clock.advanceMs(timeoutMs - 3 * step - 1);
        front.service.closeExpiredConnections();
        QCOMPARE(front.stats().closing, 0);
        front.clock.advanceMs(1);
        front.service.closeExpiredConnections();
        if (status == 0) {
            QVERIFY(client.waitClosedByServer());
            // A connection closed for idling gets no answer at all.
            QVERIFY(client.unread().isEmpty());
        } else {
            const auto response = client.readResponse();
            QVERIFY(response);
            QCOMPARE(response->status, status);
            QCOMPARE(response->json().value(u"error"_s).toString(), u"request_timeout"_s);
            QVERIFY(client.waitClosedByServer());
        }
        QTRY_COMPARE(front.stats().open, 0);
        QCOMPARE(front.stats().bufferedBytes, 0);
        // The handler ran only for the request answered before the idle wait.
        QVERIFY(front.handled.size() == (answeredFirst ? 1 : 0));
    }

    // A refused client that goes on sending its body still reads the whole answer (the stand-in stops
    // sending but keeps reading and dropping), and is cut when it does not stop within the linger time.
    void refusedClientStillSendingIsDrainedThenCut() {
        Front front;
        QVERIFY2(front.listening, qPrintable(front.error));
        // A plain socket, because this client must keep sending after the service has stopped
        // sending.
        HalfClosingClient client(front.port());
        const QByteArray head = front.withPort("POST /x HTTP/1.1\r\nHost: 127.0.0.1:%PORT%\r\nContent-Length: 100000000\r\n\r\n");
        // The head declares 100000000 bytes, and 256 KiB of body follow. sendSome may hand over
        // only part of them.
        QVERIFY(client.sendSome(QByteArray(head + QByteArray(256 * 1024, 'x'))));
        // Polls for up to 5 s. The comma operator calls receive and then yields ended.
        QVERIFY(QTest::qWaitFor([&] { return client.receive(), client.ended; }, 5000));
        QVERIFY2(client.received.startsWith("HTTP/1.1 413 "), client.received.constData());
        // The whole 413 answer, down to the end of its JSON body, arrives before the service stops
        // sending.
        QVERIFY(client.received.endsWith("\"payload_too_large\",\"message\":\"The request body is larger than this service accepts\"}"));

        // Keeps sending 8 × 64 KiB after the answer. qWait(0) lets the event loop run so the
        // service can read and drop these bytes.
        for (int i = 0; i < 8; ++i) {
            QVERIFY(client.sendSome(QByteArray(64 * 1024, 'y')));
            QTest::qWait(0);
        }
        QCOMPARE(front.stats().closing, 1);
        // A connection in the closing state is charged nothing, so bytes read there are dropped,
        // not held.
        QCOMPARE(front.stats().bufferedBytes, 0);
        // At 499 ms of the 500 ms linger the connection is still open; at 500 it is cut.
        front.clock.advanceMs(smallLimits().lingerMs - 1);
        front.service.closeExpiredConnections();
        QCOMPARE(front.stats().open, 1);
        front.clock.advanceMs(1);
        front.service.closeExpiredConnections();
        QCOMPARE(front.stats().open, 0);
        // Once cut, the client's sends eventually fail.
        QVERIFY(QTest::qWaitFor([&] { return !client.sendSome(QByteArray(1024, 'z')); }, 5000));
        QVERIFY(front.handled.isEmpty());
    }

    // At a cap, a new connection takes the place of the one that has waited longest, once that one has
    // waited long enough to judge; until then new connections wait for room and none is lost, except that a
    // peer over its own share is refused.
    void connectionCaps_data() {
        QTest::addColumn<int>("maxConnections");
        QTest::addColumn<int>("maxPerPeer");
        QTest::addColumn<qint64>("ageMs"); // how long the held connections have waited
        QTest::addColumn<QString>("outcome");
        // evictableAfterMs is 100 in the test body, so held connections aged 100 count as old
        // enough and those aged 99 do not.
        QTest::newRow("total cap, held ones old enough") << 4 << 100 << qint64(100) << u"takes the place"_s;
        QTest::newRow("peer's cap, held ones old enough") << 100 << 3 << qint64(100) << u"takes the place"_s;
        QTest::newRow("total cap, held ones young") << 4 << 100 << qint64(99) << u"waits for room"_s;
        // Over a peer's own share while the held ones are young, the newcomer is refused; at the
        // total cap it waits instead.
        QTest::newRow("peer's cap, held ones young") << 100 << 3 << qint64(99) << u"refused"_s;
    }
    void connectionCaps() {
        QFETCH(int, maxConnections);
        QFETCH(int, maxPerPeer);
        QFETCH(qint64, ageMs);
        QFETCH(QString, outcome);
        lb::HttpConnectionLimits limits = smallLimits();
        limits.maxConnections = maxConnections;
        limits.maxConnectionsPerPeer = maxPerPeer;
        limits.evictableAfterMs = 100;
        Front front(limits);
        QVERIFY2(front.listening, qPrintable(front.error));
        // Every client comes from the one loopback peer, so the smaller of the two caps is reached
        // first: 4 with the total cap, 3 with the peer's.
        const int cap = std::min(maxConnections, maxPerPeer);
        std::vector<std::unique_ptr<RawHttpClient>> held;
        for (int i = 0; i < cap; ++i) {
            held.push_back(std::make_unique<RawHttpClient>(front.port()));
            // Each connection is accepted before the next one connects, so the held ones open one
            // at a time.
            QTRY_COMPARE(front.stats().open, i + 1);
        }
        // The listener stops accepting only at the total cap. Below it, with the peer's cap of 3,
        // it still accepts.
        QCOMPARE(front.stats().accepting, maxConnections > cap);
        front.clock.advanceMs(ageMs);

        RawHttpClient fresh(front.port());
        fresh.send(requestHead("GET", front.port()));
        front.service.closeExpiredConnections(); // as the periodic check does
        if (outcome == u"takes the place"_s) {
            QCOMPARE(fresh.readResponse().value_or(lbtest::RawResponse{}).status, 200);
            // The first held connection is the one evicted, and the last stays.
            QVERIFY(held.front()->waitClosedByServer());
            QVERIFY(held.back()->isConnected());
            QVERIFY(front.stats().evicted >= 1);
        } else if (outcome == u"waits for room"_s) {
            QVERIFY(!front.stats().accepting);
            // Aborting one held connection makes room, and the waiting newcomer is then accepted
            // and answered without any eviction.
            held.back()->abort();
            QCOMPARE(fresh.readResponse().value_or(lbtest::RawResponse{}).status, 200);
            QCOMPARE(front.stats().evicted, qint64(0));
        } else {
            // At the peer's cap with young held connections, the newcomer is closed and counted as
            // refused.
            QVERIFY(fresh.waitClosedByServer());
            QCOMPARE(front.stats().refused, qint64(1));
            QCOMPARE(front.stats().evicted, qint64(0));
        }
        QVERIFY(front.stats().open <= cap);
        if (outcome != u"takes the place"_s) {
            // All held connections but the last must survive; the last was aborted in the "waits
            // for room" branch.
            for (std::size_t i = 0; i + 1 < held.size(); ++i)
                QVERIFY(held[i]->isConnected());
        }
    }

    // Unfinished requests together may hold only so many bytes; the one that goes over is refused.
    void unfinishedRequestsShareOneBudget() {
        lb::HttpConnectionLimits limits = smallLimits();
        // One budget of 1200 bytes shared by every unfinished request.
        limits.maxBufferedBytes = 1200;
        Front front(limits);
        QVERIFY2(front.listening, qPrintable(front.error));
        // 1000 bytes is within maxBodyBytes, so only the shared budget can refuse.
        const QByteArray head = requestHead("POST", front.port(), "Content-Length: 1000\r\n");
        RawHttpClient first(front.port());
        first.send(head + QByteArray(600, 'a'));
        // With a head of h bytes, the first client holds h + 600. The second would bring the total
        // to 2h + 1200, which is over 1200 for any non-empty head.
        QTRY_COMPARE(front.stats().bufferedBytes, qint64(head.size() + 600));
        RawHttpClient second(front.port());
        second.send(head + QByteArray(600, 'b'));
        const auto refused = second.readResponse();
        QVERIFY(refused);
        QCOMPARE(refused->status, 503);
        QCOMPARE(refused->json().value(u"error"_s).toString(), u"server_busy"_s);
        // The remaining 400 bytes complete the first body, which is still accepted after the
        // second client's refusal.
        first.send(QByteArray(400, 'a'));
        QCOMPARE(first.readResponse().value_or(lbtest::RawResponse{}).status, 200);
        QCOMPARE(front.handled.size(), 1);
        QCOMPARE(front.handled.first().body.size(), 1000);
    }

    // Clients that go away in the middle of a body leave nothing behind.
    void clientsLeavingMidBodyLeaveNothing() {
        Front front;
        QVERIFY2(front.listening, qPrintable(front.error));
        const QByteArray head = requestHead("POST", front.port(), "Content-Length: 1000\r\n");
        {
            std::vector<std::unique_ptr<RawHttpClient>> leaving;
            for (int i = 0; i < 20; ++i) {
                leaving.push_back(std::make_unique<RawHttpClient>(front.port()));
                // Each of the 20 clients holds half of a 1000-byte body, so all are mid-body when
                // they leave.
                leaving.back()->send(head + QByteArray(500, 'x'));
            }
            QTRY_COMPARE(front.stats().bufferedBytes, qint64(20 * (head.size() + 500)));
            // Aborting mid-body must free each connection and the bytes it held.
            for (auto& client : leaving)
                client->abort();
        }
        QTRY_COMPARE(front.stats().open, 0);
        QCOMPARE(front.stats().bufferedBytes, 0);
        QVERIFY(front.handled.isEmpty());
        RawHttpClient after(front.port());
        // A full request afterwards still gets 200, so the aborted clients left nothing charged
        // against the limits.
        after.send(head + QByteArray(1000, 'y'));
        QCOMPARE(after.readResponse().value_or(lbtest::RawResponse{}).status, 200);
    }
};

PELIO_TEST(HttpFrontTest)
#include "tst_HttpFront.moc"
