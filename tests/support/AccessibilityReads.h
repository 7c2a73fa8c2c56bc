#pragma once

#include "ManualClock.h"
#include "TaskOutcome.h"

#include "system/AccessibilityService.h"
#include "system/SelectionFallback.h"

#include <optional>

namespace pelio::test {

// Runs one read of the accessibility service to its end, as a press would, letting the manual clock run
// through the copy fallback's wait when the read gets there.
inline std::optional<QString> readSelectionNow(AccessibilityService& service, ManualClock& clock) {
    auto outcome = startTask(service.readSelectedText({}));
    spinUntil([&] {
        if (!outcome->done && clock.pendingSleeps() > 0)
            clock.advance(SelectionFallback::copyWait);
        return outcome->done;
    });
    return outcome->value ? *outcome->value : std::nullopt;
}

inline WritingContext readContextNow(AccessibilityService& service) {
    auto outcome = startTask(service.readContext({}));
    spinUntil([&] { return outcome->done; });
    return outcome->value.value_or(WritingContext{});
}

} // namespace pelio::test
