/*
 * Tests LLMService against a loopback HTTP backend: the JSON bodies that polish and runCommand
 * post to /api/text/process, how readLLMResponse checks and reads the reply, and how error
 * answers, a missing token and cancellation reach the caller. Each test builds a Backend and
 * queues scripted responses on its server. It then runs a service task with runToEnd or startTask
 * and checks the outcome and the requests the server recorded. polish returns only the text and
 * runCommand a CommandResult, but both pass the same response check.
 */
#include "FakeAccessTokenSource.h"
#include "LoopbackBackend.h"
#include "TaskOutcome.h"
#include "TestRegistry.h"

#include "backend/APIClient.h"
#include "backend/LLMResponse.h"
#include "backend/LLMService.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace pelio;
using namespace pelio::test;
using namespace Qt::StringLiterals;

namespace {

// QJsonDocument::fromJson returns a null document for a body that is not JSON, and object() then
// gives an empty object. A malformed body therefore fails the comparison instead of crashing.
QJsonObject bodyOf(const RecordedRequest& request) { return QJsonDocument::fromJson(request.body).object(); }

// A service talking to its own loopback backend.
struct Backend {
    LoopbackHttpServer server;
    // Tests clear its current token to act as a signed-out user.
    FakeAccessTokenSource tokens;
    // Members are built in declaration order. The server and tokens therefore exist before the
    // client takes their address and the configuration built from the server, and the client
    // exists before the service that is given it.
    APIClient api{&tokens, loopbackBackendConfiguration(server)};
    LLMService service{api};
};

// One plain key and one "field:" key. The request body carries both back in a nested context
// object, with the keys unchanged.
const WritingContext mailContext{{u"appName"_s, u"Mail"_s}, {u"field:Subject"_s, u"Lunch"_s}};

} // namespace

// Lets CommandResult be a QTest data column, which reads_data needs for its expected value.
Q_DECLARE_METATYPE(pelio::CommandResult)

// The two request bodies as they reach the backend.
class LLMServiceRequestTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The outputLanguage sent is the enum's raw string. OutputLanguage::automatic goes out as
    // "auto", not "automatic".
    void polishSendsTheDictationBody_data() {
        QTest::addColumn<OutputLanguage>("language");
        QTest::addColumn<QString>("raw");
        QTest::newRow("automatic") << OutputLanguage::automatic << u"auto"_s;
        QTest::newRow("cantonese") << OutputLanguage::cantonese << u"cantonese"_s;
    }
    // Checks the method, the path, the JSON content type and the exact body: task "polish", the
    // raw dictation text, the raw language and the whole context.
    void polishSendsTheDictationBody() {
        QFETCH(OutputLanguage, language);
        QFETCH(QString, raw);
        Backend backend;
        backend.server.enqueue(ScriptedResponse::json(200, R"({"text":"Hello there.","action":"edit"})"));

        // The reply must carry a valid action, but polish hands back only its text.
        const auto outcome = runToEnd(backend.service.polish(u"hello there"_s, language, mailContext));
        QVERIFY(outcome.succeeded());
        QCOMPARE(*outcome.value, u"Hello there."_s);

        const RecordedRequest& request = backend.server.requests().first();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path, u"/api/text/process"_s);
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(bodyOf(request), (QJsonObject{{u"task"_s, u"polish"_s},
                                               {u"text"_s, u"hello there"_s},
                                               {u"outputLanguage"_s, raw},
                                               {u"context"_s, QJsonObject{{u"appName"_s, u"Mail"_s},
                                                                          {u"field:Subject"_s, u"Lunch"_s}}}}));
    }

    // A command body carries task "command", the selected text and the spoken command. An empty
    // context is still sent, as an empty object rather than being left out.
    void runCommandSendsTheCommandBody() {
        Backend backend;
        backend.server.enqueue(ScriptedResponse::json(200, R"({"text":"Short.","action":"edit"})"));

        const auto outcome = runToEnd(backend.service.runCommand(u"A long text."_s, u"make it shorter"_s, {}));
        QVERIFY(outcome.succeeded());
        QCOMPARE(outcome.value->action, CommandResult::Action::edit);
        QCOMPARE(outcome.value->text, u"Short."_s);
        QCOMPARE(bodyOf(backend.server.requests().first()),
                 (QJsonObject{{u"task"_s, u"command"_s},
                              {u"selectedText"_s, u"A long text."_s},
                              {u"command"_s, u"make it shorter"_s},
                              {u"context"_s, QJsonObject()}}));
    }
};

// Reading the response object, in its order of checks.
class LLMResponseReadingTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Rows follow the order of the checks. text must be a string before action is examined, so an
    // empty object reports the missing text. action is matched by case, so "Edit" fails. message
    // and suggestions never fail a read. An empty or non-string message becomes nullopt. A
    // suggestions value that is not an array, or one holding a single non-string, gives an empty
    // list, while empty strings are simply dropped.
    void reads_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error");
        QTest::addColumn<CommandResult>("expected");

        const QString missingText = u"Unexpected response format: missing 'text'"_s;
        const QString badAction = u"Unexpected response format: missing or invalid 'action'"_s;

        QTest::newRow("empty object") << QByteArray("{}") << missingText << CommandResult();
        QTest::newRow("edit without text") << QByteArray(R"({"action":"edit"})") << missingText << CommandResult();
        QTest::newRow("text not a string")
            << QByteArray(R"({"text":5,"action":"edit"})") << missingText << CommandResult();
        QTest::newRow("text without action") << QByteArray(R"({"text":"Hi"})") << badAction << CommandResult();
        QTest::newRow("action in another case")
            << QByteArray(R"({"text":"Hi","action":"Edit"})") << badAction << CommandResult();
        QTest::newRow("action not a string")
            << QByteArray(R"({"text":"Hi","action":true})") << badAction << CommandResult();
        QTest::newRow("no_action with empty text, message and suggestion")
            << QByteArray(R"({"text":"","action":"no_action","message":"","suggestions":["","Try again"]})")
            << QString() << CommandResult{CommandResult::Action::noAction, u""_s, std::nullopt, {u"Try again"_s}};
        QTest::newRow("message and suggestions kept in order")
            << QByteArray(R"({"text":"X","action":"edit","message":"Done","suggestions":["b","a"]})") << QString()
            << CommandResult{CommandResult::Action::edit, u"X"_s, u"Done"_s, {u"b"_s, u"a"_s}};
        QTest::newRow("suggestions a string")
            << QByteArray(R"({"text":"X","action":"no_action","suggestions":"Try again"})") << QString()
            << CommandResult{CommandResult::Action::noAction, u"X"_s, std::nullopt, {}};
        QTest::newRow("suggestions holding a number")
            << QByteArray(R"({"text":"X","action":"no_action","suggestions":["ok",3]})") << QString()
            << CommandResult{CommandResult::Action::noAction, u"X"_s, std::nullopt, {}};
        QTest::newRow("message not a string")
            << QByteArray(R"({"text":"X","action":"edit","message":{"a":1}})") << QString()
            << CommandResult{CommandResult::Action::edit, u"X"_s, std::nullopt, {}};
    }
    // A null error column means the read must succeed and equal the expected result. Otherwise it
    // must throw a PelioError equal to llmFailed with that text, and returning normally fails the
    // test.
    void reads() {
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        QFETCH(CommandResult, expected);
        const QJsonObject object = QJsonDocument::fromJson(body).object();
        if (error.isNull()) {
            QCOMPARE(readLLMResponse(object), expected);
            return;
        }
        try {
            readLLMResponse(object);
            QFAIL("the response was accepted");
        } catch (const PelioError& failure) {
            QCOMPARE(failure, PelioError::llmFailed(error));
        }
    }

    // Through the service: polish checks the action too, though it returns only the text.
    void polishRejectsAMissingAction() {
        Backend backend;
        backend.server.enqueue(ScriptedResponse::json(200, R"({"text":"Hello"})"));
        const auto outcome = runToEnd(backend.service.polish(u"hello"_s, OutputLanguage::english, {}));
        QVERIFY(outcome.error);
        QCOMPARE(*outcome.error, PelioError::llmFailed(u"Unexpected response format: missing or invalid 'action'"_s));
    }
};

// The backend's too-long codes: mapped for a command, passed through for a dictation.
class LLMServiceErrorTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // For runCommand, the two too-long codes become inputTooLong with a message meant for the
    // user. In every other case the error is apiError with the raw code as its message: from
    // polish, for any other code, or for the same code in another case.
    void tooLongCodes_data() {
        QTest::addColumn<QByteArray>("errorCode");
        QTest::addColumn<bool>("command");
        QTest::addColumn<PelioError::Case>("kind");
        QTest::addColumn<QString>("message");

        QTest::newRow("selection, command")
            << QByteArray("selected_text_too_long") << true << PelioError::Case::inputTooLong
            << u"Selection is too long — try a shorter passage."_s;
        QTest::newRow("voice command, command")
            << QByteArray("command_too_long") << true << PelioError::Case::inputTooLong
            << u"Voice command is too long — please simplify and retry."_s;
        QTest::newRow("selection, dictation") << QByteArray("selected_text_too_long") << false
                                              << PelioError::Case::apiError << u"selected_text_too_long"_s;
        QTest::newRow("voice command, dictation") << QByteArray("command_too_long") << false
                                                  << PelioError::Case::apiError << u"command_too_long"_s;
        QTest::newRow("another code, command")
            << QByteArray("rate_limited") << true << PelioError::Case::apiError << u"rate_limited"_s;
        QTest::newRow("code in another case, command") << QByteArray("Command_Too_Long") << true
                                                       << PelioError::Case::apiError << u"Command_Too_Long"_s;
    }
    void tooLongCodes() {
        QFETCH(QByteArray, errorCode);
        QFETCH(bool, command);
        QFETCH(PelioError::Case, kind);
        QFETCH(QString, message);

        Backend backend;
        // Builds the 400 body by splicing the code between two raw-string halves, so
        // "rate_limited" gives {"error":"rate_limited"}.
        backend.server.enqueue(ScriptedResponse::json(400, R"({"error":")" + errorCode + R"("})"));
        std::optional<PelioError> error;
        // Both paths are run to the end, and only the error of the outcome is kept for the checks
        // below.
        if (command)
            error = runToEnd(backend.service.runCommand(u"selection"_s, u"shorter"_s, {})).error;
        else
            error = runToEnd(backend.service.polish(u"text"_s, OutputLanguage::automatic, {})).error;
        QVERIFY(error);
        QCOMPARE(error->kind(), kind);
        QCOMPARE(error->message(), std::optional<QString>(message));
    }

    // With no token, the request fails before any traffic. configMissing("Not authenticated")
    // reaches the command caller without being remapped, and the server counts zero requests.
    void signedOutCommandFailsUnchanged() {
        Backend backend;
        backend.tokens.current.reset();
        const auto outcome = runToEnd(backend.service.runCommand(u"s"_s, u"c"_s, {}));
        QVERIFY(outcome.error);
        QCOMPARE(*outcome.error, PelioError::configMissing(u"Not authenticated"_s));
        QCOMPARE(backend.server.requestCount(), 0);
    }

    // The server never answers. Cancelling after the request has arrived ends the task as
    // cancelled, not as an error outcome.
    void cancelledCommandIsACancellation() {
        Backend backend;
        backend.server.enqueue(ScriptedResponse::noAnswer());
        core::CancellationSource cancel;
        auto outcome = startTask(backend.service.runCommand(u"s"_s, u"c"_s, {}, cancel.token()));
        QVERIFY(backend.server.waitForRequests(1));
        cancel.cancel();
        QVERIFY(spinUntil([&] { return outcome->done; }));
        QVERIFY(outcome->cancelled);
    }
};

PELIO_TEST(LLMServiceRequestTests)
PELIO_TEST(LLMResponseReadingTests)
PELIO_TEST(LLMServiceErrorTests)

#include "tst_LLMService.moc"
