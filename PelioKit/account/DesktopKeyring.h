#pragma once

#include "SecretStore.h"

namespace pelio {

// Secrets in the desktop's secret service (GNOME Keyring, KWallet) through QtKeychain, under `service`.
// A failure is a SecretStoreError that is "unavailable" when no secret service runs on the session bus
// (no bus, or nobody owns or can be started for the secret-service names) and a refusal otherwise
// (a locked keyring whose unlock prompt was denied or could not be shown).
class DesktopKeyring final : public SecretStore {
public:
    explicit DesktopKeyring(QString service);

    QCoro::Task<std::optional<QByteArray>> read(QString name) override;
    QCoro::Task<void> write(QString name, QByteArray secret) override;
    QCoro::Task<void> remove(QString name) override;

    // Whether a secret service can be reached on the session bus (owned or activatable).
    static bool secretServiceRuns();

private:
    QString m_service;
};

} // namespace pelio
