/*
 * Tests the gzip helpers and the Doubao frame builder and reader. GzipTests round-trips data,
 * compares each compressed output with a freshly initialised zlib deflate stream, accepts
 * zlib-wrapped input and maps inflate failures to PelioError. DoubaoFrameTests checks the 4-byte
 * header and big-endian size that precede each client payload, the full client request's JSON,
 * and, through a data table, how readServerFrame turns relay frames into optional text, an end
 * flag and a log line.
 */
#include "DoubaoServerFrames.h"
#include "TestRegistry.h"

#include "app/PelioError.h"
#include "providers/DoubaoFrame.h"
#include "providers/Gzip.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <zlib.h>

using namespace pelio;
using namespace Qt::StringLiterals;
using namespace pelio::test::doubao;

// Lets the text column hold std::optional<QString> in QTest data rows.
Q_DECLARE_METATYPE(std::optional<QString>)

// The gzip wrapper.
class GzipTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void roundTrips_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::newRow("empty") << QByteArray();
        // 3200 zero bytes, which compress to a small member.
        QTest::newRow("one chunk of silence") << QByteArray(3200, '\0');
        QByteArray noise(200'000, '\0');
        // A fixed-seed linear congruential generator gives the same 200,000 pseudo-random bytes
        // every run, taking the top byte of each state.
        quint32 seed = 1;
        for (auto& c : noise) {
            seed = seed * 1103515245u + 12345u;
            c = static_cast<char>(seed >> 24);
        }
        // Larger than one inflate step, incompressible: the output area fills more than once.
        QTest::newRow("noise over several inflate steps") << noise;
    }
    void roundTrips() {
        QFETCH(QByteArray, input);
        const QByteArray compressed = gzip::compress(input);
        QCOMPARE(compressed.left(2), bytes({0x1f, 0x8b})); // a gzip member
        // decompress must restore every input exactly, the empty one included.
        QCOMPARE(gzip::decompress(compressed), input);
    }

    // Each member is exactly what a newly initialised stream with the same settings writes, also after
    // earlier members (the stream is reused).
    void bytesOfAFreshStream() {
        // Reference compressor: window bits 31 select a gzip wrapper around a 15-bit window,
        // memory level 9, and all input is deflated in one Z_FINISH call into a buffer sized by
        // deflateBound.
        const auto fresh = [](const QByteArray& input) {
            z_stream stream{};
            deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
            QByteArray out(static_cast<qsizetype>(deflateBound(&stream, static_cast<uLong>(input.size()))), '\0');
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.constData()));
            stream.avail_in = static_cast<uInt>(input.size());
            stream.next_out = reinterpret_cast<Bytef*>(out.data());
            stream.avail_out = static_cast<uInt>(out.size());
            deflate(&stream, Z_FINISH);
            // total_out is the number of bytes actually written, so the bound-sized buffer is cut
            // to it.
            out.truncate(static_cast<qsizetype>(stream.total_out));
            deflateEnd(&stream);
            return out;
        };
        // The repeated first input shows that a reused stream carries no state between members,
        // also after an empty one.
        const QList<QByteArray> inputs{"hello hello hello hello", QByteArray(3200, '\x11'), QByteArray(),
                                       "hello hello hello hello"};
        for (const QByteArray& input : inputs)
            QCOMPARE(gzip::compress(input), fresh(input));
    }

    void inflatesZlibStreamsToo() {
        const QByteArray text = "hello hello hello";
        const QByteArray zlibStream = qCompress(text).mid(4); // qCompress prefixes a 4-byte length
        // decompress also accepts zlib-wrapped data, not only gzip members.
        QCOMPARE(gzip::decompress(zlibStream), text);
    }

    // Input that is neither gzip nor zlib throws asrFailed whose message ends with zlib's
    // Z_DATA_ERROR code.
    void rejectsGarbageWithTheZlibCode() {
        try {
            gzip::decompress("definitely not deflate");
            // Reached only if decompress returned instead of throwing.
            QFAIL("no error");
        } catch (const PelioError& error) {
            QCOMPARE(error.kind(), PelioError::Case::asrFailed);
            QCOMPARE(error.message(), u"gzip inflate failed: "_s + QString::number(Z_DATA_ERROR));
        }
    }
};

// Building the client's frames and reading the relay's.
class DoubaoFrameTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void fullClientRequest() {
        const QByteArray frame = doubao::buildFullClientRequest(u"pelio-linux"_s);
        QCOMPARE(frame.left(4), bytes({0x11, 0x10, 0x11, 0x00}));
        // The header is followed by a 4-byte big-endian payload size counting everything after the
        // first 8 bytes.
        QCOMPARE(frame.mid(4, 4), bigEndian(quint32(frame.size() - 8)));
        // Whole expected configuration: 16 kHz, 16-bit, mono raw PCM, plus the request options.
        const QJsonObject expected{{u"user"_s, QJsonObject{{u"uid"_s, u"pelio-linux"_s}}},
                                   {u"audio"_s, QJsonObject{{u"format"_s, u"pcm"_s},
                                                            {u"codec"_s, u"raw"_s},
                                                            {u"rate"_s, 16000},
                                                            {u"bits"_s, 16},
                                                            {u"channel"_s, 1}}},
                                   {u"request"_s, QJsonObject{{u"model_name"_s, u"bigmodel"_s},
                                                              {u"enable_itn"_s, true},
                                                              {u"enable_punc"_s, true},
                                                              {u"enable_ddc"_s, false},
                                                              {u"result_type"_s, u"full"_s}}}};
        const QByteArray json = gzip::decompress(frame.mid(8));
        QCOMPARE(QJsonDocument::fromJson(json).object(), expected);
        QVERIFY(!json.contains("16000.0")); // integers stay integers
    }

    void audioFrames() {
        const QByteArray pcm(3200, '\x05');
        const QByteArray frame = doubao::buildAudioFrame(pcm, false);
        QCOMPARE(frame.left(4), bytes({0x11, 0x20, 0x01, 0x00}));
        QCOMPARE(frame.mid(4, 4), bigEndian(quint32(frame.size() - 8)));
        QCOMPARE(gzip::decompress(frame.mid(8)), pcm);

        // Empty PCM yields no payload at all: a header whose third byte differs from the non-empty
        // frame's, and a size of 0.
        QCOMPARE(doubao::buildAudioFrame({}, false), bytes({0x11, 0x20, 0x00, 0x00, 0, 0, 0, 0}));
        QCOMPARE(doubao::endOfAudioFrame(), bytes({0x11, 0x22, 0x00, 0x00, 0, 0, 0, 0}));
    }

    // Each row gives a raw relay frame, the expected text (nullopt for none), whether it ends the
    // recognition, and the expected log line (empty for none).
    void readsServerFrames_data() {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<std::optional<QString>>("text");
        QTest::addColumn<bool>("ends");
        QTest::addColumn<QString>("logLine");

        const std::optional<QString> none;
        // Announces a 7-byte payload but is too short to hold even the size field in full.
        const QByteArray truncatedSize = bytes({0x11, 0x91, 0x11, 0x00, 0, 0, 0, 7, 0, 0});
        QTest::newRow("result") << resultFrame(u"hello"_s) << std::optional(u"hello"_s) << false << QString();
        QTest::newRow("sequence and last flags (0x93): size at offset 8")
            << resultFrame(u"hello world"_s, 0x3) << std::optional(u"hello world"_s) << true << QString();
        QTest::newRow("uncompressed JSON")
            << resultFrame(u"plain"_s, 0x2, false) << std::optional(u"plain"_s) << true << QString();
        // Frames too short to read yield nothing: no text, no end, no log.
        QTest::newRow("shorter than four bytes") << bytes({0x11, 0x90, 0x11}) << none << false << QString();
        QTest::newRow("too short for the size") << truncatedSize << none << false << QString();
        QTest::newRow("empty final result ends")
            << bytes({0x11, 0x92, 0x11, 0x00, 0, 0, 0, 0}) << none << true << QString();
        // A size of 50 with only two payload bytes gives no text, yet the frame still ends.
        QTest::newRow("payload cut short, last flag")
            << bytes({0x11, 0x92, 0x11, 0x00, 0, 0, 0, 50, 1, 2}) << none << true << QString();
        // A payload that fails to decompress is logged and neither yields text nor ends.
        QTest::newRow("payload not gzip") << bytes({0x11, 0x90, 0x11, 0x00, 0, 0, 0, 3}) + "abc" << none
                                          << false << u"[DoubaoASR] Failed to decompress response"_s;
        // JSON that is not an object is dropped without ending despite the last flag, while an
        // object without result text does end.
        QTest::newRow("JSON not an object, last flag")
            << bytes({0x11, 0x92, 0x10, 0x00, 0, 0, 0, 2}) + "[]" << none << false << QString();
        QTest::newRow("no result text")
            << bytes({0x11, 0x92, 0x10, 0x00, 0, 0, 0, 2}) + "{}" << none << true << QString();
        QTest::newRow("error frame") << errorFrame(45, "bad") << none << true
                                     << u"[DoubaoASR] Error [45]: bad"_s;
        QTest::newRow("error frame of 10 bytes")
            << errorFrame(45, "").left(10) << none << true << u"[DoubaoASR] Error response too short"_s;
        // Cutting the frame inside its message keeps the code but logs Unknown as the text.
        QTest::newRow("error message cut short")
            << errorFrame(7, "abcdef").left(14) << none << true << u"[DoubaoASR] Error [7]: Unknown"_s;
        // The largest 32-bit code prints unsigned, and a message that is not UTF-8 also falls back
        // to Unknown.
        QTest::newRow("error message not UTF-8") << errorFrame(4294967295u, "\xff\xfe") << none << true
                                                 << u"[DoubaoASR] Error [4294967295]: Unknown"_s;
        // A frame of another type is ignored: no text, no end, no log.
        QTest::newRow("other type") << bytes({0x11, 0xB0, 0x00, 0x00, 0, 0, 0, 0}) << none << false
                                    << QString();
    }
    void readsServerFrames() {
        QFETCH(QByteArray, frame);
        QFETCH(std::optional<QString>, text);
        QFETCH(bool, ends);
        QFETCH(QString, logLine);
        const doubao::ServerFrame reading = doubao::readServerFrame(frame);
        QCOMPARE(reading.text, text);
        QCOMPARE(reading.ends, ends);
        QCOMPARE(reading.logLine, logLine);
    }
};

PELIO_TEST(GzipTests)
PELIO_TEST(DoubaoFrameTests)

#include "tst_DoubaoFrame.moc"
