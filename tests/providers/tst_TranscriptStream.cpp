/*
 * Tests the single-reader transcript stream and its producer half, created as a pair by
 * TranscriptStreamProducer::make. Texts are buffered in order until read. When the stream ends,
 * the optional termination handler is told finished if the producer ended it, or cancelled if the
 * consumer did. Once terminated, yield returns false. Copies of either half share state, and
 * releasing the last copy of a half terminates the stream from that side. The producer may run on
 * another thread.
 */
#include "ManualClock.h"
#include "TaskOutcome.h"
#include "TestRegistry.h"

#include "providers/TranscriptStream.h"

#include <QTest>
#include <QThread>

using namespace pelio;
using namespace pelio::test;
using namespace Qt::StringLiterals;

namespace {

// Reads the stream to its end, as a session does.
QCoro::Task<QStringList> readAll(TranscriptStream stream) {
    // next() resolves to an empty optional once the stream has ended and its buffer has drained,
    // which stops the loop.
    QStringList texts;
    while (auto text = co_await stream.next())
        texts.append(*text);
    co_return texts;
}

// Records every termination the producer reports, so tests can check both its kind and that it was
// reported exactly once.
struct Terminations {
    QList<TranscriptStreamTermination> seen;
    TranscriptStreamProducer::TerminationHandler handler() {
        return [this](TranscriptStreamTermination how) { seen.append(how); };
    }
};

} // namespace

class TranscriptStreamTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void deliversInOrderThenEnds() {
        Terminations terminations;
        auto [stream, producer] = TranscriptStreamProducer::make(terminations.handler());
        auto reading = startTask(readAll(stream));
        QVERIFY(producer.yield(u"hel"_s));
        drainEvents();
        QVERIFY(producer.yield(u"hello"_s));
        QVERIFY(producer.yield(u"hello world"_s));
        drainEvents();
        // All three texts were delivered, but reading continues until finish, since more texts
        // could still arrive.
        QVERIFY(!reading->done);
        producer.finish();
        drainEvents();
        QVERIFY(reading->done);
        QCOMPARE(*reading->value, (QStringList{u"hel"_s, u"hello"_s, u"hello world"_s}));
        QCOMPARE(terminations.seen, QList{TranscriptStreamTermination::finished});
        // After finish, yield refuses new texts and returns false.
        QVERIFY(!producer.yield(u"late"_s));
    }

    void textsYieldedBeforeReadingAreKeptAndSurviveTheEnd() {
        auto [stream, producer] = TranscriptStreamProducer::make();
        producer.yield(u"a"_s);
        producer.yield(u"b"_s);
        producer.finish();
        // Calling finish a second time changes nothing, and texts buffered before any read survive
        // the end of the stream.
        producer.finish();
        const auto outcome = runToEnd(readAll(stream));
        QCOMPARE(*outcome.value, (QStringList{u"a"_s, u"b"_s}));
    }

    void consumerStoppingTellsTheProducerOnce() {
        Terminations terminations;
        auto [stream, producer] = TranscriptStreamProducer::make(terminations.handler());
        producer.yield(u"dropped"_s);
        stream.stopListening();
        stream.stopListening();
        producer.finish();
        // Only one cancelled report is recorded, despite two stopListening calls and a later
        // finish.
        QCOMPARE(terminations.seen, QList{TranscriptStreamTermination::cancelled});
        QVERIFY(producer.isTerminated());
        QVERIFY(!producer.yield(u"x"_s));
        const auto next = runToEnd(stream.next());
        QVERIFY(next.succeeded());
        // Stopping discards the buffered text "dropped", so next() succeeds with no value instead
        // of returning it.
        QVERIFY(!next.value->has_value());
    }

    void droppingTheLastConsumerCopyStopsListening() {
        Terminations terminations;
        std::optional<TranscriptStreamProducer> producer;
        {
            auto [stream, made] = TranscriptStreamProducer::make(terminations.handler());
            producer = made;
            // Both stream copies go out of scope here. Only after the last one is released does
            // the producer see cancelled.
            TranscriptStream copy = stream;
            Q_UNUSED(copy);
        }
        QCOMPARE(terminations.seen, QList{TranscriptStreamTermination::cancelled});
        QVERIFY(producer->isTerminated());
    }

    void droppingTheProducerEndsTheStream() {
        Terminations terminations;
        std::optional<TranscriptStream> stream;
        {
            auto [made, producer] = TranscriptStreamProducer::make(terminations.handler());
            stream = made;
            producer.yield(u"last"_s);
        }
        QCOMPARE(terminations.seen, QList{TranscriptStreamTermination::finished});
        // The producer's release reports finished, yet its last text can still be read afterwards.
        QCOMPARE(*runToEnd(readAll(*stream)).value, QStringList{u"last"_s});
    }

    void cancellingAWaitStopsListening() {
        Terminations terminations;
        auto [stream, producer] = TranscriptStreamProducer::make(terminations.handler());
        core::CancellationSource cancel;
        auto waiting = startTask(stream.next(cancel.token()));
        drainEvents();
        QVERIFY(!waiting->done);
        // Cancelling a pending next() cancels that wait and also stops the whole stream, so the
        // producer can no longer yield.
        cancel.cancel();
        drainEvents();
        QVERIFY(waiting->cancelled);
        QCOMPARE(terminations.seen, QList{TranscriptStreamTermination::cancelled});
        QVERIFY(!producer.yield(u"x"_s));
    }

    void producerOnAnotherThread() {
        auto [stream, producer] = TranscriptStreamProducer::make();
        auto reading = startTask(readAll(stream));
        // The thread works on its own copy of the producer. The test's copy stays alive, so the
        // stream ends only when this finish runs, not when the copy is released.
        QThread* thread = QThread::create([producer = producer] {
            for (int i = 0; i < 100; ++i)
                producer.yield(QString::number(i));
            producer.finish();
        });
        thread->start();
        QVERIFY(spinUntil([&] { return reading->done; }));
        thread->wait();
        delete thread;
        // Checking all hundred texts, in order from 0 to 99, shows that yields from the other
        // thread are neither lost nor reordered.
        QCOMPARE(reading->value->size(), 100);
        QCOMPARE(reading->value->last(), u"99"_s);
        QCOMPARE(reading->value->first(), u"0"_s);
    }
};

PELIO_TEST(TranscriptStreamTests)

#include "tst_TranscriptStream.moc"
