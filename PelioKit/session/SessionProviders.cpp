/*
 * Forwards each session-side provider request to the ProviderManager it wraps. The two cleanup
 * coroutines await the providers' own cleanup; the recogniser is cleaned up only when the manager
 * already holds a resolved one, and otherwise the task finishes at once.
 */
#include "SessionProviders.h"

#include "providers/ProviderManager.h"

namespace pelio {

QCoro::Task<ASRProvider*> SessionProviders::activeASR(core::CancellationToken token) {
    return m_manager.activeASR(std::move(token));
}

LLMProvider& SessionProviders::llmService() { return m_manager.llmService(); }

OmniProvider& SessionProviders::omniProvider() { return m_manager.omniProvider(); }

bool SessionProviders::hasResolvedASR() const { return m_manager.resolvedASR() != nullptr; }

QCoro::Task<void> SessionProviders::cleanupResolvedASR() {
    if (ASRProvider* recogniser = m_manager.resolvedASR())
        co_await recogniser->cleanup();
}

QCoro::Task<void> SessionProviders::cleanupOmniProvider() { co_await m_manager.omniProvider().cleanup(); }

} // namespace pelio
