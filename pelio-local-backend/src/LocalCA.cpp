#include "LocalCA.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QSaveFile>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

using namespace Qt::StringLiterals;

namespace lb {
namespace {

struct KeyDeleter { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct CertDeleter { void operator()(X509* c) const { X509_free(c); } };
struct BioDeleter { void operator()(BIO* b) const { BIO_free(b); } };
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;
using Bio = std::unique_ptr<BIO, BioDeleter>;

constexpr long caDays = 3650;
constexpr long serverDays = 397;
constexpr int renewBeforeDays = 30;

QByteArray bioBytes(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, static_cast<qsizetype>(size));
}

bool writeFile(const QString& path, const QByteArray& bytes, bool secret) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (secret)
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(bytes);
    return file.commit();
}

bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

Cert makeCertificate(EVP_PKEY* key, const QString& commonName, X509* issuer, long days) {
    Cert cert(X509_new());
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    const QByteArray cn = commonName.toUtf8();
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Pelio local backend"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.constData()), -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    return cert;
}

Key loadKey(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return nullptr;
    const QByteArray pem = file.readAll();
    Bio bio(BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size())));
    return Key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

Cert loadCert(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return nullptr;
    const QByteArray pem = file.readAll();
    Bio bio(BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size())));
    return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

QByteArray certPem(X509* cert) {
    Bio bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    return bioBytes(bio.get());
}

QByteArray keyPem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    return bioBytes(bio.get());
}

bool serverCertificateUsable(const QString& path, const QString& caPath, const QStringList& hosts) {
    const auto certs = QSslCertificate::fromPath(path);
    const auto cas = QSslCertificate::fromPath(caPath);
    if (certs.isEmpty() || cas.isEmpty() || certs.first().issuerInfo(QSslCertificate::CommonName) !=
                                                cas.first().subjectInfo(QSslCertificate::CommonName))
        return false;
    if (certs.first().expiryDate() < QDateTime::currentDateTimeUtc().addDays(renewBeforeDays))
        return false;
    const auto names = certs.first().subjectAlternativeNames();
    for (const QString& host : hosts) {
        const bool ip = !QHostAddress(host).isNull();
        if (!names.values(ip ? QSsl::IpAddressEntry : QSsl::DnsEntry).contains(host))
            return false;
    }
    return true;
}

} // namespace

bool ensureLocalCa(const QString& folder, const QStringList& hosts, TlsMaterial* out, QString* error) {
    if (!QDir().mkpath(folder)) {
        *error = u"cannot create %1"_s.arg(folder);
        return false;
    }
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString caPath = folder + u"/ca.pem"_s;
    const QString caKeyPath = folder + u"/ca-key.pem"_s;
    const QString certPath = folder + u"/server.pem"_s;
    const QString keyPath = folder + u"/server-key.pem"_s;

    Key caKey = loadKey(caKeyPath);
    Cert ca = loadCert(caPath);
    bool caCreated = false;
    if (!caKey || !ca || X509_check_private_key(ca.get(), caKey.get()) != 1 ||
        QSslCertificate::fromPath(caPath).value(0).expiryDate() < QDateTime::currentDateTimeUtc().addDays(renewBeforeDays)) {
        caKey.reset(EVP_EC_gen("P-256"));
        const QString cn = u"Pelio local backend CA %1"_s.arg(QDateTime::currentDateTimeUtc().toString(u"yyyyMMddHHmmss"_s));
        ca = makeCertificate(caKey.get(), cn, nullptr, caDays);
        addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
        addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
        addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
        if (!X509_sign(ca.get(), caKey.get(), EVP_sha256()) || !writeFile(caKeyPath, keyPem(caKey.get()), true) ||
            !writeFile(caPath, certPem(ca.get()), false)) {
            *error = u"cannot create the local CA in %1"_s.arg(folder);
            return false;
        }
        caCreated = true;
    }

    if (caCreated || !serverCertificateUsable(certPath, caPath, hosts) || !loadKey(keyPath)) {
        Key key(EVP_EC_gen("P-256"));
        Cert cert = makeCertificate(key.get(), hosts.value(0, u"localhost"_s), ca.get(), serverDays);
        QStringList san;
        for (const QString& host : hosts)
            san.append((QHostAddress(host).isNull() ? u"DNS:"_s : u"IP:"_s) + host);
        const QByteArray sanValue = san.join(u',').toLatin1();
        addExtension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
        addExtension(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
        addExtension(cert.get(), ca.get(), NID_subject_alt_name, sanValue.constData());
        addExtension(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
        if (!X509_sign(cert.get(), caKey.get(), EVP_sha256()) || !writeFile(keyPath, keyPem(key.get()), true) ||
            !writeFile(certPath, certPem(cert.get()), false)) {
            *error = u"cannot create the relay certificate in %1"_s.arg(folder);
            return false;
        }
    }

    out->caCertificatePath = caPath;
    out->certificate = QSslCertificate::fromPath(certPath).value(0);
    QFile keyFile(keyPath);
    keyFile.open(QIODevice::ReadOnly);
    out->privateKey = QSslKey(keyFile.readAll(), QSsl::Ec);
    out->chain = {out->certificate, QSslCertificate::fromPath(caPath).value(0)};
    if (out->certificate.isNull() || out->privateKey.isNull()) {
        *error = u"cannot read the relay certificate from %1"_s.arg(folder);
        return false;
    }
    return true;
}

} // namespace lb
