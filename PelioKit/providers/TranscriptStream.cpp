/*
 * Implements a single-producer, single-consumer text channel between a recogniser and its reader.
 * Both handles hold a TranscriptStreamEnd over one shared TranscriptStreamState: the consumer's
 * end terminates as cancelled and the producer's as finished, either explicitly or when that end's
 * last copy is destroyed. yield appends under the mutex and wakes a parked wait, while nextText
 * loops, either taking the front text or parking a OneShot until woken. terminate records only the
 * first end, resumes any parked wait and then runs the termination handler. makeRecogniserStream
 * wraps that handler so it is posted to a context object's thread.
 */
#include "TranscriptStream.h"

#include "core/OneShot.h"

#include <QPointer>

#include <deque>
#include <mutex>

namespace pelio {

namespace detail {

struct TranscriptStreamState {
    std::mutex mutex;
    std::deque<QString> buffer;
    bool finished = false;  // the producer ended it: buffered texts are still delivered
    bool cancelled = false; // the consumer stopped listening: nothing more is delivered
    // At most one parked wait: nextText sets it under the lock, and yield or terminate takes it
    // out under the lock before resuming it.
    std::optional<core::OneShot<>> waiter;
    // Moved out on the first termination, so the handler runs at most once.
    TranscriptStreamProducer::TerminationHandler onTermination;

    bool isTerminated() {
        std::lock_guard lock(mutex);
        return finished || cancelled;
    }

    // Ends the stream from one side; the first end runs the handler (outside the lock).
    void terminate(TranscriptStreamTermination how) {
        TranscriptStreamProducer::TerminationHandler handler;
        std::optional<core::OneShot<>> parked;
        {
            std::lock_guard lock(mutex);
            // A cancel drops buffered texts even when the producer already finished. With two
            // texts buffered after finish(), stopListening() clears them, sets cancelled so later
            // next() calls answer nothing, and does not rerun the handler.
            if (how == TranscriptStreamTermination::cancelled)
                buffer.clear();
            if (finished || cancelled) {
                if (how == TranscriptStreamTermination::cancelled)
                    cancelled = true;
                return;
            }
            (how == TranscriptStreamTermination::finished ? finished : cancelled) = true;
            handler = std::move(onTermination);
            onTermination = nullptr;
            parked = std::exchange(waiter, std::nullopt);
        }
        // Both the resume and the handler run after the lock is released, so code they trigger can
        // take the non-recursive mutex again.
        if (parked)
            parked->resume();
        if (handler)
            handler(how);
    }
};

// One side of a stream; the side ends the stream when its last copy goes.
struct TranscriptStreamEnd {
    TranscriptStreamEnd(std::shared_ptr<TranscriptStreamState> shared, TranscriptStreamTermination end)
        : state(std::move(shared)), endsAs(end) {}
    // Copies are forbidden so that each side has exactly one end object, shared through
    // shared_ptr, whose destructor fires once when the last handle of that side goes.
    TranscriptStreamEnd(const TranscriptStreamEnd&) = delete;
    TranscriptStreamEnd& operator=(const TranscriptStreamEnd&) = delete;
    ~TranscriptStreamEnd() { state->terminate(endsAs); }

    std::shared_ptr<TranscriptStreamState> state;
    TranscriptStreamTermination endsAs;
};

} // namespace detail

namespace {
// The consumer's state rather than `this` lives in the frame, so a stream copied or dropped while a wait
// is pending stays sound.
QCoro::Task<std::optional<QString>> nextText(std::shared_ptr<detail::TranscriptStreamEnd> consumer,
                                             core::CancellationToken token) {
    detail::TranscriptStreamState& state = *consumer->state;
    // The check order matters: cancelled wins over everything, then buffered texts, then finished.
    // So after finish() with ["a", "b"] buffered, next() gives "a", then "b", then nothing.
    for (;;) {
        token.throwIfCancelled();
        core::OneShot<> waiter;
        {
            std::lock_guard lock(state.mutex);
            if (state.cancelled)
                co_return std::nullopt;
            if (!state.buffer.empty()) {
                QString text = std::move(state.buffer.front());
                state.buffer.pop_front();
                co_return text;
            }
            if (state.finished)
                co_return std::nullopt;
            // Parks this wait; once yield or terminate resumes it, the loop checks the state again
            // from the top.
            state.waiter = waiter;
        }
        try {
            co_await waiter.wait(token);
        } catch (const core::CancellationError&) {
            // A consumer whose wait is cancelled has stopped listening.
            state.terminate(TranscriptStreamTermination::cancelled);
            throw;
        }
    }
}
} // namespace

QCoro::Task<std::optional<QString>> TranscriptStream::next(core::CancellationToken token) const {
    return nextText(m_consumer, std::move(token));
}

void TranscriptStream::stopListening() const {
    m_consumer->state->terminate(TranscriptStreamTermination::cancelled);
}

bool TranscriptStream::isTerminated() const {
    return m_consumer->state->isTerminated();
}

std::pair<TranscriptStream, TranscriptStreamProducer>
TranscriptStreamProducer::make(TerminationHandler onTermination) {
    auto state = std::make_shared<detail::TranscriptStreamState>();
    state->onTermination = std::move(onTermination);
    // The consumer's end terminates as cancelled and the producer's as finished, which is how
    // TranscriptStreamTermination reports which side ended first.
    return {TranscriptStream(
                std::make_shared<detail::TranscriptStreamEnd>(state, TranscriptStreamTermination::cancelled)),
            TranscriptStreamProducer(
                std::make_shared<detail::TranscriptStreamEnd>(state, TranscriptStreamTermination::finished))};
}

bool TranscriptStreamProducer::yield(QString text) const {
    detail::TranscriptStreamState& state = *m_producer->state;
    std::optional<core::OneShot<>> parked;
    {
        std::lock_guard lock(state.mutex);
        // A text yielded after either end is refused and discarded.
        if (state.finished || state.cancelled)
            return false;
        state.buffer.push_back(std::move(text));
        parked = std::exchange(state.waiter, std::nullopt);
    }
    if (parked)
        parked->resume();
    return true;
}

void TranscriptStreamProducer::finish() const {
    m_producer->state->terminate(TranscriptStreamTermination::finished);
}

bool TranscriptStreamProducer::isTerminated() const {
    return m_producer->state->isTerminated();
}

std::pair<TranscriptStream, TranscriptStreamProducer> makeRecogniserStream(QObject* context,
                                                                          std::function<void()> onTermination) {
    // The handler ignores how the stream ended. The context is checked when posting and again when
    // the queued call runs, because it may be destroyed in between.
    QPointer<QObject> weak(context);
    return TranscriptStreamProducer::make([weak, onTermination](TranscriptStreamTermination) {
        if (QObject* target = weak.data())
            QMetaObject::invokeMethod(target, [weak, onTermination] {
                if (weak)
                    onTermination();
            }, Qt::QueuedConnection);
    });
}

} // namespace pelio
