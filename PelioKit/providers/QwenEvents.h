#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace pelio {
namespace core {
class Clock;
}

// The realtime event protocol the Qwen recogniser and the Qwen Omni client speak with the relay: JSON
// objects with a "type", one per text message, audio as base64 inside the events.
namespace qwen {

// "event_" + the clock's time in whole milliseconds since 1970: two events built in the same millisecond
// share their identifier.
QString eventID(const core::Clock& clock);

// Compact JSON of `event`.
QString encodeEvent(const QJsonObject& event);

// {"event_id", "type": "input_audio_buffer.append", "audio": standard base64 of `pcm`}.
QString audioAppendEvent(const QString& eventID, const QByteArray& pcm);
// {"event_id", "type"}: the commit, finish and plain response request events.
QString plainEvent(const QString& eventID, const QString& type);

// The recogniser's session update: text output, 16 kHz PCM input, server turn detection off (an explicit
// JSON null).
QString recogniserSessionUpdate();
// The Omni session update: as the recogniser's, without "sample_rate", with the turn's instructions.
QString omniSessionUpdate(const QString& instructions);

// A message from the relay as a JSON object: text as is, binary when it is UTF-8 (`data` holds the bytes of
// a binary message, the UTF-8 of a text message). Throws PelioError.asrFailed "Non-UTF8 WebSocket message"
// or "Invalid JSON in WebSocket message".
QJsonObject parseServerMessage(const QByteArray& data, bool binary);

// The string member `key` of `object`, "" when absent or not a string.
QString stringMember(const QJsonObject& object, const QString& key);
inline QString eventType(const QJsonObject& event) { return stringMember(event, QStringLiteral("type")); }

// The "error" object of an error event; a member absent or not a string reads as the given default.
struct EventError {
    QString code;
    QString message;
};
EventError eventError(const QJsonObject& event, const QString& defaultMessage = QStringLiteral("Unknown"),
                      const QString& defaultCode = QStringLiteral("?"));

} // namespace qwen
} // namespace pelio
