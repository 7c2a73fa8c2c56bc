/*
 * Decides whether a Host header value names this service by reducing it to a canonical host plus
 * an optional port and comparing bytes. parseHost trims spaces and tabs, normalises bracketed IPv6
 * through QHostAddress and lower-cases names. AllowedHosts puts its configured extra names into
 * the same form once, at construction, so accepts is a plain lookup. isLoopbackHost is the same
 * test with no extra names.
 */
#include "LoopbackHost.h"

#include <QHostAddress>

#include <optional>

namespace lb {

namespace {

// Only spaces and tabs are trimmed, the whitespace HTTP allows around a field value.
bool isSpace(char c) { return c == ' ' || c == '\t'; }

QByteArrayView trimmed(QByteArrayView value) {
    while (!value.isEmpty() && isSpace(value.front()))
        value = value.sliced(1);
    while (!value.isEmpty() && isSpace(value.back()))
        value.chop(1);
    return value;
}

// An IPv6 literal written the one way the comparison uses: "[::1]".
std::optional<QByteArray> canonicalIpv6(QByteArrayView inner) {
    // QHostAddress rewrites the address in compressed form, so "[0:0:0:0:0:0:0:1]" compares equal
    // to "[::1]"; an IPv4 address inside brackets is rejected.
    QHostAddress address;
    if (!address.setAddress(QString::fromLatin1(inner)) || address.protocol() != QAbstractSocket::IPv6Protocol)
        return std::nullopt;
    return "[" + address.toString().toLatin1().toLower() + "]";
}

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

struct HostAndPort {
    QByteArray name; // canonical: lower case, IPv6 in brackets
    std::optional<quint16> port;
};

std::optional<HostAndPort> parseHost(QByteArrayView value) {
    value = trimmed(value);
    HostAndPort result;
    QByteArrayView rest;
    if (value.startsWith('[')) {
        const qsizetype close = value.indexOf(']');
        if (close < 0)
            return std::nullopt;
        const auto ipv6 = canonicalIpv6(value.sliced(1, close - 1));
        if (!ipv6)
            return std::nullopt;
        result.name = *ipv6;
        rest = value.sliced(close + 1);
    } else {
        // The value is split at its first colon: "localhost:8080" gives the name "localhost" and
        // the rest ":8080", while an unbracketed "::1" leaves an empty name and is rejected.
        const qsizetype colon = value.indexOf(':');
        const QByteArrayView name = colon < 0 ? value : value.first(colon);
        if (name.isEmpty())
            return std::nullopt;
        // Only letters, digits, dots and hyphens are allowed, so values such as "user@host" or
        // ones holding "_" fail.
        for (const char c : name) {
            if (!isNameChar(c))
                return std::nullopt;
        }
        result.name = name.toByteArray().toLower();
        rest = colon < 0 ? QByteArrayView() : value.sliced(colon);
    }
    if (rest.isEmpty())
        return result;
    // At most five digits keeps the accumulated value far below uint overflow; "99999" is then
    // rejected by the 65535 test. "localhost:" and "[::1]x" fail here too.
    const QByteArrayView digits = rest.sliced(1);
    if (rest.front() != ':' || digits.isEmpty() || digits.size() > 5)
        return std::nullopt;
    uint port = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        port = port * 10 + uint(c - '0');
    }
    if (port > 65535)
        return std::nullopt;
    result.port = quint16(port);
    return result;
}

bool portMatches(const HostAndPort& host, quint16 port) {
    if (host.port)
        return *host.port == port;
    // A Host without a port matches only a service listening on 80 or 443.
    return port == 80 || port == 443;
}

bool isLoopbackName(const QByteArray& name) {
    return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

} // namespace

AllowedHosts::AllowedHosts(const QStringList& extraNames) {
    for (const QString& extra : extraNames) {
        const QByteArray name = extra.trimmed().toLatin1();
        if (name.isEmpty())
            continue;
        const bool ipv6 = name.contains(':');
        // Any colon marks an IPv6 literal, whose surrounding brackets are stripped before
        // canonicalising. Loopback names are skipped because accepts always allows them, and
        // duplicates are kept once.
        const auto canonical = ipv6 ? canonicalIpv6(name.startsWith('[') ? QByteArrayView(name).sliced(1).chopped(1)
                                                                         : QByteArrayView(name))
                                    : std::optional<QByteArray>(name.toLower());
        if (canonical && !isLoopbackName(*canonical) && !m_extraNames.contains(*canonical))
            m_extraNames.append(*canonical);
    }
}

bool AllowedHosts::accepts(QByteArrayView hostHeader, quint16 port) const {
    const auto host = parseHost(hostHeader);
    if (!host || !portMatches(*host, port))
        return false;
    return isLoopbackName(host->name) || m_extraNames.contains(host->name);
}

bool isLoopbackHost(QByteArrayView hostHeader, quint16 port) { return AllowedHosts().accepts(hostHeader, port); }

} // namespace lb
