#pragma once

#include "platform/Accessibility.h"

namespace pelio::platform {

class X11Connection;

// Other applications' accessibility on a Linux desktop: the focused X11 window names the frontmost
// application (its process, display client, desktop id or window class, and whether it is a terminal);
// its tree is read from the AT-SPI accessibility bus and answered in the core's attribute vocabulary.
// Every bus call has a short timeout, so an application that does not answer cannot freeze the caller.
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
    bool m_initialised = false;
};

} // namespace pelio::platform
