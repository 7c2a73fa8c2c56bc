/*
 * Performs the Qwen realtime handshake. runHandshake checks the first message, sends the session
 * update and waits for "session.updated". handshake races it against the 10-second timeout and
 * turns a time-out into the product's failure. The observers see the first message, the success or
 * the update error before any failure is thrown.
 */
#include "QwenRealtime.h"

#include "app/PelioError.h"
#include "core/Race.h"

#include <utility>

using namespace Qt::StringLiterals;

namespace pelio::qwen {

namespace {

QCoro::Task<void> runHandshake(std::shared_ptr<RealtimeSocket> socket, QString product, QString update,
                               HandshakeObserver observer, core::CancellationToken token) {
    // A receive failure or a parse error on this first message propagates as it is, without the
    // product prefix.
    const RealtimeSocket::Message first = co_await socket->receive(token);
    const QJsonObject created = parseServerMessage(first);
    if (observer.firstMessage)
        observer.firstMessage(created);
    const QString type = eventType(created);
    if (type == u"error"_s)
        throw PelioError::asrFailed(product + u" error: "_s + eventError(created, u"Unknown error"_s).message);
    if (type != u"session.created"_s)
        throw PelioError::asrFailed(u"Expected session.created, got: "_s + type);

    co_await socket->sendText(update, token);

    while (true) {
        RealtimeSocket::Message message;
        // A cancellation is rethrown untouched so the caller sees a cancel, not an asrFailed; any
        // other receive failure becomes "<product> handshake failed".
        try {
            message = co_await socket->receive(token);
        } catch (const core::CancellationError&) {
            throw;
        } catch (...) {
            throw PelioError::asrFailed(product + u" handshake failed: "_s +
                                        socketFailureText(std::current_exception()));
        }
        QJsonObject event;
        try {
            event = parseServerMessage(message);
        } catch (const PelioError&) {
            // Unlike the first message, an unparsable message after the update is skipped and the
            // wait goes on.
            continue;
        }
        const QString kind = eventType(event);
        if (kind == u"session.updated"_s) {
            if (observer.sessionUpdated)
                observer.sessionUpdated();
            co_return;
        }
        if (kind == u"error"_s) {
            const EventError error = eventError(event, u"Unknown error"_s);
            if (observer.updateError)
                observer.updateError(error);
            throw PelioError::asrFailed(product + u" session update error: "_s + error.message);
        }
    }
}

} // namespace

QCoro::Task<void> handshake(core::Clock& clock, std::shared_ptr<RealtimeSocket> socket, QString product,
                            QString sessionUpdate, HandshakeObserver observer, core::CancellationToken token) {
    // Named, not a temporary inside the co_await: GCC 12 mishandles the lifetime of such temporaries.
    auto phases = [socket, product, sessionUpdate, observer](core::CancellationToken t) {
        return runHandshake(socket, product, sessionUpdate, observer, t);
    };
    // withTimeout yields false when the handshake timeout passes before runHandshake ends.
    const bool inTime = co_await core::withTimeout(clock, handshakeTimeout, std::move(phases), token);
    if (!inTime)
        throw PelioError::asrFailed(product + u" session setup timed out (10s)"_s);
}

} // namespace pelio::qwen
