#pragma once

#include "core/Cancellation.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QString>

#include <optional>

namespace pelio {

// What one HTTP exchange produced: a response (status, body) or the failure of the exchange itself.
struct HttpOutcome {
    // Set when the exchange failed before a complete response arrived (offline, refused, timeout, TLS, DNS…).
    std::optional<QString> failure;
    // The HTTP status; absent when the response is not an HTTP response.
    std::optional<int> status;
    QByteArray body;
};

// Sends `request` with `method` and `body` on `network` and waits for the complete response. HTTP error
// statuses are responses, not failures. Cancelling `token` aborts the exchange and throws CancellationError.
// When `network` is destroyed before the response is complete (which deletes its replies), the exchange ends
// with a failure (managerGoneText()). A response body announced or grown beyond `maximumBodyBytes` is
// abandoned as it arrives and ends the exchange with a failure (bodyTooLargeText()). Runs on the thread of
// `network`.
inline constexpr qint64 defaultMaximumResponseBytes = 16 * 1024 * 1024;
QCoro::Task<HttpOutcome> performExchange(QNetworkAccessManager& network, QNetworkRequest request,
                                         QByteArray method, QByteArray body,
                                         core::CancellationToken token = {},
                                         qint64 maximumBodyBytes = defaultMaximumResponseBytes);

// The failure of an exchange whose network manager was destroyed while it ran.
QString managerGoneText();

// The failure of an exchange whose response body was larger than the caller accepts.
QString bodyTooLargeText();

// A request that no local cache answers and that is never stored in one.
void disableCaching(QNetworkRequest& request);

} // namespace pelio
