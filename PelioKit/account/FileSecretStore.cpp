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
    if (!file.open(QIODevice::ReadOnly))
        co_return std::nullopt;
    co_return file.readAll();
}

QCoro::Task<void> FileSecretStore::write(QString name, QByteArray secret) {
    const QString path = pathFor(name);
    if (!QDir().mkpath(m_folder))
        throw std::runtime_error("cannot create the secrets folder");
    QFile::setPermissions(m_folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw std::runtime_error("cannot write a secret");
    // Restrict before any byte is written.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(secret);
    if (!file.commit())
        throw std::runtime_error("cannot write a secret");
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    co_return;
}

QCoro::Task<void> FileSecretStore::remove(QString name) {
    QFile::remove(pathFor(name));
    co_return;
}

} // namespace pelio
