#pragma once

#include "LoopbackHttpServer.h"

#include "app/AppConfiguration.h"

#include <QJsonObject>

#include <optional>

namespace pelio::test {

// The configuration of a build whose backend is `server`: "http" + its address, and `version` as the short
// version string (absent: the key is left out).
inline AppConfiguration
loopbackBackendConfiguration(const LoopbackHttpServer& server,
                             const std::optional<QString>& version = QStringLiteral("1.4.2")) {
    QJsonObject values{{QStringLiteral("PelioAPIScheme"), QStringLiteral("http")},
                       {QStringLiteral("PelioAPIBaseURL"), server.hostAndPort()}};
    if (version)
        values.insert(QStringLiteral("CFBundleShortVersionString"), *version);
    return AppConfiguration(InfoDictionary(values));
}

} // namespace pelio::test
