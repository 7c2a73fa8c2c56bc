#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace pelio::doubao {

// The recogniser's binary framing: a four-byte header (version/header size, type/flags,
// serialisation/compression, reserved), a big-endian 32-bit payload size and the payload.
namespace type {
constexpr quint8 fullClientRequest = 0x1;
constexpr quint8 audioOnlyRequest = 0x2;
constexpr quint8 fullServerResponse = 0x9;
constexpr quint8 errorMessage = 0xF;
} // namespace type

namespace flag {
constexpr quint8 sequence = 0x1;
constexpr quint8 last = 0x2;
} // namespace flag

// The configuration sent once per connection; `uid` names the user of the relay ("pelio-linux").
QJsonObject fullClientRequestJSON(const QString& uid);

// 0x11 0x10 0x11 0x00, size, gzip of the compact JSON. Throws PelioError (compression failure).
QByteArray buildFullClientRequest(const QString& uid);

// 0x11 0x20|last 0x01 0x00, size, gzip of `pcm`; an empty `pcm` goes uncompressed (byte 2 = 0x00).
QByteArray buildAudioFrame(const QByteArray& pcm, bool last);

// The eight bytes that end the audio: 0x11 0x22 0x00 0x00 0x00 0x00 0x00 0x00.
QByteArray endOfAudioFrame();

// The message type (high nibble of byte 1), or nothing for a frame shorter than four bytes.
std::optional<quint8> messageType(const QByteArray& frame);

// What one server frame means to the recogniser.
struct ServerFrame {
    // The whole text recognised so far, when the frame carries a result with a string "text".
    std::optional<QString> text;
    // The stream is over: a final result, or an error.
    bool ends = false;
    // A diagnostic line to write ("[DoubaoASR] …"), empty when none.
    QString logLine;
};

// Reads a frame from the relay: results (type 0x9, sequence and last flags, gzip JSON payloads) and errors
// (type 0xF: code, message size, UTF-8 message); everything else reads as nothing. Never throws.
ServerFrame readServerFrame(const QByteArray& frame);

// The reading of an error frame alone: its log line ("[DoubaoASR] Error [<code>]: <message>", or
// "[DoubaoASR] Error response too short"). Never throws.
QString errorFrameLogLine(const QByteArray& frame);

} // namespace pelio::doubao
