#pragma once

#include <QByteArray>
#include <QString>

namespace lb {

// Random bytes from the operating system's cryptographic source.
QByteArray randomBytes(qsizetype count);
// A fresh random token: `bytes` random bytes in unpadded base64url.
QString randomToken(qsizetype bytes = 32);
// Hex SHA-256 of a token; what is kept at rest instead of the token itself.
QString tokenHash(const QString& token);
// Comparison whose time does not depend on where the inputs differ.
bool constantTimeEquals(const QByteArray& a, const QByteArray& b);
// A token shortened for log lines: its last four characters.
QString tokenTail(const QString& token);

} // namespace lb
