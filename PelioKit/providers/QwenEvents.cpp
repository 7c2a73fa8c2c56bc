/*
 * Builds and reads the JSON events of the Qwen realtime protocol. Outgoing events are QJsonObjects
 * encoded as compact UTF-8 JSON, with audio as base64 in the "audio" member. Both session updates
 * go through one private builder, which adds text output, PCM input and null turn detection to the
 * caller's fields. Incoming messages are checked for UTF-8 when binary and then must parse to a
 * JSON object. stringMember and eventError read members with type checks and fall back to "" or to
 * the given defaults.
 */
#include "QwenEvents.h"

#include "app/PelioError.h"
#include "core/Clock.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QStringDecoder>

using namespace Qt::StringLiterals;

namespace pelio::qwen {

QString eventID(const core::Clock& clock) {
    // A clock at 1234 ms gives "event_1234"; nothing else makes the identifier unique.
    return u"event_"_s + QString::number(clock.now().toMSecsSinceEpoch());
}

QString encodeEvent(const QJsonObject& event) {
    return QString::fromUtf8(QJsonDocument(event).toJson(QJsonDocument::Compact));
}

QString audioAppendEvent(const QString& id, const QByteArray& pcm) {
    return encodeEvent(QJsonObject{{u"event_id"_s, id},
                                   {u"type"_s, u"input_audio_buffer.append"_s},
                                   {u"audio"_s, QString::fromLatin1(pcm.toBase64())}});
}

QString plainEvent(const QString& id, const QString& type) {
    return encodeEvent(QJsonObject{{u"event_id"_s, id}, {u"type"_s, type}});
}

namespace {
QJsonObject sessionUpdate(QJsonObject session) {
    session.insert(u"modalities"_s, QJsonArray{u"text"_s});
    session.insert(u"input_audio_format"_s, u"pcm"_s);
    // Written as an explicit JSON null rather than left out of the session object.
    session.insert(u"turn_detection"_s, QJsonValue(QJsonValue::Null));
    // Every session update carries this fixed event_id, not a clock-based one.
    return QJsonObject{{u"event_id"_s, u"event_session_update"_s},
                       {u"type"_s, u"session.update"_s},
                       {u"session"_s, session}};
}
} // namespace

QString recogniserSessionUpdate() {
    return encodeEvent(sessionUpdate(QJsonObject{{u"sample_rate"_s, 16000}}));
}

QString omniSessionUpdate(const QString& instructions) {
    return encodeEvent(sessionUpdate(QJsonObject{{u"instructions"_s, instructions}}));
}

QJsonObject parseServerMessage(const QByteArray& data, bool binary) {
    if (binary) {
        // The decoded text is discarded; decoding runs only so that hasError can report invalid
        // UTF-8. Text messages skip this check.
        QStringDecoder decoder(QStringDecoder::Utf8);
        (void)decoder.decode(data);
        if (decoder.hasError())
            throw PelioError::asrFailed(u"Non-UTF8 WebSocket message"_s);
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    // Valid JSON whose top level is an array or a scalar is rejected as well: only an object
    // passes.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        throw PelioError::asrFailed(u"Invalid JSON in WebSocket message"_s);
    return document.object();
}

QString stringMember(const QJsonObject& object, const QString& key) {
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString() : QString();
}

EventError eventError(const QJsonObject& event, const QString& defaultMessage, const QString& defaultCode) {
    const QJsonValue error = event.value(u"error"_s);
    // A missing or non-object "error" reads as an empty object, so both code and message take
    // their defaults.
    const QJsonObject details = error.isObject() ? error.toObject() : QJsonObject();
    const QJsonValue code = details.value(u"code"_s);
    const QJsonValue message = details.value(u"message"_s);
    return {code.isString() ? code.toString() : defaultCode,
            message.isString() ? message.toString() : defaultMessage};
}

} // namespace pelio::qwen
