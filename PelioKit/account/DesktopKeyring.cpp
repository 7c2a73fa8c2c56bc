/*
 * Keeps secrets in the desktop secret service through QtKeychain, with one job per read, write or
 * remove, keyed by name under the service given at construction. Each operation starts its job,
 * awaits its finished signal through run, and then maps the error code. A not-found read is an
 * absent value, and a not-found remove counts as success. Any other error becomes a
 * SecretStoreError through failure, which consults secretServiceRuns to decide whether the store
 * counts as unavailable.
 */
#include "DesktopKeyring.h"

#include <QCoro/QCoroSignal>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QStringList>

#include <keychain.h>

using namespace Qt::StringLiterals;

namespace pelio {

namespace {
// The jobs live in the calling coroutine's frame, not on the heap, so a job must not delete itself
// when it finishes.
QCoro::Task<void> run(QKeychain::Job& job) {
    job.setAutoDelete(false);
    job.start();
    co_await qCoro(&job, &QKeychain::Job::finished);
}

SecretStoreError failure(const QKeychain::Job& job) {
    // A job's error alone may not tell a missing backend from a refused unlock, so the bus is
    // checked too: any error while no secret service is reachable counts as unavailable.
    const bool unavailable = job.error() == QKeychain::NoBackendAvailable ||
                             job.error() == QKeychain::NotImplemented || !DesktopKeyring::secretServiceRuns();
    return SecretStoreError(job.errorString(), unavailable);
}
} // namespace

DesktopKeyring::DesktopKeyring(QString service) : m_service(std::move(service)) {}

bool DesktopKeyring::secretServiceRuns() {
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    const QStringList names{u"org.freedesktop.secrets"_s, u"org.kde.kwalletd6"_s, u"org.kde.kwalletd5"_s,
                            u"org.kde.kwalletd"_s};
    // Activatable names count too, because the bus can start such a service on demand even though
    // nobody owns it yet. If this query fails, only registered names count.
    const QDBusReply<QStringList> activatable = bus.interface()->activatableServiceNames();
    for (const QString& name : names) {
        if (bus.interface()->isServiceRegistered(name).value() ||
            (activatable.isValid() && activatable.value().contains(name)))
            return true;
    }
    return false;
}

QCoro::Task<std::optional<QByteArray>> DesktopKeyring::read(QString name) {
    QKeychain::ReadPasswordJob job(m_service);
    job.setKey(name);
    co_await run(job);
    if (job.error() == QKeychain::NoError)
        co_return job.binaryData();
    if (job.error() == QKeychain::EntryNotFound)
        co_return std::nullopt;
    throw failure(job);
}

QCoro::Task<void> DesktopKeyring::write(QString name, QByteArray secret) {
    QKeychain::WritePasswordJob job(m_service);
    job.setKey(name);
    job.setBinaryData(secret);
    co_await run(job);
    if (job.error() != QKeychain::NoError)
        throw failure(job);
}

QCoro::Task<void> DesktopKeyring::remove(QString name) {
    QKeychain::DeletePasswordJob job(m_service);
    job.setKey(name);
    co_await run(job);
    // Removing an entry that does not exist succeeds, so repeated removes are harmless.
    if (job.error() != QKeychain::NoError && job.error() != QKeychain::EntryNotFound)
        throw failure(job);
}

} // namespace pelio
