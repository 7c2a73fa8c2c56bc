/*
 * Tests PelioError: the factory for each Case, description() with empty, English and Chinese
 * tables, the kind and message accessors, what(), equality, and describeError() over
 * std::exception_ptr. addCaseRows feeds one shared data table to three tests. It stores each Case
 * as an int that make() turns back into an error, and each row gives both the untranslated and the
 * English description. With empty tables, description() falls back to the key filled with the
 * message, which is how the untranslated column is formed. networkError, apiError and inputTooLong
 * are shown exactly as sent in every language.
 */
#include "TestRegistry.h"

#include "app/Localization.h"
#include "app/PelioError.h"
#include "core/Cancellation.h"

#include <QTest>

#include <stdexcept>

using namespace pelio;
using namespace Qt::StringLiterals;

// A cancelled task must never reach the user as an error.
static_assert(!std::is_base_of_v<PelioError, core::CancellationError>);

// Registers std::exception_ptr with QMetaType so that describeError_data can use it as a QTest
// column type.
Q_DECLARE_METATYPE(std::exception_ptr)

namespace {

using Case = PelioError::Case;

// Maps each Case to its factory; noTextSelected and networkUnavailable take no message, so message
// is ignored for them.
PelioError make(Case kind, const QString& message) {
    switch (kind) {
    case Case::audioSetupFailed:
        return PelioError::audioSetupFailed(message);
    case Case::asrFailed:
        return PelioError::asrFailed(message);
    case Case::llmFailed:
        return PelioError::llmFailed(message);
    case Case::configMissing:
        return PelioError::configMissing(message);
    case Case::permissionDenied:
        return PelioError::permissionDenied(message);
    case Case::networkError:
        return PelioError::networkError(message);
    case Case::apiError:
        return PelioError::apiError(message);
    case Case::inputTooLong:
        return PelioError::inputTooLong(message);
    case Case::noTextSelected:
        return PelioError::noTextSelected();
    case Case::networkUnavailable:
        return PelioError::networkUnavailable();
    }
    // Every enumerator returns above, so this is reached only by an int that names no Case.
    Q_UNREACHABLE();
}

// True for every case whose factory takes a message, which are all but the two no-argument ones.
bool carriesMessage(Case kind) {
    return kind != Case::noTextSelected && kind != Case::networkUnavailable;
}

// These cases' descriptions equal their message verbatim, as the rows from networkError to
// inputTooLong show.
bool isShownAsItIs(Case kind) {
    return kind == Case::networkError || kind == Case::apiError || kind == Case::inputTooLong;
}

const Localization& withoutTables() {
    // With both tables empty, text() has nothing to find. For example, "error.asrFailed %@" filled
    // with the message gives the untranslated column.
    static const Localization empty{Localization::Table(), Localization::Table()};
    return empty;
}

Localization tablesFor(const char* locale) {
    return Localization::forLocale(QLocale(QString::fromLatin1(locale)));
}

void addCaseRows() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("untranslated");
    QTest::addColumn<QString>("english");

    auto row = [](const char* name, Case kind, const QString& message, const QString& untranslated,
                  const QString& english) {
        // Case is stored as an int and cast back with static_cast in each test.
        QTest::newRow(name) << static_cast<int>(kind) << message << untranslated << english;
    };
    row("audioSetupFailed", Case::audioSetupFailed, u"Cannot create target audio format"_s,
        u"error.audioSetup Cannot create target audio format"_s,
        u"Audio setup failed: Cannot create target audio format"_s);
    row("asrFailed", Case::asrFailed, u"Doubao ASR connection timed out (10s)"_s,
        u"error.asrFailed Doubao ASR connection timed out (10s)"_s,
        u"Speech recognition failed: Doubao ASR connection timed out (10s)"_s);
    row("llmFailed", Case::llmFailed, u"Unexpected response format: missing 'text'"_s,
        u"error.llmFailed Unexpected response format: missing 'text'"_s,
        u"Text processing failed: Unexpected response format: missing 'text'"_s);
    row("configMissing", Case::configMissing, u"Supabase not configured"_s,
        u"error.configMissing Supabase not configured"_s,
        u"Configuration missing: Supabase not configured"_s);
    row("permissionDenied", Case::permissionDenied, u"Microphone access denied"_s,
        u"error.permissionDenied Microphone access denied"_s,
        u"Permission denied: Microphone access denied"_s);
    row("networkError", Case::networkError, u"Network error: Connection refused"_s,
        u"Network error: Connection refused"_s, u"Network error: Connection refused"_s);
    row("apiError", Case::apiError, u"Authentication expired — please sign in again"_s,
        u"Authentication expired — please sign in again"_s,
        u"Authentication expired — please sign in again"_s);
    row("inputTooLong", Case::inputTooLong, u"Selection is too long — try a shorter passage."_s,
        u"Selection is too long — try a shorter passage."_s,
        u"Selection is too long — try a shorter passage."_s);
    row("noTextSelected", Case::noTextSelected, QString(), u"error.noTextSelected"_s,
        u"No text is selected."_s);
    row("networkUnavailable", Case::networkUnavailable, QString(), u"error.networkUnavailable"_s,
        u"No network connection. Check your connection and try again."_s);

    // Messages are arguments, never formats: their own placeholders stay as they are.
    row("asrFailed, message with a placeholder", Case::asrFailed, u"frame %@ rejected"_s,
        u"error.asrFailed frame %@ rejected"_s, u"Speech recognition failed: frame %@ rejected"_s);
    // Because apiError is shown as it is, the message's own %, %@ and %1 pass through unchanged.
    row("apiError, message with placeholders", Case::apiError, u"50% done %@ %1"_s, u"50% done %@ %1"_s,
        u"50% done %@ %1"_s);
    // A backend text that happens to be a table key is still shown as sent.
    row("apiError, message that is a key", Case::apiError, u"status.ready"_s, u"status.ready"_s,
        u"status.ready"_s);
    // An empty message still fills the placeholder: "error.configMissing %@" becomes
    // "error.configMissing " with a trailing space.
    row("configMissing, empty message", Case::configMissing, QString(), u"error.configMissing "_s,
        u"Configuration missing: "_s);
}

} // namespace

class PelioErrorTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void descriptionWithoutTranslations_data() { addCaseRows(); }
    void descriptionWithoutTranslations() {
        QFETCH(int, kind);
        QFETCH(QString, message);
        const PelioError error = make(static_cast<Case>(kind), message);
        QTEST(error.description(withoutTables()), "untranslated");
    }

    void descriptionInEnglish_data() { addCaseRows(); }
    void descriptionInEnglish() {
        QFETCH(int, kind);
        QFETCH(QString, message);
        const PelioError error = make(static_cast<Case>(kind), message);
        QTEST(error.description(tablesFor("en_US")), "english");
    }

    void caseAndMessage_data() { addCaseRows(); }
    void caseAndMessage() {
        QFETCH(int, kind);
        QFETCH(QString, message);
        const PelioError error = make(static_cast<Case>(kind), message);
        QCOMPARE(static_cast<int>(error.kind()), kind);
        // message() is nullopt for the two message-less cases, even though the row passes an empty
        // QString for them.
        QCOMPARE(error.message(), carriesMessage(error.kind()) ? std::optional(message) : std::nullopt);
    }

    // In every shipped language the message reaches the user and no key or placeholder does.
    void descriptionInChinese_data() {
        QTest::addColumn<QString>("locale");
        QTest::newRow("Simplified") << u"zh_CN"_s;
        QTest::newRow("Traditional") << u"zh_TW"_s;
        QTest::newRow("Hong Kong") << u"zh_HK"_s;
    }
    void descriptionInChinese() {
        QFETCH(QString, locale);
        const Localization tables = Localization::forLocale(QLocale(locale));
        const QString message = u"Qwen ASR session setup timed out (10s)"_s;
        // Iterates over the integers 0 through networkUnavailable, so it reaches every case only
        // while the enumerators are numbered from 0 with networkUnavailable last.
        for (int k = 0; k <= static_cast<int>(Case::networkUnavailable); ++k) {
            const auto kind = static_cast<Case>(k);
            const QString text = make(kind, message).description(tables);
            // The case number is the failure message, identifying which kind broke.
            const QByteArray where = QByteArray::number(k);
            if (isShownAsItIs(kind)) {
                QVERIFY2(text == message, where.constData());
                continue;
            }
            // An "error." prefix in the text would mean the key itself leaked through because no
            // table had the entry.
            QVERIFY2(!text.contains(u"error."_s), where.constData());
            QVERIFY2(!text.contains(u"%@"_s), where.constData());
            QVERIFY2(!text.isEmpty(), where.constData());
            if (carriesMessage(kind))
                QVERIFY2(text.contains(message), where.constData());
            // Translated, not the English text.
            QVERIFY2(text != make(kind, message).description(tablesFor("en_US")), where.constData());
        }
    }

    void descriptionUsesTheSharedTables() {
        const PelioError error = PelioError::configMissing(u"Not authenticated"_s);
        // description() without an argument uses Localization::shared().
        QCOMPARE(error.description(), error.description(Localization::shared()));
        QVERIFY(error.description().contains(u"Not authenticated"_s));
    }

    void whatCarriesTheMessage_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QByteArray>("what");
        QTest::newRow("asrFailed") << static_cast<int>(Case::asrFailed) << u"Invalid realtime session token"_s
                                   << QByteArray("Invalid realtime session token");
        QTest::newRow("non-ASCII") << static_cast<int>(Case::apiError) << u"麦克风不可用 — réessayez"_s
                                   << u"麦克风不可用 — réessayez"_s.toUtf8();
        QTest::newRow("noTextSelected")
            << static_cast<int>(Case::noTextSelected) << QString() << QByteArray("error.noTextSelected");
        QTest::newRow("networkUnavailable") << static_cast<int>(Case::networkUnavailable) << QString()
                                            << QByteArray("error.networkUnavailable");
    }

    void whatCarriesTheMessage() {
        QFETCH(int, kind);
        QFETCH(QString, message);
        QFETCH(QByteArray, what);
        try {
            // Thrown by value and caught as std::exception, so PelioError must derive from it for
            // the catch to run.
            throw make(static_cast<Case>(kind), message);
        } catch (const std::exception& e) {
            // what() carries the message as UTF-8, or the key for the message-less cases, as the
            // non-ASCII and key rows show.
            QCOMPARE(QByteArray(e.what()), what);
        }
    }

    void equality() {
        QVERIFY(PelioError::apiError(u"Invalid response"_s) == PelioError::apiError(u"Invalid response"_s));
        QVERIFY(!(PelioError::apiError(u"Invalid response"_s) ==
                  PelioError::apiError(u"Unexpected response format"_s)));
        // Equal messages are not enough: errors of different kinds compare unequal.
        QVERIFY(!(PelioError::apiError(u"x"_s) == PelioError::networkError(u"x"_s)));
        QVERIFY(PelioError::noTextSelected() == PelioError::noTextSelected());
        QVERIFY(!(PelioError::noTextSelected() == PelioError::networkUnavailable()));
    }

    void describeError_data() {
        QTest::addColumn<std::exception_ptr>("error");
        QTest::addColumn<QString>("text");

        // The expected text is taken from missing.description() itself, so the row holds in
        // whatever locale the tests run.
        const PelioError missing = PelioError::configMissing(u"API base URL not configured"_s);
        QTest::newRow("PelioError, shown as it is")
            << std::make_exception_ptr(PelioError::apiError(u"Invalid response"_s)) << u"Invalid response"_s;
        QTest::newRow("PelioError, localised") << std::make_exception_ptr(missing) << missing.description();
        QTest::newRow("other exception")
            << std::make_exception_ptr(std::runtime_error("socket closed")) << u"socket closed"_s;
        QTest::newRow("other exception, UTF-8")
            << std::make_exception_ptr(std::runtime_error(u"连接已关闭"_s.toStdString())) << u"连接已关闭"_s;
        // A thrown value that is not a std::exception is described by the generic "Unknown error"
        // text.
        QTest::newRow("not an exception class") << std::make_exception_ptr(42) << u"Unknown error"_s;
        // A null exception_ptr yields an empty string rather than "Unknown error".
        QTest::newRow("no error") << std::exception_ptr() << QString();
    }

    void describeError() {
        QFETCH(std::exception_ptr, error);
        QTEST(pelio::describeError(error), "text");
    }
};
PELIO_TEST(PelioErrorTests)

#include "tst_PelioError.moc"
