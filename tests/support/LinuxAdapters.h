#pragma once

#include "ManualClock.h"

#include "platform/linux/AtspiAccessibilityBridge.h"
#include "platform/linux/LinuxEventMonitors.h"
#include "platform/linux/X11Connection.h"
#include "platform/linux/X11KeySynthesizer.h"
#include "platform/linux/X11Pasteboard.h"
#include "system/AccessibilityService.h"

#include <memory>

namespace pelio::test {

// The real Linux desktop adapters and the accessibility service over them, on a manual clock: what the
// tests of reading, selecting and inserting against real windows share. Create it once the test desktop
// is known to be there.
struct LinuxAdapters {
    std::unique_ptr<platform::AtspiAccessibilityBridge> bridge;
    std::unique_ptr<platform::X11Pasteboard> pasteboard;
    std::unique_ptr<platform::X11KeySynthesizer> keys;
    std::unique_ptr<platform::LinuxEventMonitors> monitors;
    std::unique_ptr<ManualClock> clock;
    std::unique_ptr<AccessibilityService> service;

    void createAdapters() {
        auto* connection = platform::X11Connection::instance();
        bridge = std::make_unique<platform::AtspiAccessibilityBridge>(connection);
        pasteboard = std::make_unique<platform::X11Pasteboard>(connection);
        keys = std::make_unique<platform::X11KeySynthesizer>(connection);
        monitors = std::make_unique<platform::LinuxEventMonitors>(connection);
        clock = std::make_unique<ManualClock>();
        service = std::make_unique<AccessibilityService>(*bridge, *pasteboard, *keys, *monitors, *clock);
    }
};

} // namespace pelio::test
