#pragma once

#include "app/RealtimeSessionResponse.h"

#include <QString>
#include <QUrl>

#include <optional>

namespace pelio {

// Checks a realtime session right before its WebSocket is opened, in this order: the provider equals
// `expectedProvider` (else asrFailed "Unexpected realtime provider"); the URL parses, its scheme is exactly
// "wss", it has a host and its path is exactly `expectedPath` (else asrFailed "Invalid realtime session
// URL"); its query holds non-empty "token" and "t" items (else asrFailed "Invalid realtime session token").
// Returns the URL as parsed; throws PelioError.
QUrl validateSession(const RealtimeSessionResponse& session, const QString& expectedProvider,
                     const QString& expectedPath);

// The value of the first query item `name` of a session URL (percent-decoded); absent when the URL does not
// parse or has no such item with a value.
std::optional<QString> sessionURLQueryValue(const QString& url, const QString& name);

// The last 6 characters of the URL's "token" value (all of it when shorter), or "-" when the URL does not
// parse or its token is missing or empty. What diagnostics show instead of the token.
QString sessionTokenTail(const QString& url);

} // namespace pelio
