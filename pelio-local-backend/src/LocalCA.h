#pragma once

#include <QDateTime>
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
// `folder` (keys readable only by the user); later starts reuse them.
//
// Whoever reads the CA's key can sign certificates that every client trusting the CA accepts, so the CA is
// limited by X.509 name constraints to `hosts` (addresses and names; the relay's loopback names and its
// configured host) and lives a year at most. Like the server certificate it is renewed 30 days before its
// end, and also when its constraints differ from `hosts` or it lives longer than a year (a CA made before
// these limits); a new CA brings a new server certificate. The server certificate is renewed near its end,
// when it does not cover `hosts` or when another CA signed it. `now` is the wall time the validity is
// judged against.
bool ensureLocalCa(const QString& folder, const QStringList& hosts, TlsMaterial* out, QString* error,
                   const QDateTime& now = QDateTime::currentDateTimeUtc());

} // namespace lb
