/*
 * Ends a relay connection for a RelayError in the form its protocol expects: a Doubao error frame
 * or a realtime "error" event is sent first, then the WebSocket is closed. Two private switches
 * map each error to the protocol's own code.
 */
#include "RelayError.h"

#include "DoubaoFrame.h"
#include "RealtimeEvent.h"

#include <QWebSocket>

using namespace Qt::StringLiterals;

namespace lb {
namespace {

// Both token failures share the unauthorised code, and both time limits share the session-timeout
// code.
quint32 doubaoCode(RelayError error) {
    switch (error) {
    case RelayError::invalidToken:
    case RelayError::tokenInUse: return doubao::codeUnauthorized;
    case RelayError::tooManySessions: return doubao::codeTooManySessions;
    case RelayError::recogniserUnavailable: return doubao::codeServerError;
    case RelayError::idleTimeout:
    case RelayError::sessionTooLong: return doubao::codeSessionTimeout;
    case RelayError::audioTooLong: return doubao::codeAudioTooLong;
    }
    // Reached only for a value outside the enumerators, because the switch covers every one of
    // them.
    return doubao::codeServerError;
}

// Unlike the Doubao mapping, each error except the recogniser failure gets its own distinct code
// here.
QString realtimeCode(RelayError error) {
    switch (error) {
    case RelayError::invalidToken: return u"invalid_token"_s;
    case RelayError::tokenInUse: return u"token_in_use"_s;
    case RelayError::tooManySessions: return u"too_many_sessions"_s;
    case RelayError::recogniserUnavailable: return u"server_error"_s;
    case RelayError::idleTimeout: return u"idle_timeout"_s;
    case RelayError::sessionTooLong: return u"session_too_long"_s;
    case RelayError::audioTooLong: return u"audio_too_long"_s;
    }
    return u"server_error"_s;
}

} // namespace

// The message may be longer than a close reason allows, so it travels in full in the protocol
// message, while the close carries only its first 60 characters.
void endWithRelayError(QWebSocket& socket, RelayProtocol protocol, RelayError error, const QString& message) {
    // Doubao clients get a binary frame and realtime clients a text event.
    if (protocol == RelayProtocol::doubao)
        socket.sendBinaryMessage(doubao::serverErrorFrame(doubaoCode(error), message));
    else
        socket.sendTextMessage(QString::fromUtf8(realtime::errorEvent(realtimeCode(error), message)));
    // 1011: the relay itself failed; 1008: the connection broke one of the relay's rules.
    const auto code = error == RelayError::recogniserUnavailable ? QWebSocketProtocol::CloseCodeBadOperation
                                                                  : QWebSocketProtocol::CloseCodePolicyViolated;
    // A close reason is at most 123 bytes; the message went in full above.
    socket.close(code, message.left(60));
}

} // namespace lb
