#pragma once

#include <QString>

namespace pelio::platform {

// The name of the operating system this build runs on, as the product backend and the relays are told it
// (a client-platform header value, a user id prefix).
#if defined(Q_OS_MACOS)
inline const QString clientPlatformName = QStringLiteral("macOS");
inline const QString clientPlatformSlug = QStringLiteral("macos");
#elif defined(Q_OS_WIN)
inline const QString clientPlatformName = QStringLiteral("Windows");
inline const QString clientPlatformSlug = QStringLiteral("windows");
#else
inline const QString clientPlatformName = QStringLiteral("Linux");
inline const QString clientPlatformSlug = QStringLiteral("linux");
#endif

} // namespace pelio::platform
