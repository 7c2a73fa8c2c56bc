#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QString>

#include <optional>

// Client events of the Qwen realtime JSON protocol (recogniser and omni dialects), from the relay's side.
// Needs only QtCore, so the reader can be fuzzed on its own.
namespace lb::realtime {

enum class Dialect { asr, omni };

struct ClientEvent {
    QString type;
    QString eventId;
    QJsonObject session;     // "session.update"
    QByteArray audio;        // "input_audio_buffer.append", decoded
    QJsonObject response;    // "response.create" (may be empty)
};

struct ReadResult {
    std::optional<ClientEvent> event;
    QString errorCode;    // set when event is absent
    QString errorMessage;
};

constexpr qsizetype maxInstructionsLength = 64 * 1024;

// Reads one WebSocket message. Binary messages must be UTF-8 JSON like text ones. Appended audio must be
// standard base64 of whole 16-bit samples and at most `maxAudioBytes` once decoded.
ReadResult readClientEvent(QByteArrayView message, bool binary, Dialect dialect, qsizetype maxAudioBytes);

// One server event with a fresh "event_id".
QByteArray serverEvent(const QString& type, QJsonObject members = {});
QByteArray errorEvent(const QString& code, const QString& message);

} // namespace lb::realtime
