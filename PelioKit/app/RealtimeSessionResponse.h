#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace pelio {

// A realtime session handed out by the backend: a short-lived WebSocket URL on the relay, with the access
// token in its query, and the speech provider behind it.
struct RealtimeSessionResponse {
    QString url;
    // Expiry of the URL, in whole seconds since 1970-01-01 UTC.
    qint64 expiresAt = 0;
    // "doubao" or "qwen".
    QString provider;
    // Carried, not used.
    std::optional<QString> model;

    // Reads a response body: a JSON object with "url" (string), "expiresAt" (integer) and "provider"
    // (string), and "model" missing, null or a string. Nothing when any of that does not hold.
    static std::optional<RealtimeSessionResponse> decode(const QByteArray& body);
    static std::optional<RealtimeSessionResponse> fromJson(const QJsonObject& object);

    bool operator==(const RealtimeSessionResponse&) const = default;
};

} // namespace pelio
