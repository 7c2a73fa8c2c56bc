#pragma once

#include "RealtimeRecogniser.h"

#include <QString>

#include <chrono>

namespace pelio {

// The Doubao streaming recogniser, reached through the backend's relay at "/ws/asr/doubao": binary frames
// with gzip payloads, one compressed frame per audio chunk, results that each carry the whole text so far.
class DoubaoASR final : public RealtimeRecogniser {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds handshakeTimeout{10'000};

    // `api` and `clock` must outlive the recogniser.
    DoubaoASR(APIClient& api, core::Clock& clock, RealtimeSocketOptions socketOptions = {},
              QObject* parent = nullptr);

    QString name() const override { return QStringLiteral("doubao"); }

    // "pelio-" + the running platform: the user the relay is told about.
    static QString userID();

private:
    void resetTranscript() override;
    Headers connectionHeaders() override;
    QCoro::Task<void> performHandshake(SocketPtr socket, core::CancellationToken token) override;
    QList<QByteArray> batchBufferedAudio(QList<QByteArray> chunks) override;
    QCoro::Task<void> sendChunk(SocketPtr socket, QByteArray chunk, core::CancellationToken token) override;
    void handleMessage(const RealtimeSocket::Message& message) override;
    QCoro::Task<void> sendEndOfAudio(SocketPtr socket) override;
    QString transcriptText() const override { return m_fullTranscript + m_currentSentence; }
    QString logPrefix() const override { return QStringLiteral("[DoubaoASR]"); }

    void handleResult(const QString& text);

    QString m_fullTranscript;
    QString m_currentSentence;
};

} // namespace pelio
