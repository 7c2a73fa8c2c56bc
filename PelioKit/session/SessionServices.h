#pragma once

#include "app/UserProfile.h"
#include "app/WritingContext.h"
#include "backend/FlowInstructions.h"

#include <functional>

namespace pelio {

class AppState;
class IAccessibilityService;
class IAudioService;
class ISessionProviders;

// What the two session paths work with. The composition root owns all of it; it outlives every session.
struct SessionServices {
    AppState& appState;
    IAudioService& audioService;
    IAccessibilityService& accessibilityService;
    ISessionProviders& providers;
    // The Flow Mode writing instructions for `context`, from the signed-in user's profile and the stored
    // template (or the built-in text).
    std::function<FlowInstructions(const WritingContext& context)> flowInstructions;
};

} // namespace pelio
