#pragma once

#include "platform/Accessibility.h"

#include <memory>

namespace pelio::platform {

class AtspiBusReader;
class DesktopApplications;
class X11Connection;

// Other applications' accessibility on a Linux desktop: the focused X11 window names the frontmost
// application (its process, display client, desktop id or window class, and whether it is a terminal);
// its tree is read from the AT-SPI accessibility bus (AtspiBusReader) and answered in the core's attribute
// vocabulary.
// The bundle identifier is the desktop entry id: the one the toolkit announces on the window, else an
// installed entry named after the window class or naming it as its StartupWMClass, else the window class.
// Every bus call has a short timeout, so an application that does not answer cannot freeze the caller.
// Knowing the frontmost application asks only the X server; the accessibility bus is asked when the
// application's element is first read, which callers do off the main thread.
class AtspiAccessibilityBridge final : public AccessibilityBridge {
public:
    explicit AtspiAccessibilityBridge(X11Connection* connection);
    ~AtspiAccessibilityBridge() override;

    std::optional<FrontmostApplication> frontmostApplication() override;
    // The accessibility bus is reachable and switched on.
    bool isTrusted() override;
    // Switches the accessibility bus on for every application of the session.
    void requestTrust() override;

    static constexpr int callTimeoutMs = 250;

private:
    X11Connection* m_connection;
    std::unique_ptr<DesktopApplications> m_applications;
    // Shared with the application elements handed out, which may be read after the bridge is gone.
    std::shared_ptr<AtspiBusReader> m_reader;
};

} // namespace pelio::platform
