#pragma once

#include "ASRProvider.h"
#include "RealtimeSessionCache.h"
#include "RealtimeSocket.h"
#include "SessionSeedable.h"
#include "TranscriptStream.h"

#include "core/OneShot.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

namespace pelio {

class APIClient;
namespace core {
class Clock;
}

// The Doubao streaming recogniser, reached through the backend's relay at "/ws/asr/doubao": binary frames
// with gzip payloads, one compressed frame per audio chunk, results that each carry the whole text so far.
// Lives on one thread; every member is called there.
class DoubaoASR final : public QObject, public ASRProvider, public SessionSeedable {
    Q_OBJECT
public:
    enum class State { idle, connecting, streaming, stopping };

    static constexpr std::chrono::milliseconds handshakeTimeout{10'000};
    static constexpr std::chrono::milliseconds finalResultTimeout{8'000};
    static constexpr double sessionURLRefreshMargin = RealtimeSessionCache::refreshMargin;

    // `api` and `clock` must outlive the recogniser.
    DoubaoASR(APIClient& api, core::Clock& clock, RealtimeSocketOptions socketOptions = {},
              QObject* parent = nullptr);
    ~DoubaoASR() override;

    QString name() const override { return QStringLiteral("doubao"); }
    QCoro::Task<TranscriptStream> startStreaming(PartialCallback partialCallback,
                                                 core::CancellationToken token = {}) override;
    QCoro::Task<void> sendAudio(QByteArray chunk, core::CancellationToken token = {}) override;
    QCoro::Task<QString> stopStreaming() override;
    QCoro::Task<void> cleanup() override;
    QCoro::Task<void> seedSession(RealtimeSessionResponse session) override;

    State state() const { return m_state; }
    RealtimeSessionCache& sessionCache() { return m_sessionCache; }

    // "pelio-" + the running platform: the user the relay is told about.
    static QString userID();

private:
    using SocketPtr = std::shared_ptr<RealtimeSocket>;

    QCoro::Task<void> waitForHandshake(SocketPtr socket, core::CancellationToken token);
    QCoro::Task<void> receiveLoop(SocketPtr socket);
    QCoro::Task<void> finalTimer(std::chrono::milliseconds timeout, core::CancellationToken token);
    QCoro::Task<void> waitForFinalWithTimeout(std::chrono::milliseconds timeout);
    void handleServerFrame(const QByteArray& frame);
    void handleResult(const QString& text);
    void finishStreams();
    void closeConnection();

    core::Clock& m_clock;
    RealtimeSocketOptions m_socketOptions;
    RealtimeSessionCache m_sessionCache;

    State m_state = State::idle;
    SocketPtr m_webSocketTask;
    QByteArray m_pendingAudio;
    QString m_fullTranscript;
    QString m_currentSentence;
    PartialCallback m_partialCallback;
    std::optional<TranscriptStreamProducer> m_streamContinuation;
    std::optional<core::OneShot<>> m_finalContinuation;
    // Counts the streams started, so that a termination handler of an earlier stream leaves a later one
    // alone.
    quint64 m_streamGeneration = 0;
};

} // namespace pelio
