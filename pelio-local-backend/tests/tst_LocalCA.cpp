/*
 * Checks the local CA that the backend writes and that lb::ensureLocalCa keeps: it must carry
 * critical name constraints, last at most a year, be renewed or replaced when needed, and refuse
 * an unusable host. PEM files are parsed into OpenSSL handles that free themselves. mint signs
 * certificates with OpenSSL directly, as any holder of the CA key could. verdict asks an OpenSSL
 * store, trusting only the CA, how a TLS client would judge a leaf for a host at a chosen time.
 * Each test then compares that verdict for permitted and foreign hosts.
 */
#include "LocalBackendFixture.h"
#include "LocalCA.h"
#include "TestRegistry.h"

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QTemporaryDir>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

using namespace Qt::StringLiterals;

namespace {

// Lets std::unique_ptr release OpenSSL objects with their own free functions, so Key and Cert are
// freed on every return path, including a QVERIFY that returns early.
struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

// Gives an empty array when the file cannot be opened; the PEM parsers then give a null handle,
// which the tests check with QVERIFY.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The memory BIO reads pem's bytes in place, so pem must outlive the parse. Only the first
// certificate is read, and the result is null when there is none.
Cert certFromPem(const QByteArray& pem) {
    BIO* bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    Cert cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return cert;
}

Key keyFromPem(const QByteArray& pem) {
    BIO* bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    Key key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return key;
}

// True for an IPv4 or IPv6 literal such as "::1", false for a name such as "localhost". It decides
// between IP and DNS entries in both mint and verdict.
bool isAddress(const QString& host) {
    return !QHostAddress(host).isNull();
}

// Builds an extension from an OpenSSL config string such as "critical,CA:TRUE", with the issuer
// and subject set in the context, then appends a copy at the end (-1) and frees its own. A failed
// QVERIFY here only returns from this helper, after marking the test failed.
void addExtension(X509* cert, X509* issuer, int nid, const QByteArray& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.constData());
    QVERIFY(ext);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate made with OpenSSL directly, as anyone holding a key can: a CA when `issuer` is null
// (self-signed with `key`), otherwise a server certificate for `name` signed with `issuerKey`.
Cert mint(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, const QString& name, long days, time_t at) {
    Cert cert(X509_new());
    // Version value 2 means an X.509 v3 certificate, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 4242);
    // notBefore is 60 seconds before `at`, so a check made at exactly `at` falls inside the
    // validity. notAfter is `days` after `at`; for example, 30 gives at + 30 days.
    X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -60, &at);
    X509_time_adj_ex(X509_getm_notAfter(cert.get()), int(days), 0, &at);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    // Not itself a host name: verifiers hold a host-like common name to the constraints too.
    const QByteArray cn = (u"Minted "_s + name).toUtf8();
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.constData()), -1, -1, 0);
    // Chain building matches the issuer name against the CA's subject. A self-signed CA names
    // itself.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject);
    if (issuer) {
        addExtension(cert.get(), issuer, NID_subject_alt_name,
                     ((isAddress(name) ? u"IP:"_s : u"DNS:"_s) + name).toLatin1());
        X509_sign(cert.get(), issuerKey, EVP_sha256());
    } else {
        addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
        X509_sign(cert.get(), key, EVP_sha256());
    }
    return cert;
}

// How a TLS client that trusts `ca` judges `leaf` for `host` at time `at`: X509_V_OK or the error.
int verdict(X509* leaf, X509* ca, const QString& host, time_t at) {
    // Builds a fresh store whose only trust anchor is `ca`. The check uses the TLS server purpose,
    // and its time is pinned to `at` so that tests can judge at future moments.
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, ca);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leaf, nullptr);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_time(param, at);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    const QByteArray name = host.toLatin1();
    // An IP literal is matched against IP entries through set1_ip_asc; a name is matched against
    // DNS entries through set1_host.
    if (isAddress(host))
        X509_VERIFY_PARAM_set1_ip_asc(param, name.constData());
    else
        X509_VERIFY_PARAM_set1_host(param, name.constData(), size_t(name.size()));
    // X509_verify_cert returns 1 on success. Otherwise the context's error is returned, for
    // example X509_V_ERR_PERMITTED_VIOLATION when a name lies outside the CA's name constraints.
    const int result = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    return result;
}

// The critical flag is set to 1 only when the name constraints extension is present once and
// marked critical. The decoded structure is needed only to learn whether the extension exists.
bool hasCriticalNameConstraints(X509* ca) {
    int critical = -1;
    auto* constraints =
        static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(ca, NID_name_constraints, &critical, nullptr));
    NAME_CONSTRAINTS_free(constraints);
    return constraints && critical == 1;
}

// The span from notBefore to notAfter, in seconds. Tests compare it with yearSeconds, which is 365
// × 86400 = 31,536,000.
qint64 lifetimeSeconds(const QSslCertificate& cert) {
    return cert.effectiveDate().secsTo(cert.expiryDate());
}

// The IPv4 literal, the name and the IPv6 literal that every CA in these tests must cover.
const QStringList loopbackHosts{u"127.0.0.1"_s, u"localhost"_s, u"::1"_s};
constexpr qint64 yearSeconds = 365 * 86400;

} // namespace

class LocalCaTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Whoever reads the CA's key can sign certificates; a client trusting the CA must accept them only for
    // the stand-in's own names.
    void caVouchesOnlyForTheRelayNames_data() {
        // The relay host is one of the loopback hosts, a DNS name or a private IPv4 address, so
        // both constraint types are exercised.
        QTest::addColumn<QString>("relayHost");
        QTest::newRow("loopback") << u"127.0.0.1"_s;
        QTest::newRow("named relay host") << u"relay.example.lan"_s;
        QTest::newRow("LAN address") << u"192.168.1.20"_s;
    }
    void caVouchesOnlyForTheRelayNames() {
        QFETCH(QString, relayHost);
        lb::LocalBackendSettings settings;
        settings.relayHost = relayHost;
        lbtest::Fixture f(settings, std::make_unique<lbtest::ScriptRecognizerFactory>(QStringList{}));
        QVERIFY2(f.started, qPrintable(f.startError));
        // The CA key and the server certificate are read from the folder that holds the CA
        // certificate, under the names ca-key.pem and server.pem.
        const QString folder = QFileInfo(f.backend->caCertificatePath()).path();
        const Cert ca = certFromPem(readAll(f.backend->caCertificatePath()));
        const Key caKey = keyFromPem(readAll(folder + u"/ca-key.pem"_s));
        const Cert server = certFromPem(readAll(folder + u"/server.pem"_s));
        QVERIFY(ca && caKey && server);
        QVERIFY(hasCriticalNameConstraints(ca.get()));

        const QSslCertificate caCert = QSslCertificate::fromPath(f.backend->caCertificatePath()).value(0);
        const QSslCertificate serverCert = QSslCertificate::fromPath(folder + u"/server.pem"_s).value(0);
        QVERIFY(lifetimeSeconds(caCert) <= yearSeconds);
        // The server certificate may not outlive the CA that vouches for it.
        QVERIFY(serverCert.expiryDate() <= caCert.expiryDate());

        const time_t now = time(nullptr);
        // A fresh P-256 key, so the minted leaves share nothing with the server's key; only the
        // CA's signature ties them to the CA.
        const Key otherKey(EVP_EC_gen("P-256"));
        QStringList permitted = loopbackHosts;
        permitted.append(relayHost);
        for (const QString& host : std::as_const(permitted)) {
            // Both the served certificate and one minted for the same host must verify, so each
            // permitted host lies inside the constraints.
            QCOMPARE(verdict(server.get(), ca.get(), host, now), X509_V_OK);
            const Cert minted = mint(otherKey.get(), ca.get(), caKey.get(), host, 30, now);
            QCOMPARE(verdict(minted.get(), ca.get(), host, now), X509_V_OK);
        }
        // The other rows' relay hosts appear here too: each must be refused unless it is this
        // row's relay host, which the contains check skips. "localhost.evil.example" begins with a
        // permitted name and must still be refused.
        const QStringList foreign{u"evil.example"_s, u"localhost.evil.example"_s, u"relay.example.lan"_s,
                                  u"10.9.8.7"_s,     u"192.168.1.20"_s,           u"2001:db8::1"_s};
        for (const QString& host : foreign) {
            if (permitted.contains(host))
                continue;
            const Cert minted = mint(otherKey.get(), ca.get(), caKey.get(), host, 30, now);
            // The CA signs a leaf for a foreign host; it must be refused for lying outside the
            // constraints, not for any other error.
            QCOMPARE(verdict(minted.get(), ca.get(), host, now), X509_V_ERR_PERMITTED_VIOLATION);
        }
    }

    // Like the server certificate, the CA is renewed before its end; what is served then always verifies.
    void caRenewedBeforeItsEnd_data() {
        QTest::addColumn<int>("daysLater");
        QTest::addColumn<bool>("renewed");
        // With a CA lifetime of at most 365 days, at 340 days an unrenewed CA would expire within
        // 25 days and fail the 30-day check below. At 300 days a kept CA still has room only if it
        // lasts more than 330 days.
        QTest::newRow("next day") << 1 << false;
        QTest::newRow("300 days later") << 300 << false;
        QTest::newRow("340 days later") << 340 << true;
        QTest::newRow("after its end") << 400 << true;
    }
    // Both calls use the same folder. The first is given `start`, and the second is given `then`,
    // which is start + daysLater.
    void caRenewedBeforeItsEnd() {
        QFETCH(int, daysLater);
        QFETCH(bool, renewed);
        QTemporaryDir dir;
        const QDateTime start = QDateTime::currentDateTimeUtc();
        lb::TlsMaterial first;
        lb::TlsMaterial later;
        QString error;
        QVERIFY2(lb::ensureLocalCa(dir.path(), loopbackHosts, &first, &error, start), qPrintable(error));
        const QByteArray caBefore = readAll(first.caCertificatePath);
        const QDateTime then = start.addDays(daysLater);
        QVERIFY2(lb::ensureLocalCa(dir.path(), loopbackHosts, &later, &error, then), qPrintable(error));
        const QByteArray caAfter = readAll(later.caCertificatePath);

        // The CA file's bytes change exactly in the rows that expect renewal.
        QCOMPARE(caAfter != caBefore, renewed);
        const QSslCertificate caCert = QSslCertificate::fromData(caAfter).value(0);
        QVERIFY(lifetimeSeconds(caCert) <= yearSeconds);
        // Whatever CA is served at `then` must stay valid for more than 30 days after it.
        QVERIFY(caCert.expiryDate() > then.addDays(30));
        const Cert ca = certFromPem(caAfter);
        QVERIFY(hasCriticalNameConstraints(ca.get()));
        const Cert server = certFromPem(later.certificate.toPem());
        for (const QString& host : loopbackHosts)
            QCOMPARE(verdict(server.get(), ca.get(), host, time_t(then.toSecsSinceEpoch())), X509_V_OK);
    }

    // A CA that does not carry today's limits is replaced, with a server certificate it signs.
    void caReplacedWhenItsLimitsDiffer_data() {
        QTest::addColumn<bool>("oldUnconstrainedCa");
        QTest::addColumn<QString>("relayHost");
        // The first row is a ten-year CA without constraints, written directly into the folder.
        // The second row is a current CA whose permitted names lack the new relay host.
        QTest::newRow("ten-year CA without constraints") << true << u"127.0.0.1"_s;
        QTest::newRow("relay host changed") << false << u"relay.example.lan"_s;
    }
    void caReplacedWhenItsLimitsDiffer() {
        QFETCH(bool, oldUnconstrainedCa);
        QFETCH(QString, relayHost);
        QTemporaryDir dir;
        const time_t now = time(nullptr);
        QString error;
        lb::TlsMaterial tls;
        // The old CA and its key are written to PEM through memory BIOs, as ca.pem and ca-key.pem.
        // The pointer from BIO_get_mem_data stays valid until the BIOs are freed after the loop.
        if (oldUnconstrainedCa) {
            const Key key(EVP_EC_gen("P-256"));
            const Cert old = mint(key.get(), nullptr, nullptr, u"Old local CA"_s, 3650, now);
            BIO* certBio = BIO_new(BIO_s_mem());
            PEM_write_bio_X509(certBio, old.get());
            BIO* keyBio = BIO_new(BIO_s_mem());
            PEM_write_bio_PrivateKey(keyBio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
            for (const auto& [bio, name] :
                 {std::pair{certBio, u"ca.pem"_s}, std::pair{keyBio, u"ca-key.pem"_s}}) {
                char* data = nullptr;
                const long size = BIO_get_mem_data(bio, &data);
                QFile file(dir.filePath(name));
                QVERIFY(file.open(QIODevice::WriteOnly));
                file.write(data, size);
            }
            BIO_free(certBio);
            BIO_free(keyBio);
        } else {
            // A current CA for the loopback hosts only; the later call adds the relay host.
            QVERIFY2(lb::ensureLocalCa(dir.path(), loopbackHosts, &tls, &error), qPrintable(error));
        }
        const QByteArray caBefore = readAll(dir.filePath(u"ca.pem"_s));

        // The relay host comes first, then each loopback host not already present. This gives 3
        // hosts in the first row and 4 in the second.
        QStringList hosts{relayHost};
        for (const QString& host : loopbackHosts) {
            if (!hosts.contains(host))
                hosts.append(host);
        }
        QVERIFY2(lb::ensureLocalCa(dir.path(), hosts, &tls, &error), qPrintable(error));
        const QByteArray caAfter = readAll(tls.caCertificatePath);
        // The CA must be replaced in both rows, and the new one must carry the constraints and the
        // one-year bound.
        QVERIFY(caAfter != caBefore);
        const Cert ca = certFromPem(caAfter);
        QVERIFY(hasCriticalNameConstraints(ca.get()));
        QVERIFY(lifetimeSeconds(QSslCertificate::fromData(caAfter).value(0)) <= yearSeconds);
        const Cert server = certFromPem(tls.certificate.toPem());
        for (const QString& host : std::as_const(hosts))
            QCOMPARE(verdict(server.get(), ca.get(), host, now), X509_V_OK);
    }

    // The host contains a comma and "DNS:", the separators of an OpenSSL extension string. The
    // call must fail with an error that mentions "host", before any ca.pem is written.
    void unusableRelayHostRefused() {
        QTemporaryDir dir;
        lb::TlsMaterial tls;
        QString error;
        QVERIFY(!lb::ensureLocalCa(dir.path(), {u"relay,DNS:evil.example"_s, u"localhost"_s}, &tls, &error));
        QVERIFY(error.contains(u"host"_s));
        QVERIFY(!QFile::exists(dir.filePath(u"ca.pem"_s)));
    }
};

PELIO_TEST(LocalCaTest)
#include "tst_LocalCA.moc"
