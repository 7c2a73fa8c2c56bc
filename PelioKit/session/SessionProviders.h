#pragma once

#include "ISessionProviders.h"

namespace pelio {

class ProviderManager;

// The session controller's view of the provider manager: the resolved recogniser and the Flow Mode
// provider, for cancelling a session.
class SessionProviders final : public ISessionProviders {
public:
    // `manager` must outlive this object.
    explicit SessionProviders(ProviderManager& manager) : m_manager(manager) {}

    bool hasResolvedASR() const override;
    QCoro::Task<void> cleanupResolvedASR() override;
    QCoro::Task<void> cleanupOmniProvider() override;

private:
    ProviderManager& m_manager;
};

} // namespace pelio
