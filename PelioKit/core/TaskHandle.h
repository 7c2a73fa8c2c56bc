#pragma once

#include "Cancellation.h"
#include "OneShot.h"
#include "TaskTraits.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace pelio::core {

// A started task that can be cancelled (never awaited for that) and whose outcome can be awaited once.
// Cancelling only signals the task's token; the task notices at its next wait and ends by itself.
template <typename T = void>
class TaskHandle {
public:
    TaskHandle() = default;

    void cancel() const {
        if (d)
            d->source.cancel();
    }
    bool isCancelled() const { return d && d->source.isCancelled(); }
    bool isFinished() const { return d && d->finished; }
    CancellationToken token() const { return d ? d->source.token() : CancellationToken(); }

    // The task's value or error (CancellationError when it was cancelled). Awaitable once; `token` cancels
    // only this wait, not the task. An outcome nobody awaits is dropped silently.
    auto result(CancellationToken token = {}) const {
        return d->outcome.wait(std::move(token));
    }

    // Starts `body(token)` on `context`'s thread after the events already queued there, like a new task
    // on that thread's executor: tasks started in a row run in the order they were started. The body is
    // skipped when `context` is gone by then; it still starts when the handle was cancelled first, and
    // then sees its token cancelled.
    template <typename Body>
    static TaskHandle start(QObject* context, Body body, CancellationToken parent = {}) {
        TaskHandle handle;
        handle.d = std::make_shared<State>(parent);
        QPointer<QObject> guard(context);
        detail::postToThread(context->thread(), [guard, state = handle.d, body = std::move(body)]() mutable {
            if (!guard) {
                state->finished = true;
                state->outcome.fail(CancellationError());
                return;
            }
            run(std::move(body), state);
        });
        return handle;
    }

private:
    struct State {
        explicit State(const CancellationToken& parent) : source(parent) {}
        CancellationSource source;
        OneShot<T> outcome;
        bool finished = false;
    };

    // The body is a parameter of this coroutine so that it (and its captures) lives in the frame for the
    // whole run.
    template <typename Body>
    static QCoro::Task<void> run(Body body, std::shared_ptr<State> state) {
        std::exception_ptr error;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await body(state->source.token());
                state->finished = true;
                state->outcome.resume();
            } else {
                T value = co_await body(state->source.token());
                state->finished = true;
                state->outcome.resume(std::move(value));
            }
            co_return;
        } catch (...) {
            error = std::current_exception();
        }
        state->finished = true;
        state->outcome.fail(error);
    }

    std::shared_ptr<State> d;
};

// Starts a task on `context`'s thread (see TaskHandle::start) and deduces its value type from the body.
template <typename Body>
auto startTask(QObject* context, Body body, CancellationToken parent = {}) {
    return TaskHandle<TaskValueOf<Body, CancellationToken>>::start(context, std::move(body), std::move(parent));
}

} // namespace pelio::core
