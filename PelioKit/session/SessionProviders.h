#pragma once

#include "ISessionProviders.h"

namespace pelio {

class ProviderManager;

// The sessions' view of the provider manager.
class SessionProviders final : public ISessionProviders {
public:
    // `manager` must outlive this object.
    explicit SessionProviders(ProviderManager& manager) : m_manager(manager) {}

    QCoro::Task<ASRProvider*> activeASR(core::CancellationToken token) override;
    LLMProvider& llmService() override;
    OmniProvider& omniProvider() override;
    bool hasResolvedASR() const override;
    QCoro::Task<void> cleanupResolvedASR() override;
    QCoro::Task<void> cleanupOmniProvider() override;

private:
    ProviderManager& m_manager;
};

} // namespace pelio
