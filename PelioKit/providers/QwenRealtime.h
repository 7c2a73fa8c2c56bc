#pragma once

#include "QwenEvents.h"
#include "RealtimeSocket.h"

#include "core/Cancellation.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>

namespace pelio {

// The connection side of the Qwen realtime protocol: the handshake both Qwen clients perform.
namespace qwen {

// A message received on the connection, as a JSON object (see QwenEvents.h).
inline QJsonObject parseServerMessage(const RealtimeSocket::Message& message) {
    return parseServerMessage(message.data, message.binary);
}

// Observers of the handshake, for a client's trace. Each may be empty.
struct HandshakeObserver {
    // The first message, parsed, before it is judged.
    std::function<void(const QJsonObject& event)> firstMessage;
    std::function<void()> sessionUpdated;
    std::function<void(const EventError& error)> updateError;
};

constexpr std::chrono::milliseconds handshakeTimeout{10'000};

// The two-phase handshake on an opened connection, within 10 seconds: the first message must be
// "session.created"; then `sessionUpdate` is sent and the wait is for "session.updated", other events and
// unparsable messages being skipped. `product` ("Qwen ASR", "Qwen Omni") starts every failure message:
//   "<product> error: <message>"                 first message an error event
//   "Expected session.created, got: <type>"      first message of another type
//   "<product> session update error: <message>"  error event after the update
//   "<product> handshake failed: <description>"  receive failure after the update
//   "<product> session setup timed out (10s)"    time-out
// A receive failure before the update and an unparsable first message fail with their own error; a cancelled
// `token` with CancellationError. On time-out the abandoned receive is not awaited.
QCoro::Task<void> handshake(core::Clock& clock, std::shared_ptr<RealtimeSocket> socket, QString product,
                            QString sessionUpdate, HandshakeObserver observer, core::CancellationToken token);

} // namespace qwen
} // namespace pelio
