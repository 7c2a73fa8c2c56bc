#pragma once

#include "platform/BrowserOpener.h"

namespace pelio::platform {

// The desktop's default browser, through the freedesktop URL handler (xdg-open / the portal) that Qt uses.
class DesktopBrowserOpener final : public BrowserOpener {
public:
    bool openURL(const QUrl& url) override;
};

} // namespace pelio::platform
