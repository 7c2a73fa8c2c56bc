#pragma once

#include "Cancellation.h"

#include <QAbstractEventDispatcher>
#include <QMetaObject>
#include <QPointer>
#include <QThread>

#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <optional>
#include <type_traits>
#include <variant>

namespace pelio::core {

namespace detail {
// Posts `fn` to the event loop of `thread` (after whatever is already queued there).
void postToThread(QThread* thread, std::function<void()> fn);
} // namespace detail

// A suspension point resumed exactly once: by a value, an error or the waiting task's cancellation,
// whichever comes first. Copies share the same waiter, so one copy can be parked in a field while the
// task awaits another. The task is resumed through its owner's event loop (the thread that created the
// waiter), never re-entrantly from inside resume(). Later resumes are no-ops that report `false`.
// A wait whose token is cancelled by the time the task runs again throws CancellationError, even when an
// outcome arrived first: a task woken in the same event-loop pass as its cancellation must not act.
template <typename T = void>
class OneShot {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    struct State {
        std::mutex mutex;
        QPointer<QThread> owner = QThread::currentThread();
        std::optional<std::variant<Stored, std::exception_ptr>> outcome;
        std::coroutine_handle<> waiting;
        bool awaited = false;
    };

public:
    OneShot() : d(std::make_shared<State>()) {}

    // Resumes the waiting task with a value (or without one, for OneShot<void>). False when already resumed.
    template <typename U = T>
        requires(!std::is_void_v<U>)
    bool resume(U value) {
        return settle(d, Stored(std::move(value)));
    }
    template <typename U = T>
        requires std::is_void_v<U>
    bool resume() {
        return settle(d, std::monostate{});
    }
    // Resumes the waiting task by throwing `error` in it. False when already resumed.
    bool fail(std::exception_ptr error) { return settle(d, std::move(error)); }
    template <typename E>
    bool fail(E error) {
        return fail(std::make_exception_ptr(std::move(error)));
    }

    bool isResumed() const {
        std::lock_guard lock(d->mutex);
        return d->outcome.has_value();
    }

    // Awaitable once. When `token` is cancelled first, the wait throws CancellationError and the waiter is spent.
    auto wait(CancellationToken token = {}) { return Awaiter{d, std::move(token), {}}; }

private:
    struct Awaiter {
        std::shared_ptr<State> state;
        CancellationToken token;
        CancellationRegistration registration;

        bool await_ready() const {
            std::lock_guard lock(state->mutex);
            // A second waiter would take the first one's place and leave it suspended for ever.
            if (state->awaited)
                throw std::logic_error("a one-shot waiter can be awaited only once");
            state->awaited = true;
            return state->outcome.has_value();
        }
        void await_suspend(std::coroutine_handle<> handle) {
            {
                std::lock_guard lock(state->mutex);
                state->waiting = handle;
                if (state->outcome) {
                    post(state);
                    return;
                }
            }
            std::weak_ptr<State> weak = state;
            registration = token.onCancel([weak] {
                if (auto s = weak.lock())
                    settle(s, std::make_exception_ptr(CancellationError()));
            });
        }
        T await_resume() {
            registration.reset();
            std::variant<Stored, std::exception_ptr> outcome = [&] {
                std::lock_guard lock(state->mutex);
                state->waiting = {};
                return std::move(*state->outcome);
            }();
            token.throwIfCancelled();
            if (auto* error = std::get_if<std::exception_ptr>(&outcome))
                std::rethrow_exception(*error);
            if constexpr (!std::is_void_v<T>)
                return std::move(std::get<Stored>(outcome));
        }
    };

    static void post(const std::shared_ptr<State>& state) {
        // Keeps the state alive until the task has taken its outcome.
        detail::postToThread(state->owner.data(), [state] {
            std::coroutine_handle<> handle;
            {
                std::lock_guard lock(state->mutex);
                handle = state->waiting;
            }
            if (handle)
                handle.resume();
        });
    }

    static bool settle(const std::shared_ptr<State>& state, std::variant<Stored, std::exception_ptr> outcome) {
        std::lock_guard lock(state->mutex);
        if (state->outcome)
            return false;
        state->outcome = std::move(outcome);
        if (state->waiting)
            post(state);
        return true;
    }

    std::shared_ptr<State> d;
};

} // namespace pelio::core
