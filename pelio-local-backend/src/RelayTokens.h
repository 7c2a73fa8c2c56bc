#pragma once

#include "Clock.h"

#include <QHash>
#include <QString>

namespace lb {

// Access tokens of the relay: each belongs to one relay path and user, carries its "t" value and dies at its
// expiry. Until then it opens one connection at a time: a client reuses its session URL for its next
// connection once the last one closed, never for two at once.
class RelayTokens {
public:
    struct Grant {
        QString token;
        QString t;
        qint64 expiresAt = 0; // seconds since 1970
    };
    enum class Check { ok, unknown, expired, wrongPath, wrongT, inUse };
    struct Claim {
        Check check = Check::unknown;
        QString key;    // for release(), when ok
        QString userId; // when ok
    };

    RelayTokens(const Clock& clock, qint64 lifetimeSeconds);

    Grant issue(const QString& path, const QString& userId);
    Check check(const QString& path, const QString& token, const QString& t) const;
    // Checks the token for a new connection; when it may open one, it is in use until release(key).
    Claim claim(const QString& path, const QString& token, const QString& t);
    void release(const QString& key);
    static QString describe(Check check);

    const Clock& clock() const { return m_clock; }

private:
    struct Entry {
        QString path;
        QString userId;
        QString t;
        qint64 expiresAtMs = 0;
        bool inUse = false;
    };
    void purge();

    const Clock& m_clock;
    qint64 m_lifetimeSeconds;
    QHash<QString, Entry> m_entries; // keyed by the token's hash
};

} // namespace lb
