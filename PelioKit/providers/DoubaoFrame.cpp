/*
 * Encodes and decodes the binary frames exchanged with the Doubao relay. Each frame is four header
 * bytes, a big-endian 32-bit payload size and the payload. Byte 1 packs the type (high nibble)
 * with the flags (low nibble), and byte 2 packs serialisation with compression the same way.
 * Outgoing frames carry gzip JSON configuration or gzip audio. Incoming frames are reduced to a
 * ServerFrame, with the frame size checked before each fixed-offset read, so short or truncated
 * frames yield no text.
 */
#include "DoubaoFrame.h"

#include "Gzip.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QStringDecoder>

#include <exception>

using namespace Qt::StringLiterals;

namespace pelio::doubao {

namespace {
constexpr char versionAndHeaderSize = 0x11;
constexpr quint8 serialisationJSON = 0x1;
constexpr quint8 compressionGzip = 0x1;

// The caller must make sure four bytes exist at offset; each caller here checks the frame size
// first.
quint32 readBigEndian32(const QByteArray& bytes, qsizetype offset) {
    const auto* p = reinterpret_cast<const uchar*>(bytes.constData()) + offset;
    return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
}

void appendBigEndian32(QByteArray& bytes, quint32 value) {
    bytes.append(static_cast<char>((value >> 24) & 0xFF));
    bytes.append(static_cast<char>((value >> 16) & 0xFF));
    bytes.append(static_cast<char>((value >> 8) & 0xFF));
    bytes.append(static_cast<char>(value & 0xFF));
}

// The reservation covers the eight header and size bytes plus the payload; byte 3 is the reserved
// zero.
QByteArray frame(quint8 typeAndFlags, quint8 serialisationAndCompression, const QByteArray& payload) {
    QByteArray bytes;
    bytes.reserve(8 + payload.size());
    bytes.append(versionAndHeaderSize);
    bytes.append(static_cast<char>(typeAndFlags));
    bytes.append(static_cast<char>(serialisationAndCompression));
    bytes.append('\0');
    appendBigEndian32(bytes, static_cast<quint32>(payload.size()));
    bytes.append(payload);
    return bytes;
}

quint8 byteAt(const QByteArray& bytes, qsizetype index) {
    return static_cast<quint8>(bytes.at(index));
}

std::optional<QString> strictUtf8(const QByteArray& bytes) {
    // Stateless, so one call decodes the whole buffer, and an invalid or unfinished sequence sets
    // hasError instead of being carried over.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}
} // namespace

QJsonObject fullClientRequestJSON(const QString& uid) {
    return QJsonObject{
        {u"user"_s, QJsonObject{{u"uid"_s, uid}}},
        {u"audio"_s, QJsonObject{{u"format"_s, u"pcm"_s},
                                 {u"codec"_s, u"raw"_s},
                                 {u"rate"_s, 16000},
                                 {u"bits"_s, 16},
                                 {u"channel"_s, 1}}},
        {u"request"_s, QJsonObject{{u"model_name"_s, u"bigmodel"_s},
                                   {u"enable_itn"_s, true},
                                   {u"enable_punc"_s, true},
                                   {u"enable_ddc"_s, false},
                                   {u"result_type"_s, u"full"_s}}},
    };
}

QByteArray buildFullClientRequest(const QString& uid) {
    const QByteArray json = QJsonDocument(fullClientRequestJSON(uid)).toJson(QJsonDocument::Compact);
    return frame(type::fullClientRequest << 4, (serialisationJSON << 4) | compressionGzip,
                 gzip::compress(json));
}

QByteArray buildAudioFrame(const QByteArray& pcm, bool last) {
    // With last set byte 1 is 0x22, without it 0x20.
    const quint8 typeAndFlags = static_cast<quint8>((type::audioOnlyRequest << 4) | (last ? flag::last : 0));
    // An empty chunk sets neither serialisation nor compression bits, and its size field is zero.
    if (pcm.isEmpty())
        return frame(typeAndFlags, 0x00, {});
    return frame(typeAndFlags, compressionGzip, gzip::compress(pcm));
}

QByteArray endOfAudioFrame() {
    return buildAudioFrame({}, true);
}

std::optional<quint8> messageType(const QByteArray& frame) {
    if (frame.size() < 4)
        return std::nullopt;
    return static_cast<quint8>(byteAt(frame, 1) >> 4);
}

QString errorFrameLogLine(const QByteArray& frame) {
    if (frame.size() < 12)
        return u"[DoubaoASR] Error response too short"_s;
    const quint32 code = readBigEndian32(frame, 4);
    const quint32 size = readBigEndian32(frame, 8);
    QString message = u"Unknown"_s;
    // Takes the message only when at least size bytes follow offset 12; otherwise, or when the
    // bytes are not valid UTF-8, the line reads "Unknown". The subtraction cannot go negative
    // because the frame has at least 12 bytes here.
    if (static_cast<quint64>(frame.size()) - 12 >= size) {
        if (auto text = strictUtf8(frame.mid(12, static_cast<qsizetype>(size))))
            message = *text;
    }
    return u"[DoubaoASR] Error ["_s + QString::number(code) + u"]: "_s + message;
}

ServerFrame readServerFrame(const QByteArray& bytes) {
    ServerFrame result;
    const auto kind = messageType(bytes);
    if (!kind)
        return result;

    if (*kind == type::errorMessage) {
        result.logLine = errorFrameLogLine(bytes);
        // An error frame always ends the stream, whatever its flags.
        result.ends = true;
        return result;
    }
    if (*kind != type::fullServerResponse)
        return result;

    const quint8 flags = byteAt(bytes, 1) & 0x0F;
    const bool last = (flags & flag::last) != 0;
    // The sequence flag puts a four-byte sequence number after the header, which moves the size
    // from offset 4 to 8. For example, byte 1 = 0x93 (type 9, sequence and last) puts the payload
    // at offset 12.
    const qsizetype sizeOffset = (flags & flag::sequence) ? 8 : 4;
    if (bytes.size() < sizeOffset + 4)
        return result;
    const quint32 size = readBigEndian32(bytes, sizeOffset);
    const qsizetype payloadOffset = sizeOffset + 4;
    // An empty or truncated payload gives no text, but it still ends the stream when the last flag
    // is set.
    if (size == 0 || static_cast<quint64>(bytes.size() - payloadOffset) < size) {
        result.ends = last;
        return result;
    }

    QByteArray payload = bytes.mid(payloadOffset, static_cast<qsizetype>(size));
    const quint8 serialisation = byteAt(bytes, 2) >> 4;
    const quint8 compression = byteAt(bytes, 2) & 0x0F;
    if (compression == compressionGzip) {
        try {
            payload = gzip::decompress(payload);
        } catch (const std::exception&) {
            // A payload that fails to inflate yields only this log line; ends stays false even on
            // a last frame.
            result.logLine = u"[DoubaoASR] Failed to decompress response"_s;
            return result;
        }
    }
    // Inflating comes before this check, so a gzip payload with another serialisation is inflated
    // and then ignored.
    if (serialisation != serialisationJSON)
        return result;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(payload, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return result;

    const QJsonValue resultValue = document.object().value(u"result"_s);
    // Only an object "result" holding a string "text" sets text; any other JSON object still
    // passes the last flag through.
    if (resultValue.isObject()) {
        const QJsonValue text = resultValue.toObject().value(u"text"_s);
        if (text.isString())
            result.text = text.toString();
    }
    result.ends = last;
    return result;
}

} // namespace pelio::doubao
