#pragma once

namespace pelio::platform {

// How the application presents itself to the desktop beside its status (tray) icon.
enum class ActivationPolicy {
    regular,   // listed like an ordinary application (dock icon; taskbar and window switcher on Linux)
    accessory, // only the status icon; windows stay out of the dock, taskbar and switcher
};

class ApplicationPresence {
public:
    virtual ~ApplicationPresence() = default;
    virtual void setActivationPolicy(ActivationPolicy policy) = 0;
    virtual ActivationPolicy activationPolicy() const = 0;
    // Brings the application's main window to the front.
    virtual void activate() = 0;
};

} // namespace pelio::platform
