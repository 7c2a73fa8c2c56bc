/*
 * Feeds speech synthesised by flite and converted by sox into recognisers made by
 * lb::PocketSphinxFactory. The checks cover the exact grammar text, partial hypotheses that arrive
 * during the audio, a clean start after an abandoned session, how many decoders stay loaded, and a
 * missing grammar being reported. initTestCase stops the class when either tool is missing.
 */
#include "Recognizer.h"
#include "TestRegistry.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <vector>

using namespace Qt::StringLiterals;

// Speech synthesised with flite's "rms" voice (the test speech of scripts/speak) and resampled by sox to
// 16 kHz 16-bit mono PCM.
QByteArray synthesizeSpeech(const QString& text, const QString& folder) {
    // Both intermediate files go into the caller's folder. Any nonzero tool exit or an unreadable
    // output gives an empty array, which callers reject with QVERIFY.
    const QString wav = folder + u"/speech.wav"_s;
    const QString raw = folder + u"/speech.raw"_s;
    if (QProcess::execute(u"flite"_s, {u"-voice"_s, u"rms"_s, u"-t"_s, text, u"-o"_s, wav}) != 0)
        return {};
    if (QProcess::execute(u"sox"_s, {wav, u"-r"_s, u"16000"_s, u"-c"_s, u"1"_s, u"-b"_s, u"16"_s, u"-e"_s,
                                      u"signed-integer"_s, raw}) != 0)
        return {};
    QFile file(raw);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Half a second of silence on both sides, as a speaker leaves it.
    const QByteArray silence(16000, '\0');
    return silence + file.readAll() + silence;
}

QString testGrammarPath() { return QStringLiteral(PELIO_LOCAL_BACKEND_TEST_DIR) + u"/data/commands.jsgf"_s; }

class RecognitionTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() {
        QVERIFY2(!QStandardPaths::findExecutable(u"flite"_s).isEmpty(), "flite is needed (scripts/setup)");
        QVERIFY2(!QStandardPaths::findExecutable(u"sox"_s).isEmpty(), "sox is needed (scripts/setup)");
    }

    void grammarGivesExactText_data() {
        QTest::addColumn<QString>("spoken");
        QTest::newRow("dictation") << u"send the report tomorrow"_s;
        QTest::newRow("command") << u"make it shorter"_s;
        QTest::newRow("case command") << u"upper case"_s;
    }
    void grammarGivesExactText() {
        QFETCH(QString, spoken);
        QTemporaryDir dir;
        const QByteArray pcm = synthesizeSpeech(spoken, dir.path());
        QVERIFY(!pcm.isEmpty());
        lb::PocketSphinxFactory factory(QStringLiteral(PELIO_LOCAL_BACKEND_MODEL_DIR), testGrammarPath());
        QString error;
        QVERIFY2(factory.check(&error), qPrintable(error));
        auto recognizer = factory.create();
        QStringList partials;
        // Chunks of 3200 bytes are 1600 samples, or 0.1 s; std::min shortens the last chunk. Only
        // hypotheses that differ from the previous one are recorded.
        for (qsizetype at = 0; at < pcm.size(); at += 3200) {
            const QString hypothesis = recognizer->feed(QByteArrayView(pcm).sliced(at, std::min<qsizetype>(3200, pcm.size() - at)));
            if (partials.isEmpty() || partials.last() != hypothesis)
                partials.append(hypothesis);
        }
        QCOMPARE(recognizer->finish(), spoken);
        // Partial hypotheses arrive while the audio does, not only at the end.
        QVERIFY2(partials.size() >= 2, qPrintable(partials.join(u" | "_s)));
    }

    // The first recogniser takes half of "hello world" and is destroyed at the end of its scope
    // without finish. The next recogniser must then give exactly "lower case", with nothing
    // carried over.
    void decoderReuseStartsClean() {
        QTemporaryDir dir;
        const QByteArray first = synthesizeSpeech(u"hello world"_s, dir.path());
        const QByteArray second = synthesizeSpeech(u"lower case"_s, dir.path());
        lb::PocketSphinxFactory factory(QStringLiteral(PELIO_LOCAL_BACKEND_MODEL_DIR), testGrammarPath());
        QString error;
        QVERIFY(factory.check(&error));
        {
            // Abandoned mid-utterance, as when a client disconnects.
            auto abandoned = factory.create();
            abandoned->feed(QByteArrayView(first).first(first.size() / 2));
        }
        auto next = factory.create();
        next->feed(second);
        QCOMPARE(next->finish(), u"lower case"_s);
    }

    // A decoder holds tens of megabytes; once its session ends, only the few kept for the next sessions stay.
    void endedSessionsFreeTheirDecoders() {
        QTemporaryDir dir;
        const QByteArray speech = synthesizeSpeech(u"upper case"_s, dir.path());
        lb::PocketSphinxFactory factory(QStringLiteral(PELIO_LOCAL_BACKEND_MODEL_DIR), testGrammarPath());
        QString error;
        QVERIFY2(factory.check(&error), qPrintable(error));
        std::vector<std::unique_ptr<lb::Recognizer>> sessions;
        // Each of the three sessions is fed half an utterance, so each holds a decoder of its own.
        for (int i = 0; i < 3; ++i) {
            sessions.push_back(factory.create());
            sessions.back()->feed(QByteArrayView(speech).first(speech.size() / 2));
        }
        QCOMPARE(factory.loadedDecoders(), 3);
        sessions.clear();
        // Ending the sessions unloads every decoder beyond idleDecodersKept. Creating a session
        // afterwards reuses a kept decoder instead of loading another.
        QCOMPARE(factory.loadedDecoders(), lb::PocketSphinxFactory::idleDecodersKept);

        // The one kept serves the next session as a fresh one.
        auto next = factory.create();
        QCOMPARE(factory.loadedDecoders(), lb::PocketSphinxFactory::idleDecodersKept);
        next->feed(speech);
        QCOMPARE(next->finish(), u"upper case"_s);
    }

    // check must fail, and its error must name the grammar path.
    void missingGrammarIsReported() {
        lb::PocketSphinxFactory factory(QStringLiteral(PELIO_LOCAL_BACKEND_MODEL_DIR), u"/nonexistent.jsgf"_s);
        QString error;
        QVERIFY(!factory.check(&error));
        QVERIFY(error.contains(u"/nonexistent.jsgf"_s));
    }
};

PELIO_TEST(RecognitionTest)
#include "tst_Recognition.moc"
