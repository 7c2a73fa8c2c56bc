#pragma once

#include "SecretStore.h"

namespace pelio {

// Secrets in files readable only by the user (mode 0600, in a 0700 folder): the store used where no
// desktop secret service runs.
class FileSecretStore final : public SecretStore {
public:
    // `folder` is created when needed.
    explicit FileSecretStore(QString folder);

    // A stored secret is a session of a few kilobytes; a bigger file is refused, not read.
    static constexpr qint64 maximumSecretSize = 1024 * 1024;

    // ~/.local/share/Pelio/Pelio Flow/secrets (the application's data location).
    static QString defaultFolder();

    QCoro::Task<std::optional<QByteArray>> read(QString name) override;
    QCoro::Task<void> write(QString name, QByteArray secret) override;
    QCoro::Task<void> remove(QString name) override;

private:
    QString pathFor(const QString& name) const;
    QString m_folder;
};

} // namespace pelio
