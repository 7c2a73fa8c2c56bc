/*
 * Checks the backend's text rules through table-driven QtTest cases. polishText is tested for what
 * it makes of raw English and Chinese dictation, and its optional work counter is used to check
 * how that work grows with input length. runCommand is tested for the action, text, message and
 * suggestions it returns for a selection plus a spoken command, and perceivedLength for counting
 * characters as a reader sees them.
 */
#include "TestRegistry.h"
#include "TextRules.h"

#include <QTest>

using namespace Qt::StringLiterals;

class TextRulesTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Each row is raw dictation and its exact polished result; the expected result is empty when
    // nothing but fillers remains.
    void polish_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("capital and full stop") << u"hello world"_s << u"Hello world."_s;
        QTest::newRow("fillers") << u"um so I uh think we should go"_s << u"So I think we should go."_s;
        QTest::newRow("you know between commas") << u"it was, you know, fine"_s << u"It was fine."_s;
        // Fillers are removed only where they act as fillers, so you know inside a question and
        // like used as a verb survive.
        QTest::newRow("do you know stays") << u"do you know him"_s << u"Do you know him?"_s;
        QTest::newRow("like as a verb stays") << u"i like cats"_s << u"I like cats."_s;
        QTest::newRow("stutter") << u"I I I want the the red one"_s << u"I want the red one."_s;
        QTest::newRow("cut-off word") << u"we w- want it"_s << u"We want it."_s;
        QTest::newRow("repeated phrase") << u"send it to send it to Bob"_s << u"Send it to Bob."_s;
        QTest::newRow("I mean, same anchor") << u"meet at three I mean at four"_s << u"Meet at four."_s;
        QTest::newRow("I mean, last word") << u"see you monday I mean tuesday"_s << u"See you tuesday."_s;
        QTest::newRow("wait no") << u"send it to John wait no to Mary"_s << u"Send it to Mary."_s;
        QTest::newRow("actually after comma") << u"buy apples, actually pears"_s << u"Buy pears."_s;
        QTest::newRow("actually in a sentence stays") << u"I actually like it"_s << u"I actually like it."_s;
        // Chinese self-corrections work with or without commas, and the Chinese full stop or
        // question mark is added.
        QTest::newRow("Chinese correction") << u"明天，不对，后天开会"_s << u"后天开会。"_s;
        QTest::newRow("Chinese correction inside") << u"我们明天不对后天开会"_s << u"我们后天开会。"_s;
        QTest::newRow("Chinese fillers") << u"嗯那个，我想啊去北京"_s << u"我想去北京。"_s;
        QTest::newRow("那个 as a word stays") << u"那个人很好"_s << u"那个人很好。"_s;
        QTest::newRow("Chinese question") << u"你去吗"_s << u"你去吗？"_s;
        QTest::newRow("question word") << u"what time is it"_s << u"What time is it?"_s;
        QTest::newRow("existing end mark kept") << u"Great!"_s << u"Great!"_s;
        QTest::newRow("only fillers") << u"um uh"_s << QString();
        QTest::newRow("empty") << QString() << QString();
        QTest::newRow("sentences capitalised") << u"one. two"_s << u"One. Two."_s;
        QTest::newRow("long stutter run") << u"I I I I um um the the "_s.repeated(900) << u"I the."_s;
        // Comma-separated repeats are kept: all 900 copies of so survive, as So followed by 899
        // lowercase so before done.
        QTest::newRow("long run of pause marks") << u"so, , you know, like, "_s.repeated(900) + u"done"_s
                                                 << u"So"_s + u" so"_s.repeated(899) + u" done."_s;
    }
    void polish() {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(lb::polishText(input), expected);
    }

    // Dictation full of stutters costs work in proportion to its length: four times the text, about four times
    // the rule evaluations (rescanning from the start after each removal made it sixteen).
    void polishWorkGrowsLinearly_data() {
        QTest::addColumn<QString>("pattern");
        QTest::newRow("stuttered words and fillers") << u"I I I I um um the the "_s;
        QTest::newRow("fillers between pause marks") << u"so, , you know, like, "_s;
        QTest::newRow("Chinese fillers and repeats") << u"嗯嗯那个那个我我我"_s;
        QTest::newRow("repeated phrases") << u"send it to send it to "_s;
        QTest::newRow("self-corrections") << u"meet at three I mean at four "_s;
    }
    void polishWorkGrowsLinearly() {
        QFETCH(QString, pattern);
        // With the 22-character stutter pattern, 5000 / 22 = 227 repeats, or 4,994 characters,
        // compared with 908 repeats for the large run.
        const qsizetype repeats = 5000 / pattern.size();
        qint64 small = 0;
        qint64 large = 0;
        lb::polishText(pattern.repeated(repeats), &small);
        lb::polishText(pattern.repeated(4 * repeats), &large);
        QVERIFY2(small > 0, "no work counted");
        // A limit of five times leaves slack above the fourfold growth that linear work would
        // give.
        QVERIFY2(large <= 5 * small, qPrintable(u"%1 evaluations for n, %2 for 4n"_s.arg(small).arg(large)));
    }

    // Each row gives a selection and a command with the expected action, resulting text and
    // whether a message comes with it; in these rows every no_action outcome has a message and no
    // edit outcome does.
    void command_data() {
        QTest::addColumn<QString>("selection");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("hasMessage");
        QTest::newRow("uppercase") << u"Hello there"_s << u"Uppercase."_s << u"edit"_s << u"HELLO THERE"_s << false;
        QTest::newRow("make it all caps") << u"Hello"_s << u"make it all caps please"_s << u"edit"_s << u"HELLO"_s << false;
        QTest::newRow("lowercase") << u"Hello There"_s << u"lowercase"_s << u"edit"_s << u"hello there"_s << false;
        QTest::newRow("capitalize") << u"the quick fox's den"_s << u"Capitalize"_s << u"edit"_s << u"The Quick Fox's Den"_s << false;
        QTest::newRow("fix the grammar") << u"i i went home"_s << u"Fix the grammar."_s << u"edit"_s << u"I went home."_s << false;
        QTest::newRow("grammar already fine") << u"I went home."_s << u"fix the grammar"_s << u"no_action"_s << u"I went home."_s << true;
        // Of four sentences, shorter keeps the first two.
        QTest::newRow("shorter keeps first half") << u"First point. Second point. Third point. Fourth point."_s
                                                  << u"Make it shorter."_s << u"edit"_s << u"First point. Second point."_s << false;
        QTest::newRow("shorter drops padding") << u"This is really very important."_s << u"make it shorter"_s
                                               << u"edit"_s << u"This is important."_s << false;
        // A single short sentence cannot be shortened, so the text stays the same and a message
        // explains why.
        QTest::newRow("shorter cannot") << u"Hi."_s << u"make it shorter"_s << u"no_action"_s << u"Hi."_s << true;
        QTest::newRow("unknown") << u"Hello"_s << u"Translate to French"_s << u"no_action"_s << u"Hello"_s << true;
    }
    void command() {
        QFETCH(QString, selection);
        QFETCH(QString, command);
        QFETCH(QString, action);
        QFETCH(QString, text);
        QFETCH(bool, hasMessage);
        const lb::CommandOutcome outcome = lb::runCommand(selection, command);
        QCOMPARE(outcome.action, action);
        QCOMPARE(outcome.text, text);
        QCOMPARE(!outcome.message.isEmpty(), hasMessage);
        // Any suggestions present must be non-empty strings.
        for (const QString& s : outcome.suggestions)
            QVERIFY(!s.isEmpty());
    }

    void unknownCommandSuggestsWhatWorks() {
        const lb::CommandOutcome outcome = lb::runCommand(u"Hello"_s, u"sing it"_s);
        // An unknown command must offer at least the shorter command among its suggestions.
        QVERIFY(outcome.suggestions.contains(u"Make it shorter"_s));
    }

    void perceivedLengthCountsGraphemes() {
        // A letter with a combining accent, an emoji with a skin-tone modifier, and CJK characters
        // each count as one character per grapheme.
        QCOMPARE(lb::perceivedLength(u"e\u0301"_s), 1);
        QCOMPARE(lb::perceivedLength(u"👍🏽x"_s), 2);
        QCOMPARE(lb::perceivedLength(u"中文"_s), 2);
    }
};

PELIO_TEST(TextRulesTest)
#include "tst_TextRules.moc"
