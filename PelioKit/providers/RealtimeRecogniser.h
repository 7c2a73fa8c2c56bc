#pragma once

#include "ASRProvider.h"
#include "FinalResultWait.h"
#include "RealtimeConnection.h"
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

// What the two streaming recognisers share: the life of one recognition over the backend's relay, on the
// realtime-connection core. A start obtains a realtime session, connects, lets the protocol perform its
// handshake, creates the live transcript, flushes the audio that arrived meanwhile, starts receiving and
// hands out the live transcript; audio is buffered while connecting, sent while streaming and dropped
// otherwise; a stop ends the audio (after the buffered audio, when it comes while connecting) and waits up
// to 8 seconds for the final result; a cleanup closes everything and is safe in any state. A start or stop
// still waiting when the recogniser is destroyed ends with CancellationError. The protocols fill in the wire
// format. Lives on one thread; every member is called there.
class RealtimeRecogniser : public QObject,
                           public ASRProvider,
                           public SessionSeedable,
                           protected RealtimeProtocol {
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

    State state() const { return m_connection.state(); }
    RealtimeSessionCache& sessionCache() { return m_connection.sessionCache(); }

protected:
    // `api` and `clock` must outlive the recogniser.
    RealtimeRecogniser(APIClient& api, core::Clock& clock, RealtimeSocketOptions socketOptions,
                       RealtimeSessionConfig sessionConfig, QObject* parent);

    // The protocol's parts, besides the connection's (connectionHeaders, performHandshake, sendChunk,
    // batchBufferedAudio, logPrefix), in the order a recognition uses them.
    virtual void resetTranscript() = 0;
    // One message received while streaming or stopping.
    virtual void handleMessage(const RealtimeSocket::Message& message) = 0;
    // Signals the end of the audio; failures are not reported (the final wait still runs). May outlive the
    // recogniser: builds everything it sends before its first wait.
    virtual QCoro::Task<void> sendEndOfAudio(SocketPtr socket) = 0;
    // The whole text recognised so far, untrimmed.
    virtual QString transcriptText() const = 0;
    // Called by every cleanup, before the connection is closed.
    virtual void onCleanup() {}

    // Hands `text` to the partial callback and the live transcript.
    void deliver(const QString& text);
    // Releases the final wait and ends the live transcript.
    void finishStreams();

    core::Clock& m_clock;

private:
    // The connection core's steps.
    void beginConnection(const RealtimeSessionResponse& session) final;
    void streamingBegins(qsizetype bufferedChunks) final;
    void connectionReady(const SocketPtr& socket) final;
    void messageReceived(const RealtimeSocket::Message& message, const SocketPtr& socket) final;
    void connectionLost() final;
    void connectionClosing(State state) final;

    PartialCallback m_partialCallback;
    // The live transcript of the start in progress, until the start hands it out.
    std::optional<TranscriptStream> m_startedStream;
    std::optional<TranscriptStreamProducer> m_streamContinuation;
    FinalResultWait m_finalContinuation;
    // Declared last: destroyed first, it closes the connection before the rest goes.
    RealtimeConnection m_connection;
};

} // namespace pelio
