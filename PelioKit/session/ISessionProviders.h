#pragma once

#include "backend/LLMProvider.h"
#include "core/Cancellation.h"
#include "providers/ASRProvider.h"
#include "providers/OmniProvider.h"

#include <QCoro/QCoroTask>

namespace pelio {

// The voice and text providers as the sessions use them: the recogniser the backend assigns, the text
// processing of the classic path and the Flow Mode provider, and their cleanup when a session is cancelled.
class ISessionProviders {
public:
    virtual ~ISessionProviders() = default;

    // The recogniser of the classic path, resolved on first use. Fails with the backend's error;
    // CancellationError when `token` is cancelled first.
    virtual QCoro::Task<ASRProvider*> activeASR(core::CancellationToken token) = 0;
    virtual LLMProvider& llmService() = 0;
    virtual OmniProvider& omniProvider() = 0;

    // Whether a recogniser has been resolved (resolution is never started from here).
    virtual bool hasResolvedASR() const = 0;
    // Closes the resolved recogniser's connection; nothing when none is resolved. Never fails.
    virtual QCoro::Task<void> cleanupResolvedASR() = 0;
    // Closes the Flow Mode provider's turn. Never fails.
    virtual QCoro::Task<void> cleanupOmniProvider() = 0;
};

} // namespace pelio
