/*
 * Reads and writes the recogniser's binary frames: a header made of whole 32-bit words, an
 * optional sequence word, a big-endian 32-bit payload size and the payload. The first header byte
 * holds the version and header size, the second the message type and flags, and the third the
 * serialisation and compression. readClientFrame checks these fields in order and inflates gzip
 * payloads through gzipDecompress. The server-side writers use a one-word header, gzip the JSON of
 * responses through gzipCompress and send error text uncompressed.
 */
#include "DoubaoFrame.h"

#include <QJsonDocument>
#include <QtEndian>

#include <zlib.h>

using namespace Qt::StringLiterals;

namespace lb::doubao {
namespace {

// The caller must already have checked that four bytes exist at offset; nothing is bounds-checked
// here.
quint32 readU32(QByteArrayView bytes, qsizetype offset) {
    return qFromBigEndian<quint32>(reinterpret_cast<const uchar*>(bytes.data() + offset));
}

// Appends the value as four big-endian bytes, the byte order readU32 reads back.
void appendU32(QByteArray& out, quint32 value) {
    uchar buffer[4];
    qToBigEndian(value, buffer);
    out.append(reinterpret_cast<const char*>(buffer), 4);
}

} // namespace

QString describe(ReadError error) {
    switch (error) {
    case ReadError::none: return u"ok"_s;
    case ReadError::tooShort: return u"frame shorter than its header"_s;
    case ReadError::badVersion: return u"unsupported protocol version"_s;
    case ReadError::badHeaderSize: return u"invalid header size"_s;
    case ReadError::truncated: return u"frame ends inside its size field"_s;
    case ReadError::sizeMismatch: return u"payload size does not match the frame"_s;
    case ReadError::badCompression: return u"unsupported compression"_s;
    case ReadError::badSerialization: return u"unsupported serialisation"_s;
    case ReadError::decompressFailed: return u"payload is not valid gzip"_s;
    case ReadError::tooLarge: return u"payload too large"_s;
    }
    // Reached only for a value outside the enum, which gives an empty string.
    return {};
}

std::optional<ClientFrame> readClientFrame(QByteArrayView bytes, qsizetype maxPayload, ReadError* error) {
    // Every exit writes *error, so the pointer must not be null; on success it is set to none.
    auto fail = [error](ReadError e) {
        *error = e;
        return std::optional<ClientFrame>();
    };
    if (bytes.size() < 4)
        return fail(ReadError::tooShort);
    const auto b0 = static_cast<quint8>(bytes[0]);
    const auto b1 = static_cast<quint8>(bytes[1]);
    const auto b2 = static_cast<quint8>(bytes[2]);
    // The high nibble of byte 0 is the version, and only version 1 is read.
    if ((b0 >> 4) != 1)
        return fail(ReadError::badVersion);
    // The low nibble counts 4-byte words, so 0x11 means version 1 with a 4-byte header; a nibble
    // of 0 is refused, and header bytes past the first four are skipped unread.
    const qsizetype headerSize = (b0 & 0x0F) * 4;
    if (headerSize < 4)
        return fail(ReadError::badHeaderSize);
    ClientFrame frame;
    frame.type = static_cast<quint8>(b1 >> 4);
    frame.flags = static_cast<quint8>(b1 & 0x0F);
    frame.serialization = static_cast<quint8>(b2 >> 4);
    frame.compression = static_cast<quint8>(b2 & 0x0F);
    qsizetype offset = headerSize;
    // With the sequence flag, a 4-byte sequence number follows the header; it is stepped over, not
    // kept.
    if (frame.flags & flagSequence)
        offset += 4;
    // Example: a 4-byte header with the sequence flag needs at least 12 bytes to reach the end of
    // the size field.
    if (bytes.size() < offset + 4)
        return fail(ReadError::truncated);
    const quint32 size = readU32(bytes, offset);
    offset += 4;
    // The size must cover exactly the rest of the buffer, so both trailing and missing bytes are
    // refused; one buffer holds one frame.
    if (static_cast<quint64>(size) != static_cast<quint64>(bytes.size() - offset))
        return fail(ReadError::sizeMismatch);
    // This checks the size on the wire; the inflated size is capped again inside gzipDecompress.
    if (static_cast<qint64>(size) > maxPayload)
        return fail(ReadError::tooLarge);
    // Serialisations 0 and 1 pass; the payload is not parsed here, so its content is left to the
    // caller.
    if (frame.serialization > 1)
        return fail(ReadError::badSerialization);
    const QByteArrayView payload = bytes.sliced(offset);
    if (frame.compression == 0) {
        frame.payload = payload.toByteArray();
    } else if (frame.compression == 1) {
        // An empty gzip payload becomes an empty result rather than a stream error.
        if (payload.isEmpty()) {
            frame.payload.clear();
        } else {
            auto inflated = gzipDecompress(payload, maxPayload);
            if (!inflated)
                return fail(ReadError::decompressFailed);
            frame.payload = std::move(*inflated);
        }
    } else {
        return fail(ReadError::badCompression);
    }
    *error = ReadError::none;
    return frame;
}

std::optional<QByteArray> gzipCompress(QByteArrayView input) {
    z_stream stream{};
    // Window bits 31 selects zlib's gzip wrapper. deflateBound sizes the output so that one
    // Z_FINISH call can complete, and any other result than Z_STREAM_END counts as failure.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::nullopt;
    QByteArray out(static_cast<qsizetype>(deflateBound(&stream, static_cast<uLong>(input.size()))), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream.avail_in = static_cast<uInt>(input.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&stream, Z_FINISH);
    const auto produced = static_cast<qsizetype>(stream.total_out);
    deflateEnd(&stream);
    if (rc != Z_STREAM_END)
        return std::nullopt;
    out.resize(produced);
    return out;
}

std::optional<QByteArray> gzipDecompress(QByteArrayView input, qsizetype maxOutput) {
    z_stream stream{};
    // Window bits 47 lets inflate detect either a gzip or a zlib header.
    if (inflateInit2(&stream, 47) != Z_OK)
        return std::nullopt;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream.avail_in = static_cast<uInt>(input.size());
    QByteArray out;
    char chunk[65536];
    int rc = Z_OK;
    // Each round inflates into a 64 KiB stack chunk and appends what it produced. The loop ends at
    // the stream end, on an error, at the size cap or when input runs out.
    while (rc == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(chunk);
        stream.avail_out = sizeof chunk;
        rc = inflate(&stream, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END)
            break;
        out.append(chunk, static_cast<qsizetype>(sizeof chunk - stream.avail_out));
        // Crossing maxOutput is turned into an error code, so the result is nullopt, not a partial
        // payload.
        if (out.size() > maxOutput) {
            rc = Z_MEM_ERROR;
            break;
        }
        // A full chunk may mean more output is pending, so the loop stops here only when inflate
        // still had room left.
        if (rc == Z_OK && stream.avail_in == 0 && stream.avail_out != 0)
            break; // input used up without the end marker: a truncated stream
    }
    inflateEnd(&stream);
    // Only a complete stream is returned; truncated, oversized or corrupt input all give nullopt.
    if (rc != Z_STREAM_END)
        return std::nullopt;
    return out;
}

QByteArray serverResponseFrame(const QJsonObject& result, qint32 sequence, bool last) {
    const QByteArray json = QJsonDocument(result).toJson(QJsonDocument::Compact);
    // If compression fails, the frame carries an empty payload with size 0.
    const QByteArray payload = gzipCompress(json).value_or(QByteArray());
    QByteArray out;
    // Byte 0x11 is version 1 with a one-word header. It is followed by a full server response with
    // the sequence flag (plus the last flag on the final one), JSON with gzip, the sequence and
    // the compressed size.
    out.append(char(0x11));
    out.append(static_cast<char>((fullServerResponse << 4) | flagSequence | (last ? flagLast : 0)));
    out.append(char(0x11));
    out.append(char(0x00));
    appendU32(out, static_cast<quint32>(sequence));
    appendU32(out, static_cast<quint32>(payload.size()));
    out.append(payload);
    return out;
}

QByteArray serverErrorFrame(quint32 code, const QString& message) {
    const QByteArray text = message.toUtf8();
    QByteArray out;
    out.append(char(0x11));
    // Error frames carry no flags and no compression; the code takes the place of the sequence
    // word, and the text is raw UTF-8.
    out.append(static_cast<char>(errorMessage << 4));
    out.append(char(0x00));
    out.append(char(0x00));
    appendU32(out, code);
    appendU32(out, static_cast<quint32>(text.size()));
    out.append(text);
    return out;
}

QByteArray clientFrame(quint8 type, quint8 flags, quint8 serialization, quint8 compression, QByteArrayView payload) {
    QByteArray out;
    out.append(char(0x11));
    // No sequence word is written, whatever the flags; type and serialisation go into the high
    // nibbles, and flags and compression are masked into the low ones.
    out.append(static_cast<char>((type << 4) | (flags & 0x0F)));
    out.append(static_cast<char>((serialization << 4) | (compression & 0x0F)));
    out.append(char(0x00));
    appendU32(out, static_cast<quint32>(payload.size()));
    out.append(payload.data(), payload.size());
    return out;
}

} // namespace lb::doubao
