#include "KeychainSecretStore.h"

#include "DesktopKeyring.h"
#include "core/Log.h"

using namespace Qt::StringLiterals;

namespace pelio {

KeychainSecretStore::KeychainSecretStore(QString service, std::unique_ptr<SecretStore> fallback)
    : KeychainSecretStore(std::make_unique<DesktopKeyring>(std::move(service)), std::move(fallback)) {}

KeychainSecretStore::KeychainSecretStore(std::unique_ptr<SecretStore> keyring, std::unique_ptr<SecretStore> fallback)
    : m_keyring(std::move(keyring)), m_fallback(std::move(fallback)) {}

KeychainSecretStore::~KeychainSecretStore() = default;

void KeychainSecretStore::switchToFallback(const QString& reason) {
    if (m_useFallback)
        return;
    m_useFallback = true;
    core::logLine(u"[AuthManager] No desktop secret service (%1); keeping the session in a file only you can read"_s
                      .arg(reason));
}

QCoro::Task<std::optional<QByteArray>> KeychainSecretStore::read(QString name) {
    // The file holds the newest copy whenever it holds one: every write the keyring takes removes it.
    const std::optional<QByteArray> inFile = co_await m_fallback->read(name);
    if (m_useFallback)
        co_return inFile;
    std::optional<QByteArray> inKeyring;
    try {
        inKeyring = co_await m_keyring->read(name);
    } catch (const SecretStoreError& error) {
        if (error.isUnavailable()) {
            switchToFallback(QString::fromStdString(error.what()));
            co_return inFile;
        }
        if (inFile)
            co_return inFile;
        throw;
    }
    if (!inFile)
        co_return inKeyring;
    // Kept in the file by a run that had no secret service: move it into the keyring.
    try {
        co_await m_keyring->write(name, *inFile);
        co_await m_fallback->remove(name);
        core::logLine(u"[AuthManager] Moved a secret from the private file into the desktop secret service"_s);
    } catch (const SecretStoreError&) {
        // It stays in the file, which is read first.
    }
    co_return inFile;
}

QCoro::Task<void> KeychainSecretStore::write(QString name, QByteArray secret) {
    if (!m_useFallback) {
        std::optional<SecretStoreError> refused;
        try {
            co_await m_keyring->write(name, secret);
        } catch (const SecretStoreError& error) {
            if (error.isUnavailable())
                switchToFallback(QString::fromStdString(error.what()));
            else
                refused = error;
        }
        if (!m_useFallback && !refused) {
            // An older copy in the file would be read before this one.
            co_await m_fallback->remove(name);
            co_return;
        }
        if (refused && !m_refusalReported) {
            // A refreshed session that cannot be kept is lost at the next start: keep it in the file.
            m_refusalReported = true;
            core::logLine(u"[AuthManager] The desktop secret service refused to store the session (%1); keeping it "
                          "in a file only you can read"_s.arg(QString::fromStdString(refused->what())));
        }
    }
    co_await m_fallback->write(name, secret);
}

QCoro::Task<void> KeychainSecretStore::remove(QString name) {
    std::optional<SecretStoreError> refused;
    if (!m_useFallback) {
        try {
            co_await m_keyring->remove(name);
        } catch (const SecretStoreError& error) {
            if (error.isUnavailable())
                switchToFallback(QString::fromStdString(error.what()));
            else
                refused = error;
        }
    }
    co_await m_fallback->remove(name);
    if (refused)
        throw *refused;
}

} // namespace pelio
