/*
 * Parses and validates one client WebSocket message of the realtime JSON protocol into a
 * ClientEvent, and builds the JSON server events sent back. readClientEvent runs its checks in
 * order: UTF-8 for binary messages, a JSON object, a non-empty "type" known to the dialect, and
 * then the payload rules for that type. Each rejection returns through failure as a ReadResult
 * with no event but an error code and message, so callers test the event's presence. serverEvent
 * stamps each outgoing event with its type and a random "event_id", and errorEvent wraps a code
 * and message in an "error" event.
 */
#include "RealtimeEvent.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QStringDecoder>

using namespace Qt::StringLiterals;

namespace lb::realtime {
namespace {

// Leaving `event` empty is what marks the result as a rejection; only the two error strings are
// filled.
ReadResult failure(const QString& code, const QString& message) {
    ReadResult result;
    result.errorCode = code;
    result.errorMessage = message;
    return result;
}

// The asr dialect accepts the five common types; omni also accepts "response.create" and
// "response.cancel". For example, "response.create" under asr returns false and is reported as an
// unknown event type.
bool knownType(const QString& type, Dialect dialect) {
    static const QStringList common{u"session.update"_s, u"input_audio_buffer.append"_s,
                                    u"input_audio_buffer.commit"_s, u"input_audio_buffer.clear"_s,
                                    u"session.finish"_s};
    static const QStringList omniOnly{u"response.create"_s, u"response.cancel"_s};
    return common.contains(type) || (dialect == Dialect::omni && omniOnly.contains(type));
}

// Returns the first problem found, or nullopt. Each check applies only when its key is present, so
// an empty session object passes.
std::optional<QString> checkSession(const QJsonObject& session, Dialect dialect) {
    const QJsonValue format = session.value(u"input_audio_format"_s);
    // A format that is present but not a string turns into an empty string here, which matches
    // neither accepted value, so it is rejected.
    if (!format.isUndefined() && format.toString() != u"pcm"_s && format.toString() != u"pcm16"_s)
        return u"Only 16-bit PCM input audio is supported"_s;
    const QJsonValue rate = session.value(u"sample_rate"_s);
    if (!rate.isUndefined() && rate.toDouble() != 16000.0)
        return u"Only 16000 Hz input audio is supported"_s;
    const QJsonValue modalities = session.value(u"modalities"_s);
    if (!modalities.isUndefined()) {
        if (!modalities.isArray())
            return u"\"modalities\" must be an array"_s;
        for (const QJsonValue& m : modalities.toArray()) {
            if (!m.isString())
                return u"\"modalities\" must hold strings"_s;
        }
    }
    const QJsonValue instructions = session.value(u"instructions"_s);
    if (!instructions.isUndefined()) {
        // Under the asr dialect, instructions are refused even when they are a valid string, with
        // the same message.
        if (dialect != Dialect::omni || !instructions.isString())
            return u"\"instructions\" must be a string"_s;
        // The size counts UTF-16 code units against maxInstructionsLength (65536).
        if (instructions.toString().size() > maxInstructionsLength)
            return u"\"instructions\" is too long"_s;
    }
    const QJsonValue turn = session.value(u"turn_detection"_s);
    // An explicit null is allowed, as well as an object.
    if (!turn.isUndefined() && !turn.isNull() && !turn.isObject())
        return u"\"turn_detection\" must be null or an object"_s;
    return std::nullopt;
}

} // namespace

ReadResult readClientEvent(QByteArrayView message, bool binary, Dialect dialect, qsizetype maxAudioBytes) {
    if (binary) {
        // The decoded text is only used to detect invalid UTF-8; the raw bytes are what gets
        // parsed below.
        QStringDecoder decoder(QStringDecoder::Utf8);
        const QString text = decoder(message);
        if (decoder.hasError())
            return failure(u"invalid_utf8"_s, u"Binary message is not UTF-8 text"_s);
    }
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(message.toByteArray(), &parseError);
    // Arrays and bare scalars are valid JSON but are refused here as well.
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        return failure(u"invalid_json"_s, u"Message is not a JSON object"_s);
    const QJsonObject object = doc.object();
    const QJsonValue type = object.value(u"type"_s);
    if (!type.isString() || type.toString().isEmpty())
        return failure(u"invalid_event"_s, u"Event has no \"type\""_s);
    ClientEvent event;
    event.type = type.toString();
    // "event_id" is optional; when it is missing or not a string it becomes an empty string.
    event.eventId = object.value(u"event_id"_s).toString();
    if (!knownType(event.type, dialect))
        return failure(u"invalid_event"_s, u"Unknown event type: "_s + event.type.left(64));

    if (event.type == u"session.update"_s) {
        const QJsonValue session = object.value(u"session"_s);
        if (!session.isObject())
            return failure(u"invalid_session"_s, u"\"session\" must be an object"_s);
        if (const auto problem = checkSession(session.toObject(), dialect))
            return failure(u"invalid_session"_s, *problem);
        event.session = session.toObject();
    } else if (event.type == u"input_audio_buffer.append"_s) {
        const QJsonValue audio = object.value(u"audio"_s);
        if (!audio.isString())
            return failure(u"invalid_audio"_s, u"\"audio\" must be a base64 string"_s);
        const QByteArray encoded = audio.toString().toLatin1();
        // Checks the size before decoding, since every 4 base64 characters yield at most 3 bytes.
        // With a limit of 2097152, a 2796204-character string gives 699051 × 3 = 2097153 and is
        // refused; 2796200 characters give 2097150 and are allowed.
        if (encoded.size() / 4 * 3 > maxAudioBytes)
            return failure(u"invalid_audio"_s, u"Audio chunk too large"_s);
        const auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
        // Besides aborting on characters outside the alphabet, this requires whole groups of four
        // characters, so a 6-character string is refused even if its characters are valid.
        if (!decoded || (encoded.size() % 4) != 0)
            return failure(u"invalid_audio"_s, u"\"audio\" is not valid base64"_s);
        // "AA==" decodes to 1 byte and is refused; "AAA=" decodes to 2 bytes, one sample, and is
        // accepted.
        if (decoded.decoded.size() % 2 != 0)
            return failure(u"invalid_audio"_s, u"Audio must be whole 16-bit samples"_s);
        event.audio = decoded.decoded;
    } else if (event.type == u"response.create"_s) {
        const QJsonValue response = object.value(u"response"_s);
        // A missing "response" is allowed; toObject then gives an empty object on the next line.
        if (!response.isUndefined() && !response.isObject())
            return failure(u"invalid_event"_s, u"\"response\" must be an object"_s);
        event.response = response.toObject();
        const QJsonValue instructions = event.response.value(u"instructions"_s);
        // A wrong type and an over-long string both produce this same message.
        if (!instructions.isUndefined() &&
            (!instructions.isString() || instructions.toString().size() > maxInstructionsLength))
            return failure(u"invalid_event"_s, u"\"response.instructions\" must be a string"_s);
    }
    ReadResult result;
    result.event = std::move(event);
    return result;
}

// `members` is taken by value, so the inserts do not touch the caller's object. "type" and
// "event_id" overwrite any members of the same name.
QByteArray serverEvent(const QString& type, QJsonObject members) {
    members.insert(u"type"_s, type);
    // A random 64-bit number written in base 36, at most 13 digits.
    members.insert(u"event_id"_s, QString(u"event_"_s + QString::number(QRandomGenerator::global()->generate64(), 36)));
    return QJsonDocument(members).toJson(QJsonDocument::Compact);
}

QByteArray errorEvent(const QString& code, const QString& message) {
    // The error's "type" is always "invalid_request_error"; only the code and message vary.
    return serverEvent(u"error"_s, QJsonObject{{u"error"_s, QJsonObject{{u"type"_s, u"invalid_request_error"_s},
                                                                        {u"code"_s, code},
                                                                        {u"message"_s, message}}}});
}

} // namespace lb::realtime
