#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

namespace lb {

struct TlsMaterial {
    QString caCertificatePath; // what clients add to their trusted CAs
    QSslCertificate certificate;
    QSslKey privateKey;
    QList<QSslCertificate> chain; // server certificate, then the CA
};

// The relay's TLS identity. At first start a local CA and a server certificate signed by it are created in
// `folder` (keys readable only by the user); later starts reuse them and renew the server certificate when
// it nears its end or does not cover `hosts`.
bool ensureLocalCa(const QString& folder, const QStringList& hosts, TlsMaterial* out, QString* error);

} // namespace lb
