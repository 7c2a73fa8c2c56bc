#pragma once

#include "app/RealtimeSessionResponse.h"

#include <QCoro/QCoroTask>

namespace pelio {

// A provider that can be handed a realtime session somebody else fetched, so that its first connection
// needs no second request.
class SessionSeedable {
public:
    virtual ~SessionSeedable() = default;

    // Stores `session` as the provider's cached session, exactly as a fetch of its own would. Never fails.
    virtual QCoro::Task<void> seedSession(RealtimeSessionResponse session) = 0;
};

} // namespace pelio
