#pragma once

#include "Clock.h"

#include <QHash>
#include <QString>

namespace lb {

// Access tokens of the relay: each belongs to one relay path and user, carries its "t" value and dies at its
// expiry. A token may be used for several connections until then (clients reuse a session URL).
class RelayTokens {
public:
    struct Grant {
        QString token;
        QString t;
        qint64 expiresAt = 0; // seconds since 1970
    };
    enum class Check { ok, unknown, expired, wrongPath, wrongT };

    RelayTokens(const Clock& clock, qint64 lifetimeSeconds);

    Grant issue(const QString& path, const QString& userId);
    Check check(const QString& path, const QString& token, const QString& t) const;
    static QString describe(Check check);

private:
    struct Entry {
        QString path;
        QString userId;
        QString t;
        qint64 expiresAtMs = 0;
    };
    void purge();

    const Clock& m_clock;
    qint64 m_lifetimeSeconds;
    QHash<QString, Entry> m_entries; // keyed by the token's hash
};

} // namespace lb
