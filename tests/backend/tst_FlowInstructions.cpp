/*
 * Tests how the instructions sent for polishing are built: the fixed fallback text, the profile
 * and context sections, the order in which the three placeholders are filled, and the JSON form of
 * a user profile. buildFlowInstructions takes a writing context, an optional profile, and either a
 * stored template string or a PromptTemplateCache. With no stored template it reports source
 * "fallback" and fills fallbackFlowInstructions. Otherwise it reports "cache". profileSection and
 * contextSection each return an empty string when there is nothing to show, so blank lines are
 * left where their placeholders stood.
 */
#include "TestRegistry.h"

#include "backend/FlowInstructions.h"
#include "backend/PromptTemplateCache.h"
#include "ManualClock.h"

#include <QJsonDocument>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

using namespace pelio;
using namespace pelio::test;
using namespace Qt::StringLiterals;

// Lets std::optional<UserProfile> serve as a QTest data column and a QFETCH target.
// QTest::addColumn needs a registered metatype for every column type it stores.
Q_DECLARE_METATYPE(std::optional<pelio::UserProfile>)

namespace {

// The id is always the same and the third field (the avatar) is always nullopt, so each row varies
// only the name, language and country.
UserProfile profileWith(std::optional<QString> name, std::optional<QString> language, std::optional<QString> country) {
    return UserProfile{u"00000000-0000-0000-0000-000000000001"_s, std::move(name), std::nullopt, std::move(language),
                       std::move(country)};
}

// This is the first line of every non-empty context section. The expected strings below add "\n"
// and then their own lines to it.
const QString contextHeading =
    u"CONTEXT (where the user is typing — use this to infer appropriate tone, terminology, and formatting):"_s;

} // namespace

class FlowInstructionsTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Pins the fallback template exactly: its UTF-8 byte count, 30 lines with no trailing newline,
    // its first and last lines, and the block where the three placeholders each stand alone
    // between blank lines. Any edit to the text must update these numbers. The test also fixes the
    // excluded field-label word list at 23 entries.
    void fallbackTextIsExact() {
        const QByteArray utf8 = fallbackFlowInstructions.toUtf8();
        QCOMPARE(utf8.size(), 1956);
        QCOMPARE(fallbackFlowInstructions.split(u'\n').size(), 30);
        QVERIFY(!fallbackFlowInstructions.endsWith(u'\n'));
        QVERIFY(fallbackFlowInstructions.startsWith(
            u"You are a speech-to-text polish function — NOT a chatbot, NOT an assistant, NOT a translator.\n"_s));
        QVERIFY(fallbackFlowInstructions.contains(
            u"\n\n{profile}\n\n{app_prompt}\n\n{context}\n\nPOLISH RULES (apply ALL of these):\n"_s));
        QVERIFY(fallbackFlowInstructions.endsWith(
            u"Do not split or translate individual words back to a single language."_s));
        QCOMPARE(excludedFieldLabelWords.size(), 23);
    }

    // When all three placeholders are emptied, the block
    // "\n\n{profile}\n\n{app_prompt}\n\n{context}\n\n" becomes 4 × 2 = 8 newlines after "no
    // meta-text.". That gives the seven empty lines spelled out in the first check.
    void nothingKnownLeavesSevenEmptyLines() {
        // An empty std::optional<QString> picks the overload that takes a stored template. Because
        // it holds no value, the result uses the fallback text and reports source "fallback".
        const FlowInstructions built = buildFlowInstructions({}, std::nullopt, std::optional<QString>());
        QCOMPARE(built.source, u"fallback"_s);
        QVERIFY(built.instructions.contains(
            u"no meta-text.\n\n\n\n\n\n\n\nPOLISH RULES (apply ALL of these):"_s));
        QString expected = fallbackFlowInstructions;
        expected.replace(u"{profile}"_s, QString()).replace(u"{app_prompt}"_s, QString()).replace(u"{context}"_s, QString());
        QCOMPARE(built.instructions, expected);
    }

    // The heading is "USER PROFILE:", followed by Name, Native language and Region, always in that
    // order. Known language keys are shown with a display name: "cantonese" becomes "Cantonese
    // (粵語)" and "english" becomes "English". Any other value is shown as stored.
    void profileSection_data() {
        QTest::addColumn<std::optional<UserProfile>>("profile");
        QTest::addColumn<QString>("section");

        QTest::newRow("no profile") << std::optional<UserProfile>() << QString();
        QTest::newRow("nothing set") << std::optional(profileWith(std::nullopt, std::nullopt, std::nullopt)) << QString();
        // An empty string is treated like nullopt. A profile whose values are all empty therefore
        // produces no heading at all.
        QTest::newRow("empty values count as absent")
            << std::optional(profileWith(u""_s, u""_s, u""_s)) << QString();
        QTest::newRow("only cantonese")
            << std::optional(profileWith(std::nullopt, u"cantonese"_s, std::nullopt))
            << u"USER PROFILE:\nNative language: Cantonese (粵語)"_s;
        QTest::newRow("all three, in order")
            << std::optional(profileWith(u"Mei"_s, u"mandarin"_s, u"HK"_s))
            << u"USER PROFILE:\nName: Mei\nNative language: Mandarin Chinese (普通话)\nRegion: HK"_s;
        QTest::newRow("english") << std::optional(profileWith(std::nullopt, u"english"_s, std::nullopt))
                                 << u"USER PROFILE:\nNative language: English"_s;
        QTest::newRow("another language unchanged")
            << std::optional(profileWith(std::nullopt, u"Klingon"_s, u"DE"_s))
            << u"USER PROFILE:\nNative language: Klingon\nRegion: DE"_s;
    }
    void profileSection() {
        QFETCH(std::optional<UserProfile>, profile);
        QFETCH(QString, section);
        QCOMPARE(pelio::profileSection(profile), section);
    }

    // Keys such as bundleId, role, placeholder and parentChain never make a line. A "field:" key
    // is shown as its label and value joined by a space, with no colon. Formatting labels are left
    // out whatever their case, such as "Font Size" and "BACKGROUND COLOUR".
    void contextSection_data() {
        QTest::addColumn<WritingContext>("context");
        QTest::addColumn<QString>("section");

        QTest::newRow("empty") << WritingContext() << QString();
        QTest::newRow("only keys that are never shown")
            << WritingContext{{u"bundleId"_s, u"org.kde.kate"_s}, {u"role"_s, u"AXTextArea"_s},
                              {u"placeholder"_s, u"Write"_s}, {u"parentChain"_s, u"a > b"_s}}
            << QString();
        QTest::newRow("formatting fields left out")
            << WritingContext{{u"field:Font Size"_s, u"12"_s}, {u"field:Subject"_s, u"Lunch on Friday"_s}}
            << contextHeading + u"\nSubject Lunch on Friday"_s;
        QTest::newRow("role description when there is no description")
            << WritingContext{{u"roleDescription"_s, u"text field"_s}} << contextHeading + u"\nField: text field"_s;
        QTest::newRow("the description wins")
            << WritingContext{{u"roleDescription"_s, u"text field"_s}, {u"description"_s, u"Message body"_s}}
            << contextHeading + u"\nField: Message body"_s;
        // The order comes from the code, not from insertion. App, Field and Window come first,
        // then the field lines sorted by label ("Attachments" before "To"), and Existing text
        // comes last. The "Cc" field, whose value is empty, makes no line.
        QTest::newRow("every line, in order")
            << WritingContext{{u"existingText"_s, u"Hi Tom,"_s},
                              {u"windowTitle"_s, u"New message"_s},
                              {u"field:To"_s, u"tom@example.com"_s},
                              {u"field:Cc"_s, u""_s},
                              {u"field:BACKGROUND COLOUR"_s, u"red"_s},
                              {u"field:Attachments"_s, u"2"_s},
                              {u"appName"_s, u"Thunderbird"_s},
                              {u"description"_s, u"Body"_s}}
            << contextHeading
                   + u"\nApp: Thunderbird\nField: Body\nWindow: New message\nAttachments 2\nTo tom@example.com\n"
                     u"Existing text: Hi Tom,"_s;
        // Unlike field entries, the named keys make a line even when their value is empty. This
        // leaves "App: " with a trailing space.
        QTest::newRow("present but empty values still make their lines")
            << WritingContext{{u"appName"_s, u""_s}, {u"existingText"_s, u""_s}}
            << contextHeading + u"\nApp: \nExisting text: "_s;
        // By Unicode scalar value: U+1F4DD (a surrogate pair in UTF-16) sorts after U+FF5E.
        QTest::newRow("fields by scalar value")
            << WritingContext{{u"field:\U0001F4DD Notes"_s, u"b"_s}, {u"field:～Title"_s, u"a"_s}}
            << contextHeading + u"\n～Title a\n\U0001F4DD Notes b"_s;
        // Canonically equal spellings sort as one: "e" + U+0301 counts as "é" (U+00E9), not as "e".
        QTest::newRow("fields after canonical composition")
            << WritingContext{{u"field:e\u0301b"_s, u"2"_s}, {u"field:\u00e9a"_s, u"1"_s}}
            << contextHeading + u"\n\u00e9a 1\ne\u0301b 2"_s;
    }
    void contextSection() {
        QFETCH(WritingContext, context);
        QFETCH(QString, section);
        QCOMPARE(pelio::contextSection(context), section);
    }

    // The fill order runs as follows. {profile} becomes the section with the display name, which
    // still holds "{context}". Next, every {context}, including the one inside that name, becomes
    // the section whose App line ends with "{app_prompt}". Finally every {app_prompt} is emptied,
    // so both profile copies lose it too.
    void placeholdersFilledInOrder() {
        // The display name carries "{context}", which the context step then fills; "{app_prompt}" coming from
        // the context is emptied last.
        const QString stored = u"A {profile}|B {context}|C {app_prompt}|D {profile}"_s;
        const auto profile = profileWith(u"Eve {context}"_s, std::nullopt, std::nullopt);
        const WritingContext context{{u"appName"_s, u"Notes {app_prompt}"_s}};
        // The source is "cache" whenever a stored string is passed, whatever the string holds.
        const FlowInstructions built = buildFlowInstructions(context, profile, stored);
        QCOMPARE(built.source, u"cache"_s);
        const QString section = contextHeading + u"\nApp: Notes "_s;
        const QString profileText = u"USER PROFILE:\nName: Eve "_s + section;
        QCOMPARE(built.instructions, u"A "_s + profileText + u"|B "_s + section + u"|C |D "_s + profileText);
    }

    // A template held in settings under PromptTemplateCache::cacheKey is used word for word. Since
    // it has no placeholders, the given profile and context leave no trace. The cache is built
    // with no token source and is only read here.
    void storedTemplateWithoutPlaceholdersIsUsedUnchanged() {
        QTemporaryDir dir;
        QSettings store(dir.filePath(u"s.ini"_s), QSettings::IniFormat);
        store.setValue(PromptTemplateCache::cacheKey, u"Polish the speech."_s);
        ManualClock clock;
        const PromptTemplateCache cache(store, nullptr, clock);
        const FlowInstructions built = buildFlowInstructions(WritingContext{{u"appName"_s, u"Mail"_s}},
                                                             profileWith(u"Ann"_s, std::nullopt, std::nullopt), cache);
        QCOMPARE(built.instructions, u"Polish the speech."_s);
        QCOMPARE(built.source, u"cache"_s);
    }
};

// The profile row's JSON form.
class UserProfileCodingTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The JSON columns are id, display_name, avatar_url, native_language and country. A null
    // column counts as absent. A missing id, or any column of the wrong type, rejects the whole
    // row as nullopt.
    void decodes_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<std::optional<UserProfile>>("profile");
        QTest::newRow("id only") << QByteArray(R"({"id":"u1"})")
                                 << std::optional(UserProfile{u"u1"_s, {}, {}, {}, {}});
        QTest::newRow("every column, nulls absent")
            << QByteArray(R"({"id":"u1","display_name":"Mei","avatar_url":null,"native_language":"cantonese","country":"HK"})")
            << std::optional(UserProfile{u"u1"_s, u"Mei"_s, std::nullopt, u"cantonese"_s, u"HK"_s});
        QTest::newRow("no id") << QByteArray(R"({"display_name":"Mei"})") << std::optional<UserProfile>();
        QTest::newRow("a column of the wrong type")
            << QByteArray(R"({"id":"u1","country":1})") << std::optional<UserProfile>();
    }
    void decodes() {
        QFETCH(QByteArray, json);
        QFETCH(std::optional<UserProfile>, profile);
        QCOMPARE(UserProfile::fromJson(QJsonDocument::fromJson(json).object()), profile);
    }

    // toJson writes the id plus only the fields that are set. Decoding that output gives back an
    // equal profile.
    void encodingLeavesAbsentFieldsOut() {
        const UserProfile profile{u"u1"_s, u"Mei"_s, std::nullopt, std::nullopt, u"HK"_s};
        QCOMPARE(profile.toJson(),
                 (QJsonObject{{u"id"_s, u"u1"_s}, {u"display_name"_s, u"Mei"_s}, {u"country"_s, u"HK"_s}}));
        QCOMPARE(UserProfile::fromJson(profile.toJson()), std::optional(profile));
    }
};

PELIO_TEST(FlowInstructionsTests)
PELIO_TEST(UserProfileCodingTests)

#include "tst_FlowInstructions.moc"
