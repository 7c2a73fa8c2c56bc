#pragma once

#include "ASRProvider.h"
#include "FinalResultWait.h"
#include "RealtimeSessionCache.h"
#include "RealtimeSocket.h"
#include "RealtimeState.h"
#include "SessionSeedable.h"
#include "TranscriptStream.h"

#include "core/Cancellation.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace pelio {

class APIClient;
namespace core {
class Clock;
}

// What the two streaming recognisers share: the life of one recognition over the backend's relay. A start
// obtains a realtime session, connects, lets the protocol perform its handshake, flushes the audio that
// arrived meanwhile and hands out the live transcript; audio is buffered while connecting, sent while
// streaming and dropped otherwise; a stop ends the audio and waits up to 8 seconds for the final result;
// a cleanup closes everything and is safe in any state. The protocols fill in the wire format.
// Lives on one thread; every member is called there.
class RealtimeRecogniser : public QObject, public ASRProvider, public SessionSeedable {
    Q_OBJECT
public:
    using State = RealtimeState;

    static constexpr std::chrono::milliseconds finalResultTimeout{8'000};
    static constexpr double sessionURLRefreshMargin = RealtimeSessionCache::refreshMargin;

    ~RealtimeRecogniser() override;

    QCoro::Task<TranscriptStream> startStreaming(PartialCallback partialCallback,
                                                 core::CancellationToken token = {}) final;
    QCoro::Task<void> sendAudio(QByteArray chunk, core::CancellationToken token = {}) final;
    QCoro::Task<QString> stopStreaming() final;
    QCoro::Task<void> cleanup() final;
    QCoro::Task<void> seedSession(RealtimeSessionResponse session) final;

    State state() const { return m_state; }
    RealtimeSessionCache& sessionCache() { return m_sessionCache; }

protected:
    using SocketPtr = std::shared_ptr<RealtimeSocket>;
    using Headers = QList<std::pair<QByteArray, QByteArray>>;

    // `api` and `clock` must outlive the recogniser.
    RealtimeRecogniser(APIClient& api, core::Clock& clock, RealtimeSocketOptions socketOptions,
                       RealtimeSessionConfig sessionConfig, QObject* parent);

    // The protocol's parts, in the order a recognition uses them.
    virtual void resetTranscript() = 0;
    virtual Headers connectionHeaders() = 0;
    // Runs on the opened connection while connecting; `token` is cancelled by a cleanup.
    virtual QCoro::Task<void> performHandshake(SocketPtr socket, core::CancellationToken token) = 0;
    // The chunks that arrived while connecting, in order, sent right after the handshake; a failed send is
    // not reported (later chunks report their own failures).
    virtual QCoro::Task<void> flushPendingAudio(SocketPtr socket, QList<QByteArray> chunks) = 0;
    virtual QCoro::Task<void> sendChunk(SocketPtr socket, QByteArray chunk, core::CancellationToken token) = 0;
    // One message received while streaming or stopping.
    virtual void handleMessage(const RealtimeSocket::Message& message) = 0;
    // Signals the end of the audio; failures are not reported (the final wait still runs).
    virtual QCoro::Task<void> sendEndOfAudio(SocketPtr socket) = 0;
    // The whole text recognised so far, untrimmed.
    virtual QString transcriptText() const = 0;
    // Called by every cleanup, after the connection is taken.
    virtual void onCleanup() {}
    // "[DoubaoASR]", "[QwenASR]": starts the client's diagnostic lines.
    virtual QString logPrefix() const = 0;

    // Hands `text` to the partial callback and the live transcript.
    void deliver(const QString& text);
    // Releases the final wait and ends the live transcript.
    void finishStreams();

    core::Clock& m_clock;

private:
    QCoro::Task<void> receiveLoop(SocketPtr socket);
    void closeConnection();

    RealtimeSocketOptions m_socketOptions;
    RealtimeSessionCache m_sessionCache;

    State m_state = State::idle;
    SocketPtr m_webSocketTask;
    QList<QByteArray> m_pendingAudio;
    PartialCallback m_partialCallback;
    std::optional<TranscriptStreamProducer> m_streamContinuation;
    FinalResultWait m_finalContinuation;
    // Cancels the handshake of the start in progress when cleaned up.
    std::optional<core::CancellationSource> m_sessionReadyContinuation;
    // Counts the streams started, so that a termination handler of an earlier stream leaves a later one
    // alone.
    quint64 m_streamGeneration = 0;
};

} // namespace pelio
