#include "DesktopBrowserOpener.h"

#include <QDesktopServices>

namespace pelio::platform {

bool DesktopBrowserOpener::openURL(const QUrl& url) { return QDesktopServices::openUrl(url); }

} // namespace pelio::platform
