#pragma once

#include "KeyVocabulary.h"

#include <functional>
#include <optional>

namespace pelio::platform {

// Keyboard event monitors, as a session uses them for Escape and Shift.
// A global monitor observes events that go to other applications; a local monitor sees the events of this
// application's own windows before they do and may swallow them. Handlers run on the main thread.
class EventMonitors {
public:
    using Token = quint64;
    using GlobalHandler = std::function<void(const KeyEvent&)>;
    // Returns the event to deliver (possibly changed), or nothing to swallow it.
    using LocalHandler = std::function<std::optional<KeyEvent>(const KeyEvent&)>;

    virtual ~EventMonitors() = default;

    // `mask` is a combination of EventMask bits. Tokens are never 0.
    virtual Token addGlobalMonitor(quint64 mask, GlobalHandler handler) = 0;
    virtual Token addLocalMonitor(quint64 mask, LocalHandler handler) = 0;
    // Removing an unknown or already removed token does nothing.
    virtual void removeMonitor(Token token) = 0;
};

} // namespace pelio::platform
