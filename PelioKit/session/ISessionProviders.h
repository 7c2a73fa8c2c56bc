#pragma once

#include <QCoro/QCoroTask>

namespace pelio {

// What the session controller needs of the voice providers when a session is cancelled.
class ISessionProviders {
public:
    virtual ~ISessionProviders() = default;
    // Whether a recogniser has been resolved (resolution is never started from here).
    virtual bool hasResolvedASR() const = 0;
    // Closes the resolved recogniser's connection; nothing when none is resolved. Never fails.
    virtual QCoro::Task<void> cleanupResolvedASR() = 0;
    // Closes the Flow Mode provider's turn. Never fails.
    virtual QCoro::Task<void> cleanupOmniProvider() = 0;
};

} // namespace pelio
