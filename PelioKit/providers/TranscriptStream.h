#pragma once

#include "core/Cancellation.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace pelio {

namespace detail {
struct TranscriptStreamState;
struct TranscriptStreamEnd;
} // namespace detail

// How a live-transcript stream ended.
enum class TranscriptStreamTermination {
    finished,  // the producer ended it
    cancelled, // the consumer stopped listening first
};

// The consumer side of a live transcript: the texts a recogniser yields, in order, with unbounded buffering,
// until the recogniser ends the stream. Copies share one stream; when the last copy is gone, or on
// stopListening(), or when a wait for the next text is cancelled, the consumer has stopped listening and the
// producer is told (its termination handler runs).
class TranscriptStream {
public:
    // The next text; nothing once the stream has ended and every earlier text was taken. A cancelled wait
    // throws CancellationError and stops listening.
    QCoro::Task<std::optional<QString>> next(core::CancellationToken token = {}) const;
    // Stops listening: buffered texts are dropped, the producer is told, later next() calls answer nothing.
    void stopListening() const;
    // Ended, by either side.
    bool isTerminated() const;

private:
    friend class TranscriptStreamProducer;
    explicit TranscriptStream(std::shared_ptr<detail::TranscriptStreamEnd> consumer)
        : m_consumer(std::move(consumer)) {}
    std::shared_ptr<detail::TranscriptStreamEnd> m_consumer;
};

// The producer side, kept by the recogniser. Copies share one stream; when the last copy is gone the stream
// is finished.
class TranscriptStreamProducer {
public:
    using TerminationHandler = std::function<void(TranscriptStreamTermination)>;

    // A new stream. `onTermination` runs once, when the stream ends by either side, on the thread that ends
    // it (possibly inside finish(), stopListening() or a destructor): it should only post work or set flags.
    static std::pair<TranscriptStream, TranscriptStreamProducer> make(TerminationHandler onTermination = {});

    // Appends a text for the consumer. False, and nothing is kept, once the stream has ended.
    bool yield(QString text) const;
    // Ends the stream: the consumer takes what is buffered and then sees the end. Later calls do nothing.
    void finish() const;
    bool isTerminated() const;

private:
    explicit TranscriptStreamProducer(std::shared_ptr<detail::TranscriptStreamEnd> producer)
        : m_producer(std::move(producer)) {}
    std::shared_ptr<detail::TranscriptStreamEnd> m_producer;
};

// A live transcript for a recogniser living on `context`'s thread: when the stream ends or its consumer stops
// listening, `onTermination` runs there later, queued (never inside the call that ended the stream), and
// not at all once `context` is gone.
std::pair<TranscriptStream, TranscriptStreamProducer> makeRecogniserStream(QObject* context,
                                                                          std::function<void()> onTermination);

} // namespace pelio
