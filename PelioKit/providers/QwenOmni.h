#pragma once

#include "OmniProvider.h"
#include "OmniTurn.h"
#include "RealtimeSessionCache.h"
#include "RealtimeSocket.h"

#include "core/OneShot.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

namespace pelio {

class APIClient;
namespace core {
class Clock;
}

// The Flow Mode client: streams the user's speech to the realtime omni model behind the backend's relay at
// "/ws/omni", with the turn's writing instructions, and receives the polished text. One object serves every
// turn of the process. Writes a "[FlowDebug]" trace of each turn. Lives on one thread; every member is
// called there.
class QwenOmni final : public QObject, public OmniProvider {
    Q_OBJECT
public:
    using State = qwen::OmniState;

    static constexpr std::chrono::seconds resultTimeout{30};
    static constexpr double tokenRefreshMargin = RealtimeSessionCache::refreshMargin;

    // `api` and `clock` must outlive the client.
    QwenOmni(APIClient& api, core::Clock& clock, RealtimeSocketOptions socketOptions = {},
             QObject* parent = nullptr);
    ~QwenOmni() override;

    QString name() const override { return QStringLiteral("qwen-omni"); }
    QCoro::Task<void> startSession(QString instructions, core::CancellationToken token = {}) override;
    QCoro::Task<void> feedAudio(QByteArray chunk, core::CancellationToken token = {}) override;
    QCoro::Task<QString> finishAndGetResult(std::optional<OutputLanguage> language,
                                            core::CancellationToken token = {}) override;
    QCoro::Task<void> cleanup() override;
    QCoro::Task<RealtimeSessionResponse> resolveSessionURL(core::CancellationToken token = {}) override;

    State state() const { return m_state; }
    const QString& turnId() const { return m_turn.turnId(); }
    const qwen::OmniTurn& turn() const { return m_turn; }
    qint64 feedAudioChunkCount() const { return m_feedAudioChunkCount; }
    qint64 feedAudioByteCount() const { return m_feedAudioByteCount; }
    RealtimeSessionCache& sessionCache() { return m_sessionCache; }

    // The "instructions" of the response request that forces `language`; none for automatic.
    static std::optional<QString> overrideInstructions(OutputLanguage language);

private:
    using SocketPtr = std::shared_ptr<RealtimeSocket>;

    QCoro::Task<void> sendEvent(SocketPtr socket, QString type);
    QCoro::Task<void> sendAudioEvent(SocketPtr socket, QByteArray chunk, core::CancellationToken token = {});
    QCoro::Task<void> sendResponseCreate(SocketPtr socket, std::optional<OutputLanguage> language);
    QCoro::Task<void> sendFallbackResponseCreate(SocketPtr socket);
    // Waits for `waiter` (parked in m_finalContinuation) at most `timeout`, then fails it with asrFailed
    // "Qwen Omni response timed out (<seconds>s)".
    QCoro::Task<QString> waitForResult(core::OneShot<QString> waiter, std::chrono::seconds timeout,
                                       core::CancellationToken token);
    static QCoro::Task<void> runResultTimer(QPointer<QwenOmni> self, core::Clock& clock,
                                            std::chrono::seconds timeout, core::OneShot<QString> waiter,
                                            core::CancellationToken token);
    QCoro::Task<void> receiveLoop(SocketPtr socket);
    QCoro::Task<void> flushPendingAudio(SocketPtr socket);
    void handleEvent(const QJsonObject& event, const SocketPtr& socket);
    void resolveFinal(std::exception_ptr error = {});
    void closeTurn();
    void trace(const QString& text) const;

    core::Clock& m_clock;
    RealtimeSocketOptions m_socketOptions;
    RealtimeSessionCache m_sessionCache;

    State m_state = State::idle;
    SocketPtr m_webSocketTask;
    // The turn identifier, the response text and what the error rule needs.
    qwen::OmniTurn m_turn;
    qint64 m_feedAudioChunkCount = 0;
    qint64 m_feedAudioByteCount = 0;
    QList<QByteArray> m_pendingAudio;
    // The caller of finishAndGetResult, parked until the result, an error, a lost connection, the timer or
    // a cleanup resumes it; whoever resumes it clears the field.
    std::optional<core::OneShot<QString>> m_finalContinuation;
    // Cancels the handshake of the start in progress when cleaned up.
    std::optional<core::CancellationSource> m_sessionReadyContinuation;
    // Counts starts and cleanups, so that a start or finish that waited sees whether its turn was closed.
    quint64 m_turnGeneration = 0;
};

} // namespace pelio
