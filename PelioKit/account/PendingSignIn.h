#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace pelio {

// A sign-in this program started (a provider sign-in or an e-mail link) whose link has not come back yet:
// the proof key (PKCE code verifier) of its code exchange and when it started. Only one waits at a time;
// a link brings a session only while one waits.
struct PendingSignIn {
    // How long a started sign-in waits for its link: an e-mail link may be opened hours later, a day is
    // more than the service keeps it.
    static constexpr qint64 lifetimeSeconds = 24 * 3600;

    QString codeVerifier;
    qint64 startedAt = 0; // seconds since 1970-01-01 UTC

    // Still waiting at `nowSeconds` (a start that lies ahead of the clock by more than a few minutes is
    // not trusted either).
    bool isWaiting(qint64 nowSeconds) const {
        return startedAt <= nowSeconds + 300 && nowSeconds - startedAt < lifetimeSeconds;
    }

    // The stored form; absent when `bytes` is not one.
    static std::optional<PendingSignIn> fromBytes(const QByteArray& bytes);
    QByteArray toBytes() const;
};

} // namespace pelio
