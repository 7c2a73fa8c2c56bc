/*
 * Exercises the project's async primitives: cancellation sources and tokens, one-shot waiters, the
 * manual and system clocks, started tasks with their handles, and withTimeout. Each QTest class is
 * registered through PELIO_TEST. Most tests start a coroutine through capture, which records in an
 * Outcome whether the awaited thing gave a value, threw CancellationError or threw another
 * exception. Because resumptions are queued rather than run inline, tests follow the order start
 * the wait, trigger it, call test::drainEvents, then check. ManualClock lets tests move time on
 * explicitly with advance and fireWithoutRunning.
 */
#include "ManualClock.h"
#include "TestRegistry.h"

#include "core/Cancellation.h"
#include "core/OneShot.h"
#include "core/Race.h"
#include "core/TaskHandle.h"

#include <QTest>

#include <optional>
#include <stdexcept>

using namespace pelio;
using namespace pelio::core;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

// What a finished wait produced, as a test sees it.
template <typename T>
struct Outcome {
    // Set after any of the three endings, exceptions included, so a test can tell a
    // still-suspended wait from a finished one.
    bool done = false;
    // std::optional<void> is not allowed, so a void wait uses optional<bool>. capture never fills
    // it for void, so it stays empty.
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    bool cancelled = false;
    QString error;
};

// T is given explicitly because it picks the Outcome type and whether a value is stored; Awaitable
// is deduced. The coroutine writes through out after suspending, so the Outcome must outlive the
// wait.
template <typename T, typename Awaitable>
QCoro::Task<void> capture(Awaitable awaitable, Outcome<T>* out) {
    // The CancellationError handler comes first, so cancellation lands in cancelled rather than as
    // error text even if that type derives from std::exception.
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(awaitable);
        } else {
            // Assigned only when the await returns normally, so a throw leaves value empty;
            // several tests check !out.value for that.
            out->value = co_await std::move(awaitable);
        }
    } catch (const CancellationError&) {
        out->cancelled = true;
    } catch (const std::exception& e) {
        out->error = QString::fromUtf8(e.what());
    }
    out->done = true;
}

} // namespace

class CancellationTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Dropping the object returned by onCancel unregisters the callback, so second stays 0. A
    // second cancel() does not run callbacks again, so first stays 1.
    void callbacksRunOnceAndRegistrationsUnregister() {
        CancellationSource source;
        int first = 0, second = 0;
        auto kept = source.token().onCancel([&] { ++first; });
        {
            auto dropped = source.token().onCancel([&] { ++second; });
        }
        source.cancel();
        source.cancel();
        QCOMPARE(first, 1);
        QCOMPARE(second, 0);
        QVERIFY(source.token().isCancelled());
        QVERIFY_THROWS_EXCEPTION(CancellationError, source.token().throwIfCancelled());
    }

    // A callback added to an already cancelled token runs synchronously inside onCancel, before it
    // returns.
    void registeringOnACancelledTokenRunsAtOnce() {
        CancellationSource source;
        source.cancel();
        bool ran = false;
        auto registration = source.token().onCancel([&] { ran = true; });
        QVERIFY(ran);
    }

    // A source built from a parent token follows only downward: cancelling child reaches neither
    // parent nor sibling, while cancelling parent reaches sibling.
    void childFollowsParentButNotTheOtherWay() {
        CancellationSource parent;
        CancellationSource child(parent.token());
        CancellationSource sibling(parent.token());
        child.cancel();
        QVERIFY(!parent.isCancelled());
        QVERIFY(!sibling.isCancelled());
        parent.cancel();
        QVERIFY(sibling.isCancelled());
    }

    void defaultTokenIsNeverCancelled() {
        CancellationToken token;
        QVERIFY(!token.isCancelled());
        // QFAIL inside the callback would fail the test if a default-constructed token ever ran
        // it.
        auto registration = token.onCancel([] { QFAIL("must not run"); });
    }
};
PELIO_TEST(CancellationTests)

class OneShotTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void resumeBeforeOrAfterTheWaitIsConsumedOnce_data() {
        QTest::addColumn<bool>("resumeFirst");
        QTest::newRow("resumed before anyone waits") << true;
        QTest::newRow("resumed while a task waits") << false;
    }
    // resume returns true only for the first delivery; the later resume and fail both return false
    // and the value stays 7.
    void resumeBeforeOrAfterTheWaitIsConsumedOnce() {
        QFETCH(bool, resumeFirst);
        OneShot<int> waiter;
        Outcome<int> out;
        if (resumeFirst)
            QVERIFY(waiter.resume(7));
        // QCoro tasks start eagerly, so capture runs until the wait suspends, or takes the stored
        // value if it was resumed first.
        capture<int>(waiter.wait(), &out);
        if (!resumeFirst)
            QVERIFY(waiter.resume(7));
        QVERIFY(!waiter.resume(8));
        QVERIFY(!waiter.fail(std::runtime_error("late")));
        test::drainEvents();
        QVERIFY(out.done);
        QCOMPARE(out.value, 7);
    }

    // resume only queues the continuation, so the waiting task cannot run inside resume and
    // re-enter the caller's code.
    void resumptionIsQueuedNeverReentrant() {
        OneShot<> waiter;
        Outcome<void> out;
        capture<void>(waiter.wait(), &out);
        waiter.resume();
        QVERIFY2(!out.done, "the waiting task must not run inside resume()");
        test::drainEvents();
        QVERIFY(out.done);
    }

    // fail stores the exception, and it is rethrown from the waiting co_await, so capture records
    // "boom" as error text.
    void failThrowsInTheWaitingTask() {
        OneShot<QString> waiter;
        Outcome<QString> out;
        capture<QString>(waiter.wait(), &out);
        waiter.fail(std::runtime_error("boom"));
        test::drainEvents();
        QCOMPARE(out.error, u"boom"_s);
        QVERIFY(!out.value);
    }

    // Cancellation spends the waiter, so the later resume(1) returns false and the task ends as
    // cancelled.
    void cancellationWinsAndLaterResumesAreLost() {
        OneShot<int> waiter;
        CancellationSource source;
        Outcome<int> out;
        capture<int>(waiter.wait(source.token()), &out);
        source.cancel();
        QVERIFY2(!waiter.resume(1), "a waiter spent by cancellation reports a later resume as lost");
        test::drainEvents();
        QVERIFY(out.cancelled);
    }

    // With the token already cancelled, the wait ends by throwing CancellationError rather than
    // suspending.
    void waitingOnAnAlreadyCancelledTokenThrows() {
        OneShot<int> waiter;
        CancellationSource source;
        source.cancel();
        Outcome<int> out;
        capture<int>(waiter.wait(source.token()), &out);
        test::drainEvents();
        QVERIFY(out.cancelled);
    }

    // The outcome arrived, but the waiting task had not run again when its token was cancelled: the task must
    // see the cancellation, not act on the outcome.
    void cancellationAfterTheOutcomeStillWins_data() {
        QTest::addColumn<bool>("failed");
        QTest::newRow("value arrived first") << false;
        QTest::newRow("error arrived first") << true;
    }
    // The outcome is only queued when cancel() runs, and no events run in between, so cancellation
    // is what the task sees for both rows.
    void cancellationAfterTheOutcomeStillWins() {
        QFETCH(bool, failed);
        OneShot<int> waiter;
        CancellationSource source;
        Outcome<int> out;
        capture<int>(waiter.wait(source.token()), &out);
        if (failed)
            waiter.fail(std::runtime_error("late"));
        else
            waiter.resume(1);
        source.cancel();
        test::drainEvents();
        QVERIFY(out.done);
        QVERIFY(out.cancelled);
        QVERIFY(!out.value);
    }

    // The second wait fails at once, before any drain, with an error containing "only once". The
    // first stays suspended and still gets 5.
    void awaitingTwiceFailsTheSecondWaitAndKeepsTheFirst() {
        OneShot<int> waiter;
        Outcome<int> first, second;
        capture<int>(waiter.wait(), &first);
        capture<int>(waiter.wait(), &second);
        QVERIFY(second.done);
        QVERIFY(second.error.contains(u"only once"_s));
        waiter.resume(5);
        test::drainEvents();
        QCOMPARE(first.value, 5);
    }

    // The copy reaches the same waiting task, so resetting the original and resuming the copy
    // still delivers 3.
    void parkedCopyResumesTheWaitingTask() {
        std::optional<OneShot<int>> field = OneShot<int>();
        Outcome<int> out;
        capture<int>(field->wait(), &out);
        OneShot<int> parked = *field;
        field.reset();
        parked.resume(3);
        test::drainEvents();
        QCOMPARE(out.value, 3);
    }
};
PELIO_TEST(OneShotTests)

class ClockTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Sleepers wake by deadline, not start order. advance(199ms) reaches only a at 100 ms; 101 ms
    // more makes 300 ms, waking b then c. advance runs woken tasks itself, with no drain.
    void manualSleepsWakeInDeadlineOrder() {
        test::ManualClock clock;
        QStringList woke;
        auto sleeper = [&](int ms, QString name) -> QCoro::Task<void> {
            co_await clock.sleep(std::chrono::milliseconds(ms));
            woke << name;
        };
        sleeper(300, u"c"_s);
        sleeper(100, u"a"_s);
        sleeper(200, u"b"_s);
        clock.advance(199ms);
        QCOMPARE(woke, QStringList{u"a"_s});
        clock.advance(101ms);
        QCOMPARE(woke, (QStringList{u"a"_s, u"b"_s, u"c"_s}));
        QCOMPARE(clock.pendingSleeps(), 0);
    }

    // One advance moves wall time and monotonic time by the same 1500 ms.
    void manualClockAdvancesWallAndMonotonicTime() {
        test::ManualClock clock;
        const QDateTime start = clock.now();
        const auto mono = clock.monotonic();
        clock.advance(1500ms);
        QCOMPARE(start.msecsTo(clock.now()), 1500);
        QCOMPARE(clock.monotonic() - mono, std::chrono::nanoseconds(1500ms));
    }

    // Worked example: the first sleep is due at 5 s. Woken there, the loop starts a sleep due at
    // 10 s, which is still within 12 s, so ticks is 2. The third sleep is due at 15 s and needs 3
    // s more.
    void sleepStartedWhileWokenFallsDueWithinTheSameAdvance() {
        test::ManualClock clock;
        int ticks = 0;
        auto ticker = [&]() -> QCoro::Task<void> {
            for (int i = 0; i < 3; ++i) {
                co_await clock.sleep(5s);
                ++ticks;
            }
        };
        ticker();
        clock.advance(12s);
        QCOMPARE(ticks, 2);
        clock.advance(3s);
        QCOMPARE(ticks, 3);
    }

    // Cancelling removes the sleep from pendingSleeps as well as ending it.
    void cancelledSleepEndsAtOnceAndIsNotPending() {
        test::ManualClock clock;
        CancellationSource source;
        Outcome<void> out;
        capture<void>(clock.sleep(10s, source.token()), &out);
        QCOMPARE(clock.pendingSleeps(), 1);
        source.cancel();
        test::drainEvents();
        QVERIFY(out.cancelled);
        QCOMPARE(clock.pendingSleeps(), 0);
    }

    // A timer that fired in the same event-loop pass as the cancellation of its sleep: the sleep throws.
    void sleepCancelledAfterItsTimerFiredStillThrows() {
        // fireWithoutRunning fires due timers without running their tasks. That leaves a window in
        // which cancellation still makes the sleep throw.
        test::ManualClock clock;
        CancellationSource source;
        Outcome<void> out;
        capture<void>(clock.sleep(10s, source.token()), &out);
        clock.fireWithoutRunning(10s);
        QVERIFY(!out.done);
        source.cancel();
        test::drainEvents();
        QVERIFY(out.done);
        QVERIFY(out.cancelled);
    }

    // At 2 s only the 1 s sleep is due. It is woken but finishes only on drain; the 5 s sleep
    // stays pending until 3 s more reach 5 s.
    void fireWithoutRunningWakesOnlyWhatFellDue() {
        test::ManualClock clock;
        Outcome<void> soon, later;
        capture<void>(clock.sleep(1s), &soon);
        capture<void>(clock.sleep(5s), &later);
        clock.fireWithoutRunning(2s);
        QVERIFY(!soon.done);
        QCOMPARE(clock.pendingSleeps(), 1);
        test::drainEvents();
        QVERIFY(soon.done && !soon.cancelled);
        QVERIFY(!later.done);
        clock.advance(3s);
        QVERIFY(later.done);
    }

    // Uses real timers: QTRY polls for up to 2000 ms for the 1 ms sleep. The 1 h sleep ends on
    // cancellation alone, within one drain.
    void systemClockSleepsAndCancels() {
        SystemClock clock;
        Outcome<void> shortSleep;
        capture<void>(clock.sleep(1ms), &shortSleep);
        QTRY_VERIFY_WITH_TIMEOUT(shortSleep.done, 2000);
        QVERIFY(!shortSleep.cancelled);

        CancellationSource source;
        Outcome<void> longSleep;
        capture<void>(clock.sleep(1h, source.token()), &longSleep);
        source.cancel();
        test::drainEvents();
        QVERIFY(longSleep.cancelled);
    }
};
PELIO_TEST(ClockTests)

class TaskHandleTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // startTask defers each body to the event loop, so order is empty until the drain, and bodies
    // then run in the order they were started.
    void tasksStartAfterTheCurrentEventInTheOrderStarted() {
        QObject context;
        QStringList order;
        for (const QString& name : {u"first"_s, u"second"_s, u"third"_s}) {
            // name is captured by copy because the loop variable ends with each iteration; order
            // is captured by reference.
            startTask(&context, [&order, name](CancellationToken) -> QCoro::Task<void> {
                order << name;
                co_return;
            });
        }
        QVERIFY(order.isEmpty());
        test::drainEvents();
        QCOMPARE(order, (QStringList{u"first"_s, u"second"_s, u"third"_s}));
    }

    // result() yields the body's return value or rethrows its exception. The unreachable co_return
    // makes the throwing lambda a coroutine returning Task<int>.
    void resultCarriesValueOrError() {
        QObject context;
        auto ok = startTask(&context, [](CancellationToken) -> QCoro::Task<int> { co_return 42; });
        auto bad = startTask(&context, [](CancellationToken) -> QCoro::Task<int> {
            throw std::runtime_error("resolution failed");
            co_return 0;
        });
        Outcome<int> okOut, badOut;
        capture<int>(ok.result(), &okOut);
        capture<int>(bad.result(), &badOut);
        test::drainEvents();
        QCOMPARE(okOut.value, 42);
        QCOMPARE(badOut.error, u"resolution failed"_s);
        QVERIFY(ok.isFinished());
    }

    // The first drain lets the body start and suspend in the sleep. handle.cancel() cancels the
    // token passed to the body, so the sleep throws, result() reports cancellation, and later
    // advancing past 300 s resumes nothing.
    void cancelReachesTheBodyThroughItsToken() {
        QObject context;
        test::ManualClock clock;
        bool afterSleep = false;
        auto handle = startTask(&context, [&](CancellationToken token) -> QCoro::Task<void> {
            co_await clock.sleep(300s, token);
            afterSleep = true;
        });
        test::drainEvents();
        Outcome<void> out;
        capture<void>(handle.result(), &out);
        handle.cancel();
        test::drainEvents();
        QVERIFY(out.cancelled);
        QVERIFY(!afterSleep);
        clock.advance(301s);
        QVERIFY(!afterSleep);
    }

    // The context is destroyed before the deferred start runs, so the body is skipped, yet the
    // handle still reports finished.
    void bodyIsSkippedWhenTheContextIsGone() {
        bool ran = false;
        TaskHandle<void> handle;
        {
            QObject context;
            handle = startTask(&context, [&](CancellationToken) -> QCoro::Task<void> {
                ran = true;
                co_return;
            });
        }
        test::drainEvents();
        QVERIFY(!ran);
        QVERIFY(handle.isFinished());
    }
};
PELIO_TEST(TaskHandleTests)

class RaceTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The operation finishes at 9999 ms, before the 10 s timeout, so the result holds its value
    // and the timeout's sleep is gone from pendingSleeps.
    void operationBeforeTheTimeoutWins() {
        test::ManualClock clock;
        OneShot<QString> frame;
        Outcome<std::optional<QString>> out;
        capture<std::optional<QString>>(
            withTimeout(clock, 10s, [frame](CancellationToken t) mutable -> QCoro::Task<QString> {
                co_return co_await frame.wait(t);
            }),
            &out);
        clock.advance(9999ms);
        frame.resume(u"handshake"_s);
        test::drainEvents();
        QVERIFY(out.done);
        QCOMPARE(out.value->value_or(QString()), u"handshake"_s);
        QCOMPARE(clock.pendingSleeps(), 0);
    }

    // At 10 s the timeout wins. The operation's token is cancelled, its wait throws
    // CancellationError (rethrown after noting it), and the result is an empty optional.
    void timeoutCancelsTheOperation() {
        test::ManualClock clock;
        OneShot<QString> frame;
        bool operationSawCancel = false;
        Outcome<std::optional<QString>> out;
        capture<std::optional<QString>>(
            withTimeout(clock, 10s,
                        [frame, &operationSawCancel](CancellationToken t) mutable -> QCoro::Task<QString> {
                            try {
                                co_return co_await frame.wait(t);
                            } catch (const CancellationError&) {
                                operationSawCancel = true;
                                throw;
                            }
                        }),
            &out);
        clock.advance(10s);
        test::drainEvents();
        QVERIFY(out.done);
        // The outer optional is the Outcome's and is filled; the inner one is withTimeout's and is
        // empty when the timeout won.
        QVERIFY(out.value.has_value() && !out.value->has_value());
        QVERIFY(operationSawCancel);
        QVERIFY2(!frame.resume(u"late"_s), "the loser's waiter is spent");
    }

    // An exception from the operation passes through withTimeout to the caller unchanged.
    void operationErrorReachesTheCaller() {
        test::ManualClock clock;
        Outcome<bool> out;
        capture<bool>(withTimeout(clock, 10s,
                                  [](CancellationToken) -> QCoro::Task<void> {
                                      throw std::runtime_error("closed");
                                      co_return;
                                  }),
                      &out);
        test::drainEvents();
        QCOMPARE(out.error, u"closed"_s);
    }

    // For a void operation withTimeout yields a bool, true when the operation ended before the
    // timeout.
    void voidOperationReportsWhetherItFinished() {
        test::ManualClock clock;
        Outcome<bool> out;
        capture<bool>(withTimeout(clock, 8s, [](CancellationToken) -> QCoro::Task<void> { co_return; }), &out);
        test::drainEvents();
        QCOMPARE(out.value, true);
    }

    // Cancelling the caller's token cancels both the operation and the timeout: withTimeout throws
    // CancellationError and leaves no pending sleep.
    void callerCancellationCancelsBoth() {
        test::ManualClock clock;
        CancellationSource caller;
        OneShot<int> never;
        Outcome<std::optional<int>> out;
        capture<std::optional<int>>(
            withTimeout(
                clock, 30s, [never](CancellationToken t) mutable { return waitFor(never, t); }, caller.token()),
            &out);
        caller.cancel();
        test::drainEvents();
        QVERIFY(out.cancelled);
        QCOMPARE(clock.pendingSleeps(), 0);
    }

private:
    // Takes the OneShot by value, so the coroutine frame keeps its own copy, which still reaches
    // the waiting task as in the parked-copy test.
    static QCoro::Task<int> waitFor(OneShot<int> waiter, CancellationToken token) {
        co_return co_await waiter.wait(token);
    }
};
PELIO_TEST(RaceTests)

#include "tst_Primitives.moc"
