#pragma once

#include "providers/Gzip.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <initializer_list>

// Frames of the Doubao binary protocol as the relay sends them, for tests of the readers and the recogniser.
namespace pelio::test::doubao {

inline QByteArray bytes(std::initializer_list<int> values) {
    QByteArray out;
    for (int v : values)
        out.append(static_cast<char>(v));
    return out;
}

inline QByteArray bigEndian(quint32 value) {
    return bytes({int(value >> 24), int((value >> 16) & 0xFF), int((value >> 8) & 0xFF), int(value & 0xFF)});
}

inline QByteArray resultPayload(const QString& text) {
    return QJsonDocument(QJsonObject{{QStringLiteral("result"), QJsonObject{{QStringLiteral("text"), text}}}})
        .toJson(QJsonDocument::Compact);
}

// A result frame: type 9 with `flags` (0x1 sequence number, 0x2 final), JSON, gzip unless told otherwise.
inline QByteArray resultFrame(const QString& text, quint8 flags = 0, bool compressed = true) {
    QByteArray payload = resultPayload(text);
    if (compressed)
        payload = gzip::compress(payload);
    QByteArray frame = bytes({0x11, 0x90 | flags, compressed ? 0x11 : 0x10, 0x00});
    if (flags & 0x1)
        frame += bigEndian(7);
    return frame + bigEndian(quint32(payload.size())) + payload;
}

// An error frame (type 15) with its code and message.
inline QByteArray errorFrame(quint32 code, const QByteArray& message) {
    return bytes({0x11, 0xF0, 0x00, 0x00}) + bigEndian(code) + bigEndian(quint32(message.size())) + message;
}

} // namespace pelio::test::doubao
