/*
 * Converts a waiting sign-in to and from the compact JSON kept in the secret store. Reading
 * rejects anything that lacks a non-empty verifier or a finite, bounded start time, so damaged
 * bytes simply mean no sign-in waits.
 */
#include "PendingSignIn.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

using namespace Qt::StringLiterals;

namespace pelio {

std::optional<PendingSignIn> PendingSignIn::fromBytes(const QByteArray& bytes) {
    // Bytes that are not a JSON object give an empty object here, so both values below are
    // undefined and the check fails.
    const QJsonObject json = QJsonDocument::fromJson(bytes).object();
    const QJsonValue verifier = json.value(u"code_verifier"_s);
    const QJsonValue startedAt = json.value(u"started_at"_s);
    // Any whole second of the next few million years fits a double exactly.
    if (!verifier.isString() || verifier.toString().isEmpty() || !startedAt.isDouble() ||
        !(std::abs(startedAt.toDouble()) <= 1e15))
        return std::nullopt;
    // A fractional start time is truncated toward zero: 1700000000.9 becomes 1700000000.
    return PendingSignIn{verifier.toString(), static_cast<qint64>(startedAt.toDouble())};
}

QByteArray PendingSignIn::toBytes() const {
    // The start is written as a JSON number, which is why reading demands isDouble.
    return QJsonDocument(
               QJsonObject{{u"code_verifier"_s, codeVerifier}, {u"started_at"_s, double(startedAt)}})
        .toJson(QJsonDocument::Compact);
}

} // namespace pelio
