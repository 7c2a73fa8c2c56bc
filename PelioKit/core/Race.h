#pragma once

#include "Cancellation.h"
#include "Clock.h"
#include "OneShot.h"
#include "TaskTraits.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <variant>

namespace pelio::core {

// What a timed operation yields: its value, or nothing when the time ran out (for a void operation, whether
// it finished in time).
template <typename T>
using TimedResult = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

namespace detail {
template <typename T>
using RaceOutcome = std::variant<std::monostate /* timed out */,
                                 std::conditional_t<std::is_void_v<T>, std::monostate, T>>;

template <typename T, typename Op>
QCoro::Task<void> runRacer(Op op, CancellationToken token, OneShot<RaceOutcome<T>> winner) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await op(token);
            winner.resume(RaceOutcome<T>(std::in_place_index<1>, std::monostate{}));
        } else {
            winner.resume(RaceOutcome<T>(std::in_place_index<1>, co_await op(token)));
        }
    } catch (...) {
        winner.fail(std::current_exception());
    }
}

template <typename T>
QCoro::Task<void> runTimer(Clock& clock, std::chrono::milliseconds timeout, CancellationToken token,
                           OneShot<RaceOutcome<T>> winner) {
    try {
        co_await clock.sleep(timeout, token);
        winner.resume(RaceOutcome<T>(std::in_place_index<0>));
    } catch (...) {
        // Cancelled because the operation won: nothing to report.
    }
}
} // namespace detail

// Races `op(token)` against `clock.sleep(timeout)`. The first to finish wins; the loser's token is cancelled
// and it is not awaited, so `op` must not capture anything that dies with the caller (capture `this` of an
// object that outlives the race, or values). An error thrown by `op` before the timeout reaches the caller.
// Cancelling `token` cancels both and throws CancellationError.
//
//     auto frame = co_await withTimeout(clock, 10s, [this](CancellationToken t) { return receive(t); }, token);
//     if (!frame) throw PelioError::asrFailed(u"... timed out (10s)"_s);
template <typename Op, typename T = TaskValueOf<Op, CancellationToken>>
QCoro::Task<TimedResult<T>> withTimeout(Clock& clock, std::chrono::milliseconds timeout, Op op,
                                        CancellationToken token = {}) {
    token.throwIfCancelled();
    CancellationSource racers(token);
    OneShot<detail::RaceOutcome<T>> winner;
    detail::runRacer<T>(std::move(op), racers.token(), winner);
    detail::runTimer<T>(clock, timeout, racers.token(), winner);

    std::exception_ptr error;
    std::optional<detail::RaceOutcome<T>> outcome;
    try {
        outcome = co_await winner.wait(token);
    } catch (...) {
        error = std::current_exception();
    }
    racers.cancel();
    if (error)
        std::rethrow_exception(error);

    if constexpr (std::is_void_v<T>) {
        co_return outcome->index() == 1;
    } else {
        if (outcome->index() == 0)
            co_return std::nullopt;
        co_return std::move(std::get<1>(*outcome));
    }
}

} // namespace pelio::core
