#pragma once

#include "OmniProvider.h"
#include "OmniTurn.h"
#include "RealtimeConnection.h"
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
// "/ws/omni", with the turn's writing instructions, and receives the polished text, on the
// realtime-connection core the recognisers share. One object serves every turn of the process. Writes a
// "[FlowDebug]" trace of each turn. Lives on one thread; every member is called there.
class QwenOmni final : public QObject, public OmniProvider, private RealtimeProtocol {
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

    State state() const { return m_connection.state(); }
    const QString& turnId() const { return m_turn.turnId(); }
    const qwen::OmniTurn& turn() const { return m_turn; }
    qint64 feedAudioChunkCount() const { return m_feedAudioChunkCount; }
    qint64 feedAudioByteCount() const { return m_feedAudioByteCount; }
    RealtimeSessionCache& sessionCache() { return m_connection.sessionCache(); }

    // The "instructions" of the response request that forces `language`; none for automatic.
    static std::optional<QString> overrideInstructions(OutputLanguage language);

private:
    // The connection core's steps.
    void beginConnection(const RealtimeSessionResponse& session) override;
    Headers connectionHeaders() override { return {}; }
    void connectionOpening(const QUrl& url) override;
    QCoro::Task<void> performHandshake(SocketPtr socket, core::CancellationToken token) override;
    void handshakeFailed(const std::exception_ptr& error) override;
    void streamingBegins(qsizetype bufferedChunks) override;
    QCoro::Task<void> sendChunk(SocketPtr socket, QByteArray chunk, core::CancellationToken token) override;
    void bufferedAudioFlushed(const QList<QByteArray>& chunks) override;
    void messageReceived(const RealtimeSocket::Message& message, const SocketPtr& socket) override;
    void connectionLost() override;
    void connectionClosing(State state) override;
    QString logPrefix() const override { return QStringLiteral("[QwenOmni]"); }

    QCoro::Task<void> sendEvent(SocketPtr socket, QString type);
    QCoro::Task<void> sendResponseCreate(SocketPtr socket, std::optional<OutputLanguage> language);
    QCoro::Task<void> sendFallbackResponseCreate(SocketPtr socket);
    // Waits for `waiter` (parked in m_finalContinuation) at most `timeout`, then fails it with asrFailed
    // "Qwen Omni response timed out (<seconds>s)".
    QCoro::Task<QString> waitForResult(core::OneShot<QString> waiter, std::chrono::seconds timeout,
                                       core::CancellationToken token);
    static QCoro::Task<void> runResultTimer(QPointer<QwenOmni> self, core::Clock& clock,
                                            std::chrono::seconds timeout, core::OneShot<QString> waiter,
                                            core::CancellationToken token);
    void handleEvent(const QJsonObject& event, const SocketPtr& socket);
    void resolveFinal(std::exception_ptr error = {});
    void closeTurn();
    void trace(const QString& text) const;

    core::Clock& m_clock;

    // The turn identifier, the response text and what the error rule needs.
    qwen::OmniTurn m_turn;
    // The writing instructions of the turn being started, for its session update.
    QString m_instructions;
    qint64 m_feedAudioChunkCount = 0;
    qint64 m_feedAudioByteCount = 0;
    // The caller of finishAndGetResult, parked until the result, an error, a lost connection, the timer or
    // a cleanup resumes it; whoever resumes it clears the field.
    std::optional<core::OneShot<QString>> m_finalContinuation;
    // Declared last: destroyed first, it closes the connection before the rest goes.
    RealtimeConnection m_connection;
};

} // namespace pelio
