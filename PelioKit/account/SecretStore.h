#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <optional>
#include <stdexcept>

namespace pelio {

// A secret store that could not do what was asked. `unavailable` says there is no such store here at all
// (no desktop secret service runs), as opposed to one that exists but refused or failed (a locked keyring,
// a denied prompt, an unreadable file): an unreadable secret is never the same as no secret.
class SecretStoreError : public std::runtime_error {
public:
    explicit SecretStoreError(const QString& reason, bool unavailable = false)
        : std::runtime_error(reason.toStdString()), m_unavailable(unavailable) {}
    bool isUnavailable() const { return m_unavailable; }

private:
    bool m_unavailable;
};

// Where the signed-in session (with its refresh token) and the pending sign-in's proof key are kept
// between runs. Entries are small named secrets. Never logs what it stores.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    // Absent when nothing is stored under `name`. Throws SecretStoreError when the store cannot tell
    // (it cannot be read).
    virtual QCoro::Task<std::optional<QByteArray>> read(QString name) = 0;
    // Throws SecretStoreError when the secret could not be stored.
    virtual QCoro::Task<void> write(QString name, QByteArray secret) = 0;
    // Removing what is not there succeeds. Throws SecretStoreError when an entry may be left behind.
    virtual QCoro::Task<void> remove(QString name) = 0;
};

} // namespace pelio
