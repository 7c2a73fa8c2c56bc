#pragma once

#include "QwenTranscript.h"
#include "RealtimeRecogniser.h"

#include <QString>

#include <optional>

namespace pelio {

// The Qwen streaming recogniser, reached through the backend's relay at "/ws/asr/qwen": JSON events in text
// messages, base64 audio, utterances completed one after another. The running text is delivered live, each
// time it changes.
class QwenASR final : public RealtimeRecogniser {
    Q_OBJECT
public:
    // `api` and `clock` must outlive the recogniser.
    QwenASR(APIClient& api, core::Clock& clock, RealtimeSocketOptions socketOptions = {},
            QObject* parent = nullptr);

    QString name() const override { return QStringLiteral("qwen"); }

private:
    void resetTranscript() override;
    Headers connectionHeaders() override { return {{"OpenAI-Beta", "realtime=v1"}}; }
    QCoro::Task<void> performHandshake(SocketPtr socket, core::CancellationToken token) override;
    QCoro::Task<void> sendChunk(SocketPtr socket, QByteArray chunk, core::CancellationToken token) override;
    void handleMessage(const RealtimeSocket::Message& message) override;
    QCoro::Task<void> sendEndOfAudio(SocketPtr socket) override;
    QString transcriptText() const override { return m_transcript.text(); }
    void onCleanup() override { m_transcript.clearPartial(); }
    QString logPrefix() const override { return QStringLiteral("[QwenASR]"); }

    void deliverRunningText();

    qwen::RecogniserTranscript m_transcript;
    // The running text last delivered, so that an event that changes nothing delivers nothing.
    std::optional<QString> m_deliveredText;
};

} // namespace pelio
