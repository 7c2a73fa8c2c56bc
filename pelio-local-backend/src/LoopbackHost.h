#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QStringList>

namespace lb {

// The names the stand-in answers to in a request's Host header (HTTP requests and WebSocket upgrades).
// A web page can point a name of its own at 127.0.0.1 (DNS rebinding) and then talk to the stand-in as its
// own origin; the browser still sends that name as Host, so only the loopback names 127.0.0.1, localhost
// and [::1] are accepted, plus names the owner configured (the relay host), each with the listening port.
class AllowedHosts {
public:
    // `extraNames`: host names or IP literals besides the loopback ones (IPv6 with or without brackets).
    explicit AllowedHosts(const QStringList& extraNames = {});

    // Whether `hostHeader` (the Host field's value as sent) names this service listening on `port`. The port
    // may be left out only where it is the scheme's default (80 or 443).
    bool accepts(QByteArrayView hostHeader, quint16 port) const;

private:
    QList<QByteArray> m_extraNames; // lower case; IPv6 literals in brackets
};

// The loopback names alone: 127.0.0.1, localhost or [::1] with `port`.
bool isLoopbackHost(QByteArrayView hostHeader, quint16 port);

} // namespace lb
