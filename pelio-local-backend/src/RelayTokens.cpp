/*
 * Keeps relay access tokens in a hash keyed by the SHA-256 hex of each token, so the raw token
 * leaves only through the Grant that issue() returns. issue() records the path, the user, the
 * issue time in milliseconds as the "t" string and an expiry. claim() runs check() and marks an
 * accepted entry in use until release(key) clears it. Expired entries are dropped only when
 * issue() purges, so check() must test expiry itself.
 */
#include "RelayTokens.h"

#include "Secrets.h"

using namespace Qt::StringLiterals;

namespace lb {

RelayTokens::RelayTokens(const Clock& clock, qint64 lifetimeSeconds) : m_clock(clock), m_lifetimeSeconds(lifetimeSeconds) {}

void RelayTokens::purge() {
    const qint64 now = m_clock.nowMs();
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (it->expiresAtMs <= now)
            it = m_entries.erase(it);
        else
            ++it;
    }
}

RelayTokens::Grant RelayTokens::issue(const QString& path, const QString& userId) {
    purge();
    Grant grant;
    grant.token = randomToken();
    const qint64 nowMs = m_clock.nowMs();
    grant.t = QString::number(nowMs);
    // The time is cut to whole seconds before the lifetime is added: nowMs 12345 with a 60 s
    // lifetime gives expiresAt 72, stored as 72000 ms, which is 59.655 s after issue.
    grant.expiresAt = nowMs / 1000 + m_lifetimeSeconds;
    m_entries.insert(tokenHash(grant.token), Entry{path, userId, grant.t, grant.expiresAt * 1000});
    return grant;
}

// The first failing test decides the answer, so an expired token presented on another path reports
// expired rather than wrongPath.
RelayTokens::Check RelayTokens::check(const QString& path, const QString& token, const QString& t) const {
    if (token.isEmpty())
        return Check::unknown;
    const auto it = m_entries.constFind(tokenHash(token));
    if (it == m_entries.cend())
        return Check::unknown;
    if (it->expiresAtMs <= m_clock.nowMs())
        return Check::expired;
    if (it->path != path)
        return Check::wrongPath;
    if (it->t != t)
        return Check::wrongT;
    if (it->inUse)
        return Check::inUse;
    return Check::ok;
}

RelayTokens::Claim RelayTokens::claim(const QString& path, const QString& token, const QString& t) {
    Claim claim;
    claim.check = check(path, token, t);
    if (claim.check != Check::ok)
        return claim;
    claim.key = tokenHash(token);
    // The entry is known to exist because check() just found it, so operator[] inserts nothing
    // here.
    Entry& entry = m_entries[claim.key];
    entry.inUse = true;
    claim.userId = entry.userId;
    return claim;
}

void RelayTokens::release(const QString& key) {
    // An entry purged at its expiry while in use has nothing left to release.
    const auto it = m_entries.find(key);
    if (it != m_entries.end())
        it->inUse = false;
}

QString RelayTokens::describe(Check check) {
    switch (check) {
    case Check::ok: return u"ok"_s;
    case Check::unknown: return u"unknown token"_s;
    case Check::expired: return u"token expired"_s;
    case Check::wrongPath: return u"token issued for another relay path"_s;
    case Check::wrongT: return u"token does not match t"_s;
    case Check::inUse: return u"token already in use by another connection"_s;
    }
    // Reached only for a value outside the enumerators.
    return {};
}

} // namespace lb
