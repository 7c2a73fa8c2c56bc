#pragma once

#include "SecretStore.h"

#include <memory>

namespace pelio {

// Secrets in the desktop's secret service (GNOME Keyring, KWallet) through QtKeychain. When no secret
// service answers, it falls back for the rest of the process to `fallback` (a file readable only by the
// user) and says so once.
class KeychainSecretStore final : public SecretStore {
public:
    KeychainSecretStore(QString service, std::unique_ptr<SecretStore> fallback);
    ~KeychainSecretStore() override;

    QCoro::Task<std::optional<QByteArray>> read(QString name) override;
    QCoro::Task<void> write(QString name, QByteArray secret) override;
    QCoro::Task<void> remove(QString name) override;

    bool usesFallback() const { return m_useFallback; }

private:
    void switchToFallback(const QString& reason);

    QString m_service;
    std::unique_ptr<SecretStore> m_fallback;
    bool m_useFallback = false;
};

} // namespace pelio
