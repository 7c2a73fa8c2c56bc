/*
 * Token helpers: random bytes from the system generator, unpadded base64url tokens built from
 * them, SHA-256 hex digests for storage, a byte comparison that ORs together every byte
 * difference, and short token tails for logs.
 */
#include "Secrets.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

using namespace Qt::StringLiterals;

namespace lb {

QByteArray randomBytes(qsizetype count) {
    QByteArray out(count, '\0');
    // QRandomGenerator::system() reads the kernel's CSPRNG (getrandom / /dev/urandom).
    for (qsizetype i = 0; i < count; ++i)
        out[i] = static_cast<char>(QRandomGenerator::system()->bounded(256));
    return out;
}

// With the default 32 bytes, the token is 43 characters long.
QString randomToken(qsizetype bytes) {
    return QString::fromLatin1(
        randomBytes(bytes).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString tokenHash(const QString& token) {
    return QString::fromLatin1(QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex());
}

bool constantTimeEquals(const QByteArray& a, const QByteArray& b) {
    // Only a length mismatch returns early; equal-length inputs are always scanned to the end.
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
    return diff == 0;
}

QString tokenTail(const QString& token) {
    // Tokens of four characters or fewer show only the ellipsis, so a short token is never printed
    // whole.
    return token.size() <= 4 ? u"…"_s : u"…"_s + token.right(4);
}

} // namespace lb
