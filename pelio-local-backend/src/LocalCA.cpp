/*
 * Creates, or reuses from a folder, a local certificate authority and a server certificate it
 * signed, using OpenSSL with the objects held in unique_ptrs that free them. ensureLocalCa first
 * checks every host string, then loads the four PEM files and replaces the CA unless its key
 * matches, it stays valid beyond the renewal margin, it lives at most caDays and its critical name
 * constraints equal exactly the wanted host set. The server certificate is replaced whenever the
 * CA was just made, or when it fails its own checks: matching key, signed by the current CA, still
 * valid, covering every host. The result is read back from disk into Qt TLS types for the caller.
 */
#include "LocalCA.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

using namespace Qt::StringLiterals;

namespace lb {
namespace {

// Custom deleters let the unique_ptr aliases below free OpenSSL objects on every return path,
// including the early failure returns.
struct KeyDeleter { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct CertDeleter { void operator()(X509* c) const { X509_free(c); } };
struct BioDeleter { void operator()(BIO* b) const { BIO_free(b); } };
struct TimeDeleter { void operator()(ASN1_TIME* t) const { ASN1_TIME_free(t); } };
struct ConstraintsDeleter { void operator()(NAME_CONSTRAINTS* n) const { NAME_CONSTRAINTS_free(n); } };
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;
using Bio = std::unique_ptr<BIO, BioDeleter>;
using Time = std::unique_ptr<ASN1_TIME, TimeDeleter>;
using Constraints = std::unique_ptr<NAME_CONSTRAINTS, ConstraintsDeleter>;

// caUsable rejects a CA whose notBefore-to-notAfter span exceeds caDays * 86400 seconds, so a CA
// with a longer life is replaced.
constexpr long caDays = 365;
constexpr long serverDays = 397;
// 30 days = 2,592,000 seconds; a CA or server certificate with no more than this left before
// notAfter is regenerated.
constexpr qint64 renewBeforeSeconds = 30 * 86400;
// makeCertificate subtracts this from both ends, so the lifetime stays exactly `days` long: a CA
// made at T gets notBefore T-3600 and notAfter T+365*86400-3600, a span of exactly 31,536,000
// seconds, which passes caUsable's "<=" check.
constexpr qint64 backdateSeconds = 3600; // tolerance for clocks slightly behind

// BIO_get_mem_data exposes the memory BIO's own buffer; QByteArray copies those bytes before the
// BIO is freed by the caller.
QByteArray bioBytes(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, static_cast<qsizetype>(size));
}

// QSaveFile writes a temporary file and replaces `path` only on commit, so a failure leaves any
// earlier PEM file in place; `secret` files get owner-only read and write.
bool writeFile(const QString& path, const QByteArray& bytes, bool secret) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (secret)
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(bytes);
    return file.commit();
}

// The issuer and subject go into the context so values such as "hash" (subject key identifier) and
// "keyid:always" (authority key identifier) can be computed; for the self-signed CA the caller
// passes the CA as both.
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

// Seconds from `from` to `to`; 0 when either cannot be read.
qint64 secondsBetween(const ASN1_TIME* from, const ASN1_TIME* to) {
    int days = 0;
    int seconds = 0;
    // With `from` one day and five seconds before `to`, the diff yields days=1, seconds=5 and the
    // result is 86405. A failed read gives 0, which validFor's notAfter test rejects because the
    // margin is positive.
    if (!from || !to || ASN1_TIME_diff(&days, &seconds, from, to) != 1)
        return 0;
    return qint64(days) * 86400 + seconds;
}

// Whether `cert` is valid at `now` and stays so for `margin` seconds more.
bool validFor(X509* cert, time_t now, qint64 margin) {
    // If the ASN.1 time cannot be allocated, `at` is null and the certificate counts as not valid.
    const Time at(ASN1_TIME_set(nullptr, now));
    return at && secondsBetween(X509_get0_notBefore(cert), at.get()) >= 0 &&
           secondsBetween(at.get(), X509_get0_notAfter(cert)) > margin;
}

// Builds an unsigned X.509 v3 certificate (version value 2) with a random 128-bit serial; with no
// issuer it names itself as issuer, which makes it self-signed once signed with its own key.
Cert makeCertificate(EVP_PKEY* key, const QString& commonName, X509* issuer, long days, time_t now) {
    Cert cert(X509_new());
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the DER INTEGER serial positive.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -backdateSeconds, &now);
    X509_time_adj_ex(X509_getm_notAfter(cert.get()), static_cast<int>(days), -backdateSeconds, &now);
    // A certificate never outlives the CA that signed it.
    if (issuer && ASN1_TIME_compare(X509_get0_notAfter(cert.get()), X509_get0_notAfter(issuer)) > 0)
        X509_set1_notAfter(cert.get(), X509_get0_notAfter(issuer));
    // The subject gets a fixed organisation plus the given common name; the issuer name is copied
    // from the CA's subject so chain building can match the two.
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    const QByteArray cn = commonName.toUtf8();
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Pelio local backend"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.constData()), -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    return cert;
}

// A missing file or unparsable PEM yields null, which caUsable and serverCertificateUsable treat
// as unusable, so the material is regenerated.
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

bool isAddress(const QString& host) { return !QHostAddress(host).isNull(); }

// Accepts any IP literal, or a DNS name of at most 253 characters whose dot-separated labels are 1
// to 63 letters, digits or hyphens with no hyphen at either end; "a-.b" and "a..b" fail.
bool validHost(const QString& host) {
    static const QRegularExpression dnsName(
        u"^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?(\\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$"_s);
    return isAddress(host) || (host.size() <= 253 && dnsName.match(host).hasMatch());
}

// One permitted subtree in a canonical text form, "IP:address/mask" or "DNS:name", so the constraints
// wanted and those found in a certificate compare as sets.
QString ipSubtree(const QHostAddress& address, const QHostAddress& mask) {
    return u"IP:"_s + address.toString() + u"/"_s + mask.toString();
}

QHostAddress fullMask(const QHostAddress& address) {
    if (address.protocol() == QAbstractSocket::IPv4Protocol)
        return QHostAddress(quint32(0xFFFFFFFF));
    Q_IPV6ADDR all;
    std::fill(std::begin(all.c), std::end(all.c), quint8(0xFF));
    return QHostAddress(all);
}

// Names are lower-cased to match permittedSubtrees, which lower-cases what it reads; the set drops
// duplicate hosts.
QSet<QString> wantedSubtrees(const QStringList& hosts) {
    QSet<QString> subtrees;
    for (const QString& host : hosts) {
        const QHostAddress address(host);
        subtrees.insert(address.isNull() ? u"DNS:"_s + host.toLower() : ipSubtree(address, fullMask(address)));
    }
    return subtrees;
}

// A name-constraint IP entry holds the address followed by its mask: 8 bytes for IPv4, 32 for
// IPv6, so each half is 4 or 16. Any other length gives a null address, whose subtree string never
// matches a wanted one.
QHostAddress addressFromBytes(const unsigned char* bytes, int length) {
    if (length == 4)
        return QHostAddress(quint32(bytes[0]) << 24 | quint32(bytes[1]) << 16 | quint32(bytes[2]) << 8 | bytes[3]);
    if (length == 16)
        return QHostAddress(bytes);
    return {};
}

// The CA's permitted subtrees; absent when it has no critical name-constraints extension, or excludes any.
std::optional<QSet<QString>> permittedSubtrees(X509* ca) {
    int critical = 0;
    const Constraints constraints(
        static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(ca, NID_name_constraints, &critical, nullptr)));
    // Any of these cases returns nullopt, which never equals the wanted set, so such a CA is
    // always replaced.
    if (!constraints || critical != 1 || sk_GENERAL_SUBTREE_num(constraints->excludedSubtrees) > 0)
        return std::nullopt;
    QSet<QString> subtrees;
    for (int i = 0; i < sk_GENERAL_SUBTREE_num(constraints->permittedSubtrees); ++i) {
        const GENERAL_NAME* base = sk_GENERAL_SUBTREE_value(constraints->permittedSubtrees, i)->base;
        if (base->type == GEN_DNS) {
            const ASN1_STRING* name = base->d.dNSName;
            subtrees.insert(u"DNS:"_s + QString::fromLatin1(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name)),
                                                              ASN1_STRING_length(name)).toLower());
        } else if (base->type == GEN_IPADD) {
            const int half = ASN1_STRING_length(base->d.iPAddress) / 2;
            const unsigned char* bytes = ASN1_STRING_get0_data(base->d.iPAddress);
            subtrees.insert(ipSubtree(addressFromBytes(bytes, half), addressFromBytes(bytes + half, half)));
        } else {
            // Name types other than DNS and IP become "other", which the wanted set never holds,
            // so the comparison fails.
            subtrees.insert(u"other"_s);
        }
    }
    return subtrees;
}

QByteArray nameConstraintsValue(const QStringList& hosts) {
    QStringList permitted;
    for (const QString& subtree : wantedSubtrees(hosts))
        permitted.append(u"permitted;"_s + subtree);
    permitted.sort();
    return (u"critical,"_s + permitted.join(u',')).toLatin1();
}

// The CA is reusable only when its key matches, it remains valid beyond the renewal margin, its
// lifetime is at most caDays and its permitted subtrees equal the hosts exactly.
bool caUsable(X509* ca, EVP_PKEY* key, const QStringList& hosts, time_t now) {
    return ca && key && X509_check_private_key(ca, key) == 1 && validFor(ca, now, renewBeforeSeconds) &&
           secondsBetween(X509_get0_notBefore(ca), X509_get0_notAfter(ca)) <= caDays * 86400 &&
           permittedSubtrees(ca) == wantedSubtrees(hosts);
}

// Verifying with the current CA's public key rejects a server certificate signed by an earlier CA;
// each host must then match a subjectAltName entry, as an IP or as a DNS name.
bool serverCertificateUsable(X509* cert, EVP_PKEY* key, X509* ca, const QStringList& hosts, time_t now) {
    if (!cert || !key || X509_check_private_key(cert, key) != 1 || X509_verify(cert, X509_get0_pubkey(ca)) != 1 ||
        !validFor(cert, now, renewBeforeSeconds))
        return false;
    for (const QString& host : hosts) {
        const QByteArray name = host.toLatin1();
        const int covered = isAddress(host) ? X509_check_ip_asc(cert, name.constData(), 0)
                                            : X509_check_host(cert, name.constData(), size_t(name.size()), 0, nullptr);
        if (covered != 1)
            return false;
    }
    return true;
}

} // namespace

// Hosts are checked before anything is created on disk; the error quotes at most 64 characters of
// the offending host.
bool ensureLocalCa(const QString& folder, const QStringList& hosts, TlsMaterial* out, QString* error,
                   const QDateTime& now) {
    for (const QString& host : hosts) {
        if (!validHost(host)) {
            *error = u"%1 is neither a host name nor an address"_s.arg(host.left(64));
            return false;
        }
    }
    if (!QDir().mkpath(folder)) {
        *error = u"cannot create %1"_s.arg(folder);
        return false;
    }
    // The folder is limited to its owner, since it holds both private keys.
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString caPath = folder + u"/ca.pem"_s;
    const QString caKeyPath = folder + u"/ca-key.pem"_s;
    const QString certPath = folder + u"/server.pem"_s;
    const QString keyPath = folder + u"/server-key.pem"_s;
    const time_t at = static_cast<time_t>(now.toSecsSinceEpoch());

    Key caKey = loadKey(caKeyPath);
    Cert ca = loadCert(caPath);
    bool caCreated = false;
    if (!caUsable(ca.get(), caKey.get(), hosts, at)) {
        // A renewed CA always gets a fresh P-256 key, so certificates signed by an earlier CA key
        // no longer verify.
        caKey.reset(EVP_EC_gen("P-256"));
        // The UTC creation time in the common name gives each new CA a different subject.
        const QString cn = u"Pelio local backend CA %1"_s.arg(now.toUTC().toString(u"yyyyMMddHHmmss"_s));
        ca = makeCertificate(caKey.get(), cn, nullptr, caDays, at);
        const QByteArray constraints = nameConstraintsValue(hosts);
        // pathlen:0 lets the CA sign only end-entity certificates. The subject key identifier is
        // needed by the server's "keyid:always" authority key identifier. The key file is written
        // before the certificate.
        if (!addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
            !addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
            !addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
            !addExtension(ca.get(), ca.get(), NID_name_constraints, constraints.constData()) ||
            !X509_sign(ca.get(), caKey.get(), EVP_sha256()) || !writeFile(caKeyPath, keyPem(caKey.get()), true) ||
            !writeFile(caPath, certPem(ca.get()), false)) {
            *error = u"cannot create the local CA in %1"_s.arg(folder);
            return false;
        }
        caCreated = true;
    }

    // When the CA was just created, the short-circuit skips loading the old server files, which
    // the new CA could not verify anyway.
    if (caCreated || !serverCertificateUsable(loadCert(certPath).get(), loadKey(keyPath).get(), ca.get(), hosts, at)) {
        Key key(EVP_EC_gen("P-256"));
        // The common name is the first host, or "localhost" when the list is empty.
        Cert cert = makeCertificate(key.get(), hosts.value(0, u"localhost"_s), ca.get(), serverDays, at);
        QStringList san;
        // Each host becomes one subjectAltName entry, typed IP or DNS by whether it parses as an
        // address.
        for (const QString& host : hosts)
            san.append((isAddress(host) ? u"IP:"_s : u"DNS:"_s) + host);
        const QByteArray sanValue = san.join(u',').toLatin1();
        if (!addExtension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
            !addExtension(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
            !addExtension(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
            !addExtension(cert.get(), ca.get(), NID_subject_alt_name, sanValue.constData()) ||
            !addExtension(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always") ||
            !X509_sign(cert.get(), caKey.get(), EVP_sha256()) || !writeFile(keyPath, keyPem(key.get()), true) ||
            !writeFile(certPath, certPem(cert.get()), false)) {
            *error = u"cannot create the relay certificate in %1"_s.arg(folder);
            return false;
        }
    }

    // Checks of unusable files leave their reasons queued; the TLS code that runs next must not see them.
    ERR_clear_error();
    // The files are read back from disk so the returned material is exactly what was written or
    // reused.
    out->caCertificatePath = caPath;
    out->certificate = QSslCertificate::fromPath(certPath).value(0);
    QFile keyFile(keyPath);
    if (keyFile.open(QIODevice::ReadOnly))
        out->privateKey = QSslKey(keyFile.readAll(), QSsl::Ec);
    // The chain order is the server certificate first, then the CA that signed it.
    out->chain = {out->certificate, QSslCertificate::fromPath(caPath).value(0)};
    if (out->certificate.isNull() || out->privateKey.isNull()) {
        *error = u"cannot read the relay certificate from %1"_s.arg(folder);
        return false;
    }
    return true;
}

} // namespace lb
