#pragma once

#include <QString>
#include <QWebSocketProtocol>

class QWebSocket;

namespace lb {

// Why the relay refuses a connection or ends a session. Each protocol tells its client in its own error form.
enum class RelayError {
    invalidToken,
    tokenInUse,
    tooManySessions,
    recogniserUnavailable,
    idleTimeout,
    sessionTooLong,
    audioTooLong,
};

enum class RelayProtocol { doubao, realtime };

// Sends `error` as one message of the protocol (a Doubao error frame, a realtime "error" event) and closes
// the connection with the close code that goes with it.
void endWithRelayError(QWebSocket& socket, RelayProtocol protocol, RelayError error, const QString& message);

} // namespace lb
