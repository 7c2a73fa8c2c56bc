#pragma once

#include <QUrl>

namespace pelio::platform {

// Opens a web address in the user's default browser.
class BrowserOpener {
public:
    virtual ~BrowserOpener() = default;
    // Whether the desktop accepted the request.
    virtual bool openURL(const QUrl& url) = 0;
};

} // namespace pelio::platform
