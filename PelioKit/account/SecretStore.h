#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace pelio {

// Where the signed-in session (with its refresh token) and the pending sign-in's code verifier are kept
// between runs. Entries are small named secrets. Never logs what it stores.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    // Absent when nothing is stored under `name` (or it cannot be read).
    virtual QCoro::Task<std::optional<QByteArray>> read(QString name) = 0;
    // Throws when the secret could not be stored.
    virtual QCoro::Task<void> write(QString name, QByteArray secret) = 0;
    virtual QCoro::Task<void> remove(QString name) = 0;
};

} // namespace pelio
