/*
 * Drives the local backend over real HTTP and checks its answers. Most tests build their own
 * Fixture from settings and a scripted recognizer, sign in for a bearer token, then call the api
 * or auth helpers, or write raw bytes through RawHttpClient when headers must be malformed. The
 * areas covered are realtime session provider choice, token checks and sign-out, request
 * validation, text processing, prompt templates with ETags, Host filtering, size limits and
 * routing. Only the bad-request table shares a server: it is created lazily on the first row and
 * released in cleanupTestCase, and the fixture clock lets expiry be tested without waiting.
 */
#include "LocalBackendFixture.h"
#include "TestRegistry.h"

#include <QJsonArray>
#include <QUrlQuery>

using namespace Qt::StringLiterals;
using lbtest::Fixture;

namespace {

// Compact serialisation keeps request bodies small; the routing test's 4096-byte limit is far
// above anything built here.
QByteArray json(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

// Returns a new factory on every call because the Fixture takes ownership of it, so no two servers
// share one recognizer.
std::unique_ptr<lb::RecognizerFactory> script() {
    return std::make_unique<lbtest::ScriptRecognizerFactory>(QStringList{u"hello"_s});
}

} // namespace

// Each slot with a matching _data slot runs once per row; the others run once.
class BackendApiTest : public QObject {
    Q_OBJECT
    std::unique_ptr<Fixture> m_shared; // one server for the table of bad requests
    // Bearer for m_shared, taken when that fixture is first built and reused by every later
    // bad-request row.
    QString m_sharedToken;

private Q_SLOTS:
    // Stops the shared server after all rows have run; the per-test fixtures are already gone by
    // then.
    void cleanupTestCase() { m_shared.reset(); }

    void realtimeSessionChoosesProvider_data() {
        QTest::addColumn<QStringList>("served");
        QTest::addColumn<QString>("purpose");
        QTest::addColumn<QStringList>("supports");
        // An empty provider makes the row an error case, and pathOrError then holds the expected
        // error code instead of a URL path.
        QTest::addColumn<QString>("provider"); // empty: expect an error
        QTest::addColumn<QString>("pathOrError");
        const QStringList both{u"doubao-binary-v1"_s, u"qwen-realtime-v1"_s};
        // When the client supports both protocols, the first entry in served decides: swapping the
        // order in the next row swaps the answer.
        QTest::newRow("manager, qwen first") << QStringList{u"qwen"_s, u"doubao"_s} << u"classic_asr"_s << both << u"qwen"_s << u"/ws/asr/qwen"_s;
        QTest::newRow("manager, doubao first") << QStringList{u"doubao"_s, u"qwen"_s} << u"classic_asr"_s << both << u"doubao"_s << u"/ws/asr/doubao"_s;
        // A client that supports one protocol gets that provider whatever order the served list
        // has.
        QTest::newRow("doubao client, both served") << QStringList{u"qwen"_s, u"doubao"_s} << u"classic_asr"_s << QStringList{u"doubao-binary-v1"_s} << u"doubao"_s << u"/ws/asr/doubao"_s;
        QTest::newRow("qwen client, only doubao served") << QStringList{u"doubao"_s} << u"classic_asr"_s << QStringList{u"qwen-realtime-v1"_s} << QString() << u"unsupported_client_protocols"_s;
        QTest::newRow("unknown protocol") << QStringList{u"qwen"_s} << u"classic_asr"_s << QStringList{u"future-v9"_s} << QString() << u"unsupported_client_protocols"_s;
        QTest::newRow("empty supports") << QStringList{u"qwen"_s} << u"classic_asr"_s << QStringList{} << QString() << u"unsupported_client_protocols"_s;
        // Flow mode needs the omni protocol, and the expected provider is not the one listed in
        // served, so served does not narrow this purpose.
        QTest::newRow("flow mode") << QStringList{u"doubao"_s} << u"flow_mode"_s << QStringList{u"qwen-omni-realtime-v1"_s} << u"qwen"_s << u"/ws/omni"_s;
        QTest::newRow("flow mode without omni") << QStringList{u"qwen"_s} << u"flow_mode"_s << QStringList{u"qwen-realtime-v1"_s} << QString() << u"unsupported_client_protocols"_s;
        QTest::newRow("unknown purpose") << QStringList{u"qwen"_s} << u"karaoke"_s << both << QString() << u"invalid_purpose"_s;
    }
    void realtimeSessionChoosesProvider() {
        QFETCH(QStringList, served);
        QFETCH(QString, purpose);
        QFETCH(QStringList, supports);
        QFETCH(QString, provider);
        QFETCH(QString, pathOrError);
        lb::LocalBackendSettings settings;
        settings.asrProviders = served;
        // A fresh server per row, so that asrProviders from one row cannot leak into the next.
        Fixture f(settings, script());
        QVERIFY2(f.started, qPrintable(f.startError));
        const QString token = f.signIn(u"user@example.com"_s).value(u"access_token"_s).toString();
        QVERIFY(!token.isEmpty());
        const auto reply = f.api("POST", u"/api/realtime/session"_s,
                                 json({{u"purpose"_s, purpose}, {u"supports"_s, QJsonArray::fromStringList(supports)}}), token);
        // Error rows stop here after checking the 400 and its error code; nothing about the URL is
        // checked for them.
        if (provider.isEmpty()) {
            QCOMPARE(reply.status, 400);
            QCOMPARE(reply.json().value(u"error"_s).toString(), pathOrError);
            return;
        }
        QCOMPARE(reply.status, 200);
        const QJsonObject body = reply.json();
        QCOMPARE(body.value(u"provider"_s).toString(), provider);
        const QUrl url(body.value(u"url"_s).toString());
        QCOMPARE(url.scheme(), u"wss"_s);
        QCOMPARE(url.host(), u"127.0.0.1"_s);
        // The relay URL must point at the backend's own relay listener, which has a port separate
        // from the API port.
        QCOMPARE(url.port(), int(f.backend->relayPort()));
        QCOMPARE(url.path(), pathOrError);
        const QUrlQuery query(url);
        QVERIFY(!query.queryItemValue(u"token"_s).isEmpty());
        QVERIFY(!query.queryItemValue(u"t"_s).isEmpty());
        QVERIFY(body.value(u"expiresAt"_s).isDouble());
        // Expiry is exact: the fixture clock does not move during the call, so a session issued at
        // time T must expire at T + 300 seconds.
        QCOMPARE(qint64(body.value(u"expiresAt"_s).toDouble()), f.clock.nowSeconds() + 300);
        QVERIFY(body.value(u"model"_s).isString());
    }

    void eachSessionHasItsOwnToken() {
        Fixture f({}, script());
        const QString token = f.signIn(u"a@example.com"_s).value(u"access_token"_s).toString();
        const QByteArray body = json({{u"purpose"_s, u"classic_asr"_s}, {u"supports"_s, QJsonArray{u"qwen-realtime-v1"_s}}});
        // Both calls use the same bearer and body, so any difference between the two URLs can only
        // come from per-session values.
        const QString first = f.api("POST", u"/api/realtime/session"_s, body, token).json().value(u"url"_s).toString();
        const QString second = f.api("POST", u"/api/realtime/session"_s, body, token).json().value(u"url"_s).toString();
        QVERIFY(!first.isEmpty());
        QVERIFY(first != second);
        // Scans every log line for the first session's relay token, which is read from the token
        // query item of its URL.
        for (const QString& line : std::as_const(f.log))
            QVERIFY2(!line.contains(QUrlQuery(QUrl(first)).queryItemValue(u"token"_s)), "a relay token was logged");
    }

    void bearerIsChecked() {
        Fixture f({}, script());
        const QJsonObject session = f.signIn(u"b@example.com"_s);
        const QString token = session.value(u"access_token"_s).toString();
        const QByteArray body = json({{u"task"_s, u"polish"_s}, {u"text"_s, u"hi"_s}, {u"outputLanguage"_s, u"auto"_s}});
        // No Authorization header gives the distinct missing_token code, not the invalid_token
        // code used after expiry.
        QCOMPARE(f.api("POST", u"/api/text/process"_s, body).json().value(u"error"_s).toString(), u"missing_token"_s);
        QCOMPARE(f.api("POST", u"/api/text/process"_s, body, u"not-a-jwt"_s).status, 401);
        // A token signed with another key is refused even when it parses.
        QString forged = token;
        // Rewrites the second-to-last character, which is always different afterwards: an A
        // becomes B and anything else becomes A. The token keeps its shape but no longer matches
        // its signature.
        forged[forged.size() - 2] = forged.at(forged.size() - 2) == u'A' ? u'B' : u'A';
        QCOMPARE(f.api("POST", u"/api/text/process"_s, body, forged).status, 401);
        QCOMPARE(f.api("POST", u"/api/text/process"_s, body, token).status, 200);
        // One hour on the fixture clock is enough to expire the token, so the same request that
        // just returned 200 now fails.
        f.clock.advanceSeconds(3600);
        QCOMPARE(f.api("POST", u"/api/text/process"_s, body, token).json().value(u"error"_s).toString(), u"invalid_token"_s);
    }

    void signOutRevokesAccessTokens() {
        Fixture f({}, script());
        const QString token = f.signIn(u"c@example.com"_s).value(u"access_token"_s).toString();
        // A global logout answers 204 with no body, and the token is refused at once even though
        // its expiry has not come.
        QCOMPARE(f.auth("POST", u"/auth/v1/logout?scope=global"_s, {}, token).status, 204);
        const QByteArray body = json({{u"task"_s, u"polish"_s}, {u"text"_s, u"hi"_s}});
        QCOMPARE(f.api("POST", u"/api/text/process"_s, body, token).status, 401);
    }

    void badRequests_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error");
        // Every row expects status 400, and the error code tells apart malformed JSON, wrong field
        // types and out-of-range values.
        QTest::newRow("session: not JSON") << u"/api/realtime/session"_s << QByteArray("{purpose") << u"invalid_json"_s;
        QTest::newRow("session: array") << u"/api/realtime/session"_s << QByteArray("[]") << u"invalid_json"_s;
        QTest::newRow("session: supports not a list") << u"/api/realtime/session"_s << QByteArray(R"({"purpose":"classic_asr","supports":"qwen-realtime-v1"})") << u"invalid_request"_s;
        QTest::newRow("session: number in supports") << u"/api/realtime/session"_s << QByteArray(R"({"purpose":"classic_asr","supports":[1]})") << u"invalid_request"_s;
        QTest::newRow("session: purpose missing") << u"/api/realtime/session"_s << QByteArray(R"({"supports":[]})") << u"invalid_request"_s;
        // Bytes that are not valid UTF-8 count as invalid_json, the same as broken syntax.
        QTest::newRow("text: not JSON") << u"/api/text/process"_s << QByteArray("\xff\xfe") << u"invalid_json"_s;
        QTest::newRow("text: unknown task") << u"/api/text/process"_s << QByteArray(R"({"task":"sing"})") << u"invalid_task"_s;
        QTest::newRow("text: polish without text") << u"/api/text/process"_s << QByteArray(R"({"task":"polish"})") << u"invalid_request"_s;
        QTest::newRow("text: text is a number") << u"/api/text/process"_s << QByteArray(R"({"task":"polish","text":5})") << u"invalid_request"_s;
        QTest::newRow("text: bad language") << u"/api/text/process"_s << QByteArray(R"({"task":"polish","text":"a","outputLanguage":"klingon"})") << u"invalid_output_language"_s;
        QTest::newRow("text: context not an object") << u"/api/text/process"_s << QByteArray(R"({"task":"polish","text":"a","context":"x"})") << u"invalid_request"_s;
        QTest::newRow("text: command without selection") << u"/api/text/process"_s << QByteArray(R"({"task":"command","command":"uppercase"})") << u"invalid_request"_s;
        // 2001 characters is one past the selection length that textProcessAnswers shows is still
        // accepted at 2000.
        const QString selection2001(2001, u'x');
        const QString command501(501, u'y');
        // The empty context object is valid here, so the length check alone decides this row.
        QTest::newRow("selection too long") << u"/api/text/process"_s
            << json({{u"task"_s, u"command"_s}, {u"selectedText"_s, selection2001}, {u"command"_s, u"uppercase"_s}, {u"context"_s, QJsonObject{}}})
            << u"selected_text_too_long"_s;
        QTest::newRow("command too long") << u"/api/text/process"_s
            << json({{u"task"_s, u"command"_s}, {u"selectedText"_s, u"abc"_s}, {u"command"_s, command501}}) << u"command_too_long"_s;
    }
    void badRequests() {
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        // The shared fixture is built on the first row only; building one per row would start a
        // server each time.
        if (!m_shared) {
            m_shared = std::make_unique<Fixture>(lb::LocalBackendSettings{}, script());
            m_sharedToken = m_shared->signIn(u"bad@example.com"_s).value(u"access_token"_s).toString();
        }
        // Rows run in order against one server, so every row must leave it in a state the next row
        // can use.
        const auto reply = m_shared->api("POST", path, body, m_sharedToken);
        QCOMPARE(reply.status, 400);
        QCOMPARE(reply.json().value(u"error"_s).toString(), error);
    }

    void textProcessAnswers() {
        Fixture f({}, script());
        const QString token = f.signIn(u"t@example.com"_s).value(u"access_token"_s).toString();
        const QJsonObject polished = f.api("POST", u"/api/text/process"_s,
                                           json({{u"task"_s, u"polish"_s}, {u"text"_s, u"um hello hello world"_s},
                                                 {u"outputLanguage"_s, u"english"_s},
                                                 {u"context"_s, QJsonObject{{u"appName"_s, u"Editor"_s}}}}),
                                           token)
                                         .json();
        // The expected text drops the filler word and the repeated word, capitalises, and adds a
        // full stop.
        QCOMPARE(polished.value(u"text"_s).toString(), u"Hello world."_s);
        QCOMPARE(polished.value(u"action"_s).toString(), u"edit"_s);
        QVERIFY(polished.value(u"suggestions"_s).isArray());

        // Exactly 2000 characters is accepted, which pins the selection limit between this and the
        // 2001 in badRequests.
        const QString selection2000(2000, u'x');
        const QJsonObject edited = f.api("POST", u"/api/text/process"_s,
                                         json({{u"task"_s, u"command"_s}, {u"selectedText"_s, selection2000},
                                               {u"command"_s, u"Uppercase."_s}, {u"context"_s, QJsonObject{}}}),
                                         token)
                                       .json();
        QCOMPARE(edited.value(u"action"_s).toString(), u"edit"_s);
        // The whole 2000-character selection comes back uppercased, so nothing was cut short at
        // the limit.
        QCOMPARE(edited.value(u"text"_s).toString(), selection2000.toUpper());

        const QJsonObject refused = f.api("POST", u"/api/text/process"_s,
                                          json({{u"task"_s, u"command"_s}, {u"selectedText"_s, u"Hello"_s},
                                                {u"command"_s, u"translate to German"_s}}),
                                          token)
                                        .json();
        // A command the processor will not carry out is still a 200 answer, with action no_action,
        // a message and suggestions in place of text.
        QCOMPARE(refused.value(u"action"_s).toString(), u"no_action"_s);
        QVERIFY(!refused.value(u"message"_s).toString().isEmpty());
        QVERIFY(!refused.value(u"suggestions"_s).toArray().isEmpty());
    }

    void promptTemplateWithValidator() {
        Fixture f({}, script());
        // Served without sign-in.
        const auto first = f.api("GET", u"/api/prompt/template?task=polish"_s);
        QCOMPARE(first.status, 200);
        const QJsonObject body = first.json();
        const QString tmpl = body.value(u"template"_s).toString();
        // The template must keep all three placeholders so that callers can fill them in.
        QVERIFY(tmpl.contains(u"{profile}"_s) && tmpl.contains(u"{context}"_s) && tmpl.contains(u"{app_prompt}"_s));
        QVERIFY(body.value(u"version"_s).isString());
        // The ETag header and the etag field in the body must carry the same value.
        QCOMPARE(QString::fromLatin1(first.header("ETag")), body.value(u"etag"_s).toString());

        // Sending the ETag back in If-None-Match gives 304 with an empty body; a tag that does not
        // match gives the full 200 answer.
        const auto unchanged = f.api("GET", u"/api/prompt/template?task=polish"_s, {}, {}, {{"If-None-Match", first.header("ETag")}});
        QCOMPARE(unchanged.status, 304);
        QVERIFY(unchanged.body.isEmpty());
        QCOMPARE(f.api("GET", u"/api/prompt/template?task=polish"_s, {}, {}, {{"If-None-Match", "\"other\""}}).status, 200);
        // An unknown task and a missing task both give 404 rather than 400.
        QCOMPARE(f.api("GET", u"/api/prompt/template?task=translate"_s).status, 404);
        QCOMPARE(f.api("GET", u"/api/prompt/template"_s).status, 404);
    }

    void promptTemplateFromFile() {
        // The temporary directory is declared before the fixture, so the server is destroyed first
        // and the directory is removed last.
        QTemporaryDir dir;
        QFile file(dir.filePath(u"t.txt"_s));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("Custom {profile} {context} {app_prompt}");
        file.close();
        lb::LocalBackendSettings settings;
        settings.promptTemplatePath = file.fileName();
        Fixture f(settings, script());
        // The file's content is returned as is, in place of the built-in template.
        QCOMPARE(f.api("GET", u"/api/prompt/template?task=polish"_s).json().value(u"template"_s).toString(),
                 u"Custom {profile} {context} {app_prompt}"_s);
    }

    // Only the loopback names (and the relay host the owner chose) reach either HTTP service, so that a web
    // page whose own name points at 127.0.0.1 cannot talk to it.
    void servicesAnswerOnlyTheirOwnNames_data() {
        QTest::addColumn<bool>("auth");
        QTest::addColumn<QByteArray>("host"); // %PORT%: the service's port, %OTHER%: the other service's
        QTest::addColumn<int>("status");
        for (const bool auth : {false, true}) {
            // The auth request sends an apikey but no bearer, so the auth service's own answer is
            // 401, not 200.
            const int handled = auth ? 401 : 200; // the handler's own answer to the request below
            const char* service = auth ? "auth: " : "api: ";
            QTest::addRow("%s127.0.0.1", service) << auth << QByteArray("127.0.0.1:%PORT%") << handled;
            QTest::addRow("%slocalhost", service) << auth << QByteArray("localhost:%PORT%") << handled;
            QTest::addRow("%s[::1]", service) << auth << QByteArray("[::1]:%PORT%") << handled;
            QTest::addRow("%srelay host", service) << auth << QByteArray("pelio.test:%PORT%") << handled;
            QTest::addRow("%srebound name", service) << auth << QByteArray("attacker.example:%PORT%") << 421;
            // A loopback name with the wrong port is refused too, so each service accepts only its
            // own port in Host.
            QTest::addRow("%sthe other service's port", service) << auth << QByteArray("127.0.0.1:%OTHER%") << 421;
        }
    }
    void servicesAnswerOnlyTheirOwnNames() {
        QFETCH(bool, auth);
        QFETCH(QByteArray, host);
        QFETCH(int, status);
        lb::LocalBackendSettings settings;
        settings.relayHost = u"pelio.test"_s;
        Fixture f(settings, script());
        QVERIFY2(f.started, qPrintable(f.startError));
        const quint16 port = auth ? f.backend->authPort() : f.backend->apiPort();
        const quint16 other = auth ? f.backend->apiPort() : f.backend->authPort();
        host.replace("%PORT%", QByteArray::number(port)).replace("%OTHER%", QByteArray::number(other));
        const QByteArray request = auth ? "GET /auth/v1/user HTTP/1.1\r\napikey: pelio-local-anon-key\r\n"
                                        : "GET /api/prompt/template?task=polish HTTP/1.1\r\n";
        lbtest::RawHttpClient client(port);
        // The Host line is added last and followed by the blank line that ends the headers.
        QVERIFY(client.send(request + "Host: " + host + "\r\n\r\n"));
        const auto response = client.readResponse();
        QVERIFY(response);
        QCOMPARE(response->status, status);
        if (status == 421)
            QCOMPARE(response->json().value(u"error"_s).toString(), u"host_not_allowed"_s);
    }

    // A body over the limit is refused from its declared length: the answer comes before any of it is sent.
    void oversizedBodyIsRefusedBeforeItIsSent() {
        Fixture f({}, script());
        QVERIFY2(f.started, qPrintable(f.startError));
        // Runs the same check against both services, each on its own connection.
        for (const quint16 port : {f.backend->apiPort(), f.backend->authPort()}) {
            lbtest::RawHttpClient client(port);
            // About 400 MB is declared and no body bytes follow, so a 413 can only come from the
            // declared length.
            QVERIFY(client.send(lbtest::requestHead("POST", port, "Content-Length: 400000000\r\n")));
            const auto response = client.readResponse();
            QVERIFY(response);
            QCOMPARE(response->status, 413);
            QCOMPARE(response->json().value(u"error"_s).toString(), u"payload_too_large"_s);
        }
    }

    // A long header line is refused once it passes the limit, however much more the client would send.
    void longHeaderLines_data() {
        QTest::addColumn<qint64>("lineBytes");
        QTest::addColumn<int>("status");
        // 8000 bytes is accepted and 9000 is refused, so the header-line limit falls between them.
        QTest::newRow("8000 bytes") << qint64(8000) << 200;
        QTest::newRow("9000 bytes") << qint64(9000) << 431;
        QTest::newRow("64 MB") << qint64(64) * 1024 * 1024 << 431;
    }
    void longHeaderLines() {
        QFETCH(qint64, lineBytes);
        QFETCH(int, status);
        Fixture f({}, script());
        QVERIFY2(f.started, qPrintable(f.startError));
        const quint16 port = f.backend->apiPort();
        lbtest::RawHttpClient client(port);
        QVERIFY(client.send("GET /api/prompt/template?task=polish HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                            "\r\nX-Long: "));
        qint64 sent = 0;
        const QByteArray piece(64 * 1024, 'a');
        // Sending stops as soon as the server has answered or the connection refuses more data.
        // Without this, the 64 MB row would try to push the whole line into a connection that is
        // already closed.
        while (sent < lineBytes && client.bytesReceived() == 0) {
            // Trims the last chunk to the bytes left: for 9000, a single send of 9000 bytes; for
            // 64 MB, 1024 full 64 KiB pieces.
            const QByteArray next = piece.left(lineBytes - sent);
            if (!client.send(next))
                break;
            sent += next.size();
        }
        // The headers are ended only when the whole line went out; otherwise the server has
        // already answered.
        if (sent == lineBytes)
            client.send("\r\n\r\n");
        const auto response = client.readResponse();
        QVERIFY(response);
        QCOMPARE(response->status, status);
        // The refusal must arrive before the client has sent more than 1 MiB, however long the
        // planned line was.
        if (status == 431)
            QVERIFY2(sent <= 1024 * 1024, qPrintable(QString::number(sent)));
    }

    void routing() {
        lb::LocalBackendSettings settings;
        // The body limit is lowered so that a 5000-byte body is enough to go over it.
        settings.http.maxBodyBytes = 4096;
        Fixture f(settings, script());
        const auto unknown = f.api("GET", u"/api/nothing"_s);
        QCOMPARE(unknown.status, 404);
        QCOMPARE(unknown.json().value(u"error"_s).toString(), u"not_found"_s);
        // A known path with the wrong method gives 405, not 404.
        const auto wrongMethod = f.api("GET", u"/api/text/process"_s);
        QCOMPARE(wrongMethod.status, 405);
        QCOMPARE(wrongMethod.json().value(u"error"_s).toString(), u"method_not_allowed"_s);
        // No bearer is sent, yet the answer is 413, not missing_token: the body size is checked
        // before the token.
        const auto oversized = f.api("POST", u"/api/text/process"_s, QByteArray(5000, 'x'));
        QCOMPARE(oversized.status, 413);
        QCOMPARE(oversized.json().value(u"error"_s).toString(), u"payload_too_large"_s);
    }
};

PELIO_TEST(BackendApiTest)
#include "tst_BackendApi.moc"
