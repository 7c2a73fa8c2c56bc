#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QUrl>

#include <chrono>
#include <optional>

namespace pelio {

// One request to the product backend, as built by APIClient::makeRequest: URL, method, headers in the order
// they go on the wire, body and timeout. Callers that send a body set "Content-Type" and the body.
struct APIRequest {
    QUrl url;
    QByteArray method;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    std::chrono::milliseconds timeout{30000};

    // Replaces the value of an existing header (names compare case-insensitively) where it stands, or
    // appends the header.
    void setHeader(const QByteArray& name, const QByteArray& value);
    std::optional<QByteArray> header(const QByteArray& name) const;
};

} // namespace pelio
