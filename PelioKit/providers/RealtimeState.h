#pragma once

#include <QString>

namespace pelio {

// Where a realtime client stands with its relay connection: the recognisers and the Flow Mode client share
// these four states.
enum class RealtimeState { idle, connecting, streaming, stopping };

// "idle", "connecting", "streaming", "stopping": as trace lines write them.
inline QString stateName(RealtimeState state) {
    switch (state) {
    case RealtimeState::idle:
        break;
    case RealtimeState::connecting:
        return QStringLiteral("connecting");
    case RealtimeState::streaming:
        return QStringLiteral("streaming");
    case RealtimeState::stopping:
        return QStringLiteral("stopping");
    }
    return QStringLiteral("idle");
}

} // namespace pelio
