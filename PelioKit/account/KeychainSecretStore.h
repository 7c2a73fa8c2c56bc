#pragma once

#include "SecretStore.h"

#include <memory>

namespace pelio {

// Secrets in the desktop's secret service, with a file readable only by the user (`fallback`) where none
// runs. The file holds an entry only when the keyring could not take it, so it is read first and, when
// the keyring works again, its entries move into the keyring. A keyring that exists but refuses (locked,
// prompt denied) is never taken for an empty one: reads then throw unless the file has the entry, writes
// go to the file, and removals fail rather than leave a secret behind. Removing clears both places.
class KeychainSecretStore final : public SecretStore {
public:
    // The desktop secret service under `service`.
    KeychainSecretStore(QString service, std::unique_ptr<SecretStore> fallback);
    // Any keyring (tests use one that can refuse on demand).
    KeychainSecretStore(std::unique_ptr<SecretStore> keyring, std::unique_ptr<SecretStore> fallback);
    ~KeychainSecretStore() override;

    QCoro::Task<std::optional<QByteArray>> read(QString name) override;
    QCoro::Task<void> write(QString name, QByteArray secret) override;
    QCoro::Task<void> remove(QString name) override;

    // No secret service runs: everything goes to the file for the rest of the process.
    bool usesFallback() const { return m_useFallback; }

private:
    void switchToFallback(const QString& reason);

    std::unique_ptr<SecretStore> m_keyring;
    std::unique_ptr<SecretStore> m_fallback;
    bool m_useFallback = false;
    bool m_refusalReported = false;
};

} // namespace pelio
