#include "SessionProviders.h"

#include "providers/ProviderManager.h"

namespace pelio {

bool SessionProviders::hasResolvedASR() const { return m_manager.resolvedASR() != nullptr; }

QCoro::Task<void> SessionProviders::cleanupResolvedASR() {
    if (ASRProvider* recogniser = m_manager.resolvedASR())
        co_await recogniser->cleanup();
}

QCoro::Task<void> SessionProviders::cleanupOmniProvider() { co_await m_manager.omniProvider().cleanup(); }

} // namespace pelio
