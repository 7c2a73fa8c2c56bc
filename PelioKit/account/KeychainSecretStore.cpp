#include "KeychainSecretStore.h"

#include "core/Log.h"

#include <QCoro/QCoroSignal>

#include <keychain.h>

#include <stdexcept>

using namespace Qt::StringLiterals;

namespace pelio {

namespace {
// Errors that mean "there is no usable secret service", as opposed to "no such entry".
bool isBackendFailure(QKeychain::Error error) {
    return error == QKeychain::NoBackendAvailable || error == QKeychain::NotImplemented ||
           error == QKeychain::OtherError || error == QKeychain::AccessDenied;
}

QCoro::Task<void> run(QKeychain::Job& job) {
    job.setAutoDelete(false);
    job.start();
    co_await qCoro(&job, &QKeychain::Job::finished);
}
} // namespace

KeychainSecretStore::KeychainSecretStore(QString service, std::unique_ptr<SecretStore> fallback)
    : m_service(std::move(service)), m_fallback(std::move(fallback)) {}

KeychainSecretStore::~KeychainSecretStore() = default;

void KeychainSecretStore::switchToFallback(const QString& reason) {
    if (m_useFallback)
        return;
    m_useFallback = true;
    core::logLine(u"[AuthManager] No desktop secret service (%1); keeping the session in a file only you can read"_s
                      .arg(reason));
}

QCoro::Task<std::optional<QByteArray>> KeychainSecretStore::read(QString name) {
    if (!m_useFallback) {
        QKeychain::ReadPasswordJob job(m_service);
        job.setKey(name);
        co_await run(job);
        if (job.error() == QKeychain::NoError)
            co_return job.binaryData();
        if (!isBackendFailure(job.error()))
            co_return std::nullopt;
        switchToFallback(job.errorString());
    }
    co_return co_await m_fallback->read(name);
}

QCoro::Task<void> KeychainSecretStore::write(QString name, QByteArray secret) {
    if (!m_useFallback) {
        QKeychain::WritePasswordJob job(m_service);
        job.setKey(name);
        job.setBinaryData(secret);
        co_await run(job);
        if (job.error() == QKeychain::NoError)
            co_return;
        if (!isBackendFailure(job.error()))
            throw std::runtime_error("the secret service refused to store the session");
        switchToFallback(job.errorString());
    }
    co_await m_fallback->write(name, secret);
}

QCoro::Task<void> KeychainSecretStore::remove(QString name) {
    if (!m_useFallback) {
        QKeychain::DeletePasswordJob job(m_service);
        job.setKey(name);
        co_await run(job);
        if (!isBackendFailure(job.error()))
            co_return;
        switchToFallback(job.errorString());
    }
    co_await m_fallback->remove(name);
}

} // namespace pelio
