#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QString>

#include <optional>

// The Doubao streaming recogniser's binary framing, from the relay's side: reading client frames and writing
// server frames. Needs only QtCore and zlib, so the reader can be fuzzed on its own.
namespace lb::doubao {

enum MessageType : quint8 {
    fullClientRequest = 0x1,
    audioOnlyRequest = 0x2,
    fullServerResponse = 0x9,
    errorMessage = 0xF,
};
constexpr quint8 flagSequence = 0x1;
constexpr quint8 flagLast = 0x2;

// Error codes the relay sends in error frames.
constexpr quint32 codeInvalidRequest = 45000001;
constexpr quint32 codeEmptyAudio = 45000002;
constexpr quint32 codeAudioTooLong = 45000081;
constexpr quint32 codeUnauthorized = 45000010;
constexpr quint32 codeSessionTimeout = 45000083; // silent too long, or open too long
constexpr quint32 codeServerError = 55000000;
constexpr quint32 codeTooManySessions = 55000029;

struct ClientFrame {
    quint8 type = 0;
    quint8 flags = 0;
    quint8 serialization = 0;
    quint8 compression = 0;
    QByteArray payload; // decompressed
    bool last() const { return (flags & flagLast) != 0; }
};

enum class ReadError { none, tooShort, badVersion, badHeaderSize, truncated, sizeMismatch, badCompression,
                       badSerialization, decompressFailed, tooLarge };
QString describe(ReadError error);

// Reads one client frame. Payloads larger than `maxPayload` bytes, compressed or inflated, are refused.
std::optional<ClientFrame> readClientFrame(QByteArrayView bytes, qsizetype maxPayload, ReadError* error);

// gzip through zlib's deflate with the gzip wrapper; inflate accepts gzip or zlib and stops at `maxOutput`.
std::optional<QByteArray> gzipCompress(QByteArrayView input);
std::optional<QByteArray> gzipDecompress(QByteArrayView input, qsizetype maxOutput);

QByteArray serverResponseFrame(const QJsonObject& result, qint32 sequence, bool last);
QByteArray serverErrorFrame(quint32 code, const QString& message);

// For tests and tools: builds a client frame the way the recogniser's client does.
QByteArray clientFrame(quint8 type, quint8 flags, quint8 serialization, quint8 compression, QByteArrayView payload);

} // namespace lb::doubao
