/*
 * Keeps each secret in its own file inside one folder, named after the secret. pathFor checks
 * every name before any file is touched. read treats a missing file as absent and refuses
 * oversized ones. write creates the folder, narrows its permissions and replaces the file through
 * QSaveFile, and remove succeeds when the file is already gone. The coroutines do their file work
 * synchronously and never suspend.
 */
#include "FileSecretStore.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

#include <stdexcept>

using namespace Qt::StringLiterals;

namespace pelio {

FileSecretStore::FileSecretStore(QString folder) : m_folder(std::move(folder)) {}

QString FileSecretStore::defaultFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + u"/secrets"_s;
}

QString FileSecretStore::pathFor(const QString& name) const {
    // Names are the store's own constants; anything that could leave the folder is refused.
    if (name.isEmpty() || name.contains(u'/') || name.startsWith(u'.'))
        throw std::invalid_argument("invalid secret name");
    return m_folder + u'/' + name;
}

QCoro::Task<std::optional<QByteArray>> FileSecretStore::read(QString name) {
    QFile file(pathFor(name));
    if (!file.exists())
        co_return std::nullopt;
    if (!file.open(QIODevice::ReadOnly))
        throw SecretStoreError(u"cannot read the secret file: "_s + file.errorString());
    // Secrets are a few kilobytes; anything bigger is not ours.
    if (file.size() > maximumSecretSize)
        throw SecretStoreError(u"the secret file is too large"_s);
    co_return file.readAll();
}

QCoro::Task<void> FileSecretStore::write(QString name, QByteArray secret) {
    const QString path = pathFor(name);
    if (!QDir().mkpath(m_folder))
        throw SecretStoreError(u"cannot create the secrets folder"_s);
    // Applied on every write, so a folder that already existed with wider permissions is narrowed
    // as well; the result is not checked.
    QFile::setPermissions(m_folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw SecretStoreError(u"cannot write a secret: "_s + file.errorString());
    // Restrict before any byte is written.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(secret);
    // commit moves the finished temporary file over the target, so a failed write leaves the
    // previous secret in place.
    if (!file.commit())
        throw SecretStoreError(u"cannot write a secret: "_s + file.errorString());
    // Set again on the final path, since commit replaced the file at that path.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    co_return;
}

QCoro::Task<void> FileSecretStore::remove(QString name) {
    QFile file(pathFor(name));
    if (file.exists() && !file.remove())
        throw SecretStoreError(u"cannot remove a secret: "_s + file.errorString());
    co_return;
}

} // namespace pelio
