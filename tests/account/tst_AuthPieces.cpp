/*
 * Unit tests for the sign-in pieces: parsing a callback link into one of five outcomes (code,
 * tokens, error, foreign, nothing), building a session from a token response at a fixed current
 * time, making proof-key verifiers and challenges, and storing secrets as files. Each test class
 * is handed to PELIO_TEST after its definition. The data-driven slots take their rows from the
 * matching "_data" slot, and QFETCH reads them by column name. The file store tests go through
 * runSync, which unwraps a coroutine task that has already finished, so no event loop is needed.
 */
#include "TestRegistry.h"

#include "account/AuthCallbackLink.h"
#include "account/AuthSession.h"
#include "account/FileSecretStore.h"
#include "account/HostedAuthClient.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

using namespace pelio;
using namespace Qt::StringLiterals;

namespace {
// The file store never suspends: its tasks have finished when they return, and awaiting one hands back its
// value or rethrows its error at once.
template <typename T>
T runSync(QCoro::Task<T> task) {
    // A task that is not ready would suspend inside the lambda below, which would then return with
    // neither a value nor an error set, so this case is refused up front.
    if (!task.isReady())
        throw std::logic_error("the file store suspended");
    // std::optional<void> is not allowed, so a void task records only a bool that marks
    // completion.
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
    // The lambda's own task runs when it is called; because the awaited task is already finished,
    // it never suspends and has set value or error before the next statement.
    [&]() -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await task;
                value = true;
            } else {
                value = co_await task;
            }
        } catch (...) {
            // Catching here keeps the exception from being stored in the lambda's discarded task,
            // where the caller would never see it.
            error = std::current_exception();
        }
    }();
    // Rethrowing the original exception keeps its type, which is what QVERIFY_THROWS_EXCEPTION
    // checks for SecretStoreError and std::invalid_argument.
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*value);
}
} // namespace

class AuthCallbackLinkTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The detail column holds the code text, the error description, or the access token, refresh
    // token and expires_in joined by slashes; it is empty for the nothing and foreign kinds.
    void parse_data() {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("detail");
        QTest::newRow("code") << u"pelio://auth-callback?code=7f3c-91"_s << u"code"_s << u"7f3c-91"_s;
        // Percent escapes are decoded: %2B gives '+' and %26 gives '&', so the code is "a+b&c".
        QTest::newRow("encoded code") << u"pelio://auth-callback?code=a%2Bb%26c"_s << u"code"_s << u"a+b&c"_s;
        QTest::newRow("code, trailing slash") << u"pelio://auth-callback/?code=x1"_s << u"code"_s << u"x1"_s;
        QTest::newRow("code, upper-case scheme") << u"PELIO://auth-callback?code=x2"_s << u"code"_s << u"x2"_s;
        QTest::newRow("tokens in the fragment")
            << u"pelio://auth-callback#access_token=AT&refresh_token=RT&expires_in=3600&token_type=bearer"_s
            << u"tokens"_s << u"AT/RT/3600"_s;
        // A '+' in the query is read as a space in the error description.
        QTest::newRow("error in the query") << u"pelio://auth-callback?error=access_denied&error_description=Email+link+is+invalid"_s
                                            << u"error"_s << u"Email link is invalid"_s;
        // A bare error_code with no description falls back to the generic text "Sign-in failed".
        QTest::newRow("error in the fragment, code only")
            << u"pelio://auth-callback#error_code=otp_expired"_s << u"error"_s << u"Sign-in failed"_s;
        // An error outranks a code in the same link; with no description, the error value itself
        // becomes the text.
        QTest::newRow("error wins over a code")
            << u"pelio://auth-callback?code=x&error=server_error"_s << u"error"_s << u"server_error"_s;
        // 5000 characters are cut to maximumErrorTextLength - 1 characters plus an ellipsis, so
        // the result is exactly maximumErrorTextLength long.
        QTest::newRow("a long error text is cut")
            << u"pelio://auth-callback?error_description="_s + QString(5000, u'w') << u"error"_s
            << QString(AuthCallbackLink::maximumErrorTextLength - 1, u'w') + u'…';
        QTest::newRow("nothing") << u"pelio://auth-callback"_s << u"nothing"_s << QString();
        QTest::newRow("empty code") << u"pelio://auth-callback?code="_s << u"nothing"_s << QString();
        // A name given twice is not resolved in favour of either copy; the whole link yields
        // Nothing.
        QTest::newRow("a code given twice") << u"pelio://auth-callback?code=mine&code=theirs"_s << u"nothing"_s << QString();
        QTest::newRow("tokens given twice")
            << u"pelio://auth-callback#access_token=A&refresh_token=R&expires_in=1&access_token=B"_s << u"nothing"_s
            << QString();

        // Links that are not this application's sign-in callback carry nothing, whatever is in them.
        QTest::newRow("web page with a code") << u"https://evil.example/?code=abc"_s << u"foreign"_s << QString();
        QTest::newRow("web page with tokens")
            << u"https://evil.example/#access_token=A&refresh_token=R&expires_in=3600"_s << u"foreign"_s << QString();
        QTest::newRow("file with a code") << u"file:///tmp/x?code=abc"_s << u"foreign"_s << QString();
        // The host must be exactly auth-callback, with no port, user or extra path. Only a
        // trailing slash is allowed, and the scheme matches regardless of case.
        QTest::newRow("another host") << u"pelio://other-host?code=abc"_s << u"foreign"_s << QString();
        QTest::newRow("no host") << u"pelio:auth-callback?code=abc"_s << u"foreign"_s << QString();
        QTest::newRow("a port") << u"pelio://auth-callback:8080?code=abc"_s << u"foreign"_s << QString();
        QTest::newRow("a user") << u"pelio://mallory@auth-callback?code=abc"_s << u"foreign"_s << QString();
        QTest::newRow("a path") << u"pelio://auth-callback/other?code=abc"_s << u"foreign"_s << QString();
        QTest::newRow("another scheme") << u"pelio-evil://auth-callback?code=abc"_s << u"foreign"_s << QString();
        QTest::newRow("host with a suffix") << u"pelio://auth-callback.evil.example?code=abc"_s << u"foreign"_s
                                            << QString();
    }
    void parse() {
        QFETCH(QString, link);
        QFETCH(QString, kind);
        QFETCH(QString, detail);
        const auto content = AuthCallbackLink::parse(QUrl(link), u"pelio"_s);
        if (kind == u"code"_s) {
            QVERIFY(std::holds_alternative<AuthCallbackLink::Code>(content));
            QCOMPARE(std::get<AuthCallbackLink::Code>(content).code, detail);
        } else if (kind == u"tokens"_s) {
            QVERIFY(std::holds_alternative<AuthCallbackLink::Tokens>(content));
            const QJsonObject tokens = std::get<AuthCallbackLink::Tokens>(content).tokenResponse;
            // expires_in is read as a double and formatted, so 3600 prints as "3600".
            QCOMPARE(tokens.value(u"access_token"_s).toString() + u'/' + tokens.value(u"refresh_token"_s).toString() +
                         u'/' + QString::number(tokens.value(u"expires_in"_s).toDouble()),
                     detail);
        } else if (kind == u"error"_s) {
            QVERIFY(std::holds_alternative<AuthCallbackLink::Error>(content));
            QCOMPARE(std::get<AuthCallbackLink::Error>(content).description, detail);
        } else if (kind == u"foreign"_s) {
            QVERIFY(std::holds_alternative<AuthCallbackLink::Foreign>(content));
        } else {
            // The "nothing" kind, and any unrecognised kind string, end up here.
            QVERIFY(std::holds_alternative<AuthCallbackLink::Nothing>(content));
        }
    }

    // Under a configured scheme of pelio-dev, the plain pelio link counts as foreign.
    void theSchemeComesFromTheConfiguration() {
        QVERIFY(std::holds_alternative<AuthCallbackLink::Code>(
            AuthCallbackLink::parse(QUrl(u"pelio-dev://auth-callback?code=c"_s), u"pelio-dev"_s)));
        QVERIFY(std::holds_alternative<AuthCallbackLink::Foreign>(
            AuthCallbackLink::parse(QUrl(u"pelio://auth-callback?code=c"_s), u"pelio-dev"_s)));
    }

    // Only the names a callback uses are read, each once; numbers must be whole and in range; the rest of a
    // link (however many names it holds) is skipped.
    void tokenItems_data() {
        QTest::addColumn<QString>("fragment");
        QTest::addColumn<QJsonObject>("expected");
        const QString tokens = u"access_token=A&refresh_token=R&token_type=bearer"_s;
        const QJsonObject base{{u"access_token"_s, u"A"_s}, {u"refresh_token"_s, u"R"_s}, {u"token_type"_s, u"bearer"_s}};
        // Copies the base object and inserts the extra keys into it, overwriting any that already
        // exist.
        auto with = [&](QJsonObject more) {
            QJsonObject object = base;
            for (auto it = more.begin(); it != more.end(); ++it)
                object.insert(it.key(), it.value());
            return object;
        };
        QTest::newRow("numbers") << tokens + u"&expires_in=3600&expires_at=1767258000"_s
                                 << with({{u"expires_in"_s, 3600}, {u"expires_at"_s, 1767258000.0}});
        // 3600.5 is not whole and 1e300 is out of range, so both are dropped, yet the link still
        // yields Tokens.
        QTest::newRow("not whole") << tokens + u"&expires_in=3600.5&expires_at=1e300"_s << base;
        // 99999999999999999999 is larger than 2^53 (9007199254740992), so expires_at is dropped
        // while expires_in is kept.
        QTest::newRow("beyond 2^53") << tokens + u"&expires_in=3600&expires_at=99999999999999999999"_s
                                     << with({{u"expires_in"_s, 3600}});
        // A negative whole number passes the parse; limiting the lifetime is tested through
        // AuthSession below.
        QTest::newRow("negative") << tokens + u"&expires_in=-5"_s << with({{u"expires_in"_s, -5}});
        QTest::newRow("other names are dropped") << tokens + u"&provider_token=P&type=signup&user=evil"_s << base;
        QString many = tokens;
        for (int i = 0; i < 1500; ++i)
            many += u"&n"_s + QString::number(i) + u"=v"_s;
        QTest::newRow("thousands of other names") << many << base;
    }
    void tokenItems() {
        QFETCH(QString, fragment);
        QFETCH(QJsonObject, expected);
        const auto content = AuthCallbackLink::parse(QUrl(u"pelio://auth-callback#"_s + fragment), u"pelio"_s);
        QVERIFY(std::holds_alternative<AuthCallbackLink::Tokens>(content));
        QCOMPARE(std::get<AuthCallbackLink::Tokens>(content).tokenResponse, expected);
    }

    // The padding alone is maximumLength characters, so the whole link is longer than that limit;
    // it gives Nothing even though the code in it is valid.
    void anOverlongLinkIsNotRead() {
        const QString padding(AuthCallbackLink::maximumLength, u'x');
        const auto content =
            AuthCallbackLink::parse(QUrl(u"pelio://auth-callback?code=c&pad="_s + padding), u"pelio"_s);
        QVERIFY(std::holds_alternative<AuthCallbackLink::Nothing>(content));
    }
};
PELIO_TEST(AuthCallbackLinkTests)

class AuthSessionTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Every row is read at a current time of 1'000'000'000, so an expires_in of 3600 gives an
    // expiry of 1'000'003'600.
    void tokenResponse_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<qint64>("expiresAt");
        const QByteArray user = R"("user":{"id":"5E2A","email":"a@b.c","user_metadata":{"full_name":"Ada"}})";
        QTest::newRow("expires_at computed") << R"({"access_token":"a","refresh_token":"r","expires_in":3600,)" + user + "}"
                                             << true << qint64(1'000'003'600);
        // The given expires_at of 1234 is earlier than now plus 3600, so it is kept as the expiry.
        QTest::newRow("expires_at given") << R"({"access_token":"a","refresh_token":"r","expires_in":3600,"expires_at":1234})" + QByteArray()
                                          << true << qint64(1234);
        // A missing refresh token, an expires_in given as text, or an empty access token each make
        // fromTokenResponse return no session.
        QTest::newRow("no refresh token") << QByteArray(R"({"access_token":"a","expires_in":3600})") << false << qint64(0);
        QTest::newRow("expires_in as text") << QByteArray(R"({"access_token":"a","refresh_token":"r","expires_in":"3600"})")
                                            << false << qint64(0);
        QTest::newRow("empty access token") << QByteArray(R"({"access_token":"","refresh_token":"r","expires_in":1})")
                                            << false << qint64(0);
        // The expiry is never later than "expires_in" from now, whatever "expires_at" says.
        QTest::newRow("expires_at beyond expires_in")
            << QByteArray(R"({"access_token":"a","refresh_token":"r","expires_in":3600,"expires_at":99999999999})")
            << true << qint64(1'000'003'600);
        // 1e300 is capped at now plus 60, which is 1'000'000'060.
        QTest::newRow("expires_at huge") << QByteArray(R"({"access_token":"a","refresh_token":"r","expires_in":60,"expires_at":1e300})")
                                         << true << qint64(1'000'000'060);
        // A negative expires_at gives an expiry of 0, not -7.
        QTest::newRow("expires_at negative") << QByteArray(R"({"access_token":"a","refresh_token":"r","expires_in":60,"expires_at":-7})")
                                             << true << qint64(0);
        // A huge expires_in is capped at maximumLifetimeSeconds after now.
        QTest::newRow("expires_in huge") << QByteArray(R"({"access_token":"a","refresh_token":"r","expires_in":1e300})")
                                         << true << qint64(1'000'000'000) + AuthSession::maximumLifetimeSeconds;
        // A negative lifetime counts as zero, so the session expires at the current time.
        QTest::newRow("expires_in negative") << QByteArray(R"({"access_token":"a","refresh_token":"r","expires_in":-60})")
                                             << true << qint64(1'000'000'000);
    }
    void tokenResponse() {
        QFETCH(QByteArray, json);
        QFETCH(bool, valid);
        QFETCH(qint64, expiresAt);
        // The second argument is the current time in seconds, which fixes every derived expiry.
        const auto session = AuthSession::fromTokenResponse(QJsonDocument::fromJson(json).object(), 1'000'000'000);
        QCOMPARE(session.has_value(), valid);
        if (valid)
            QCOMPARE(session->expiresAt, expiresAt);
    }

    // The stored form is written at 1'000'000'000 and read back 100 seconds later, and it must
    // still give an expiry of 1'000'000'500 along with the same user fields.
    void storedFormReadsBack() {
        AuthSession session{u"access"_s, u"refresh"_s, 1'000'000'500,
                            AuthUser{u"id-1"_s, u"a@b.c"_s, QJsonObject{{u"full_name"_s, u"Ada"_s}}}};
        const auto back = AuthSession::fromTokenResponse(session.toJson(1'000'000'000), 1'000'000'100);
        QCOMPARE(back, std::optional(session));
    }
};
PELIO_TEST(AuthSessionTests)

class ProofKeyTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void challengeIsTheBase64urlSha256OfTheVerifier() {
        // The worked example of RFC 7636, appendix B.
        QCOMPARE(HostedAuthClient::codeChallenge(u"dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"_s),
                 u"E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"_s);
    }
    // Each of the 50 verifiers must be 43 characters long and contain only letters, digits, '-' or
    // '_'.
    void verifiersAreFreshAndWellFormed() {
        QSet<QString> seen;
        for (int i = 0; i < 50; ++i) {
            const QString verifier = HostedAuthClient::makeCodeVerifier();
            QCOMPARE(verifier.size(), 43);
            for (QChar c : verifier)
                QVERIFY2(c.isLetterOrNumber() || c == u'-' || c == u'_', qPrintable(verifier));
            seen.insert(verifier);
        }
        // A set of 50 entries shows that no verifier was repeated.
        QCOMPARE(seen.size(), 50);
    }
};
PELIO_TEST(ProofKeyTests)

class FileSecretStoreTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A secret is written, read back, checked for permissions on both the file and its folder,
    // then removed, after which a read finds nothing.
    void secretsAreReadableOnlyByTheUser() {
        QTemporaryDir dir;
        const QString folder = dir.filePath(u"secrets"_s);
        FileSecretStore store(folder);
        runSync(store.write(u"session"_s, "refresh-token-material"));
        QCOMPARE(runSync(store.read(u"session"_s)), std::optional<QByteArray>("refresh-token-material"));
        // Each secret is kept in a file named after it, directly inside the store's folder.
        const QFileInfo file(folder + u"/session"_s);
        const auto othersMay = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                               QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
        // Masking with every group and other bit must leave an empty set, so only the owner keeps
        // any access.
        QCOMPARE(file.permissions() & othersMay, QFileDevice::Permissions());
        QCOMPARE(QFileInfo(folder).permissions() & othersMay, QFileDevice::Permissions());
        runSync(store.remove(u"session"_s));
        QCOMPARE(runSync(store.read(u"session"_s)), std::nullopt);
    }
    // A file that is there but cannot be read is not "no secret" (a folder in its place stands for any
    // unreadable file: permissions do not stop a test that runs as root).
    void anUnreadableSecretIsNotAMissingOne() {
        QTemporaryDir dir;
        const QString folder = dir.filePath(u"secrets"_s);
        // mkpath creates the "session" directory where the secret file would otherwise be.
        QVERIFY(QDir().mkpath(folder + u"/session"_s));
        FileSecretStore store(folder);
        // The unreadable entry throws, while a name with no file at all still reads as no value.
        QVERIFY_THROWS_EXCEPTION(SecretStoreError, runSync(store.read(u"session"_s)));
        QCOMPARE(runSync(store.read(u"other"_s)), std::nullopt);
    }
    // Both reading and writing check the name: a path that climbs out of the folder and a name
    // with a leading dot are each rejected with std::invalid_argument.
    void namesCannotLeaveTheFolder() {
        QTemporaryDir dir;
        FileSecretStore store(dir.filePath(u"secrets"_s));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, runSync(store.read(u"../outside"_s)));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, runSync(store.write(u".hidden"_s, "x")));
    }
};
PELIO_TEST(FileSecretStoreTests)

#include "tst_AuthPieces.moc"
