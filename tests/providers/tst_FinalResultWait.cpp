#include "ManualClock.h"
#include "TaskOutcome.h"
#include "TestRegistry.h"

#include "providers/FinalResultWait.h"

#include <QTest>

using namespace pelio;
using namespace pelio::test;
using namespace std::chrono_literals;

class FinalResultWaitTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void releasedWhileWaiting() {
        ManualClock clock;
        FinalResultWait final;
        auto waiting = startTask(final.wait(clock, 8000ms));
        drainEvents();
        QVERIFY(final.isParked());
        final.release();
        QVERIFY(spinUntil([&] { return waiting->done; }));
        QVERIFY(!final.isParked());
    }

    // The result can arrive while the end of the audio is still being sent: the wait that follows must not
    // sit out its eight seconds.
    void releasedBeforeTheWaitIsKept() {
        ManualClock clock;
        FinalResultWait final;
        final.release();
        QVERIFY(runToEnd(final.wait(clock, 8000ms)).succeeded());

        // A new recognition forgets it: only the timer ends the wait then.
        final.rearm();
        auto waiting = startTask(final.wait(clock, 8000ms));
        drainEvents();
        QVERIFY(!waiting->done);
        clock.advance(8000ms);
        QVERIFY(spinUntil([&] { return waiting->done; }));
        QVERIFY(waiting->succeeded());
    }
};

PELIO_TEST(FinalResultWaitTests)

#include "tst_FinalResultWait.moc"
