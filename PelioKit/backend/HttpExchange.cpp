#include "HttpExchange.h"

#include "core/OneShot.h"

#include <QNetworkReply>
#include <QPointer>
#include <QScopeGuard>

using namespace Qt::StringLiterals;

namespace pelio {

namespace {
// Qt reports HTTP error statuses as reply errors too; those are answers from the server, to be read like
// any other response. Everything else is a failure of the exchange.
bool isHttpStatusError(QNetworkReply::NetworkError error) {
    const int code = static_cast<int>(error);
    return error == QNetworkReply::NoError ||
           (code >= QNetworkReply::ContentAccessDenied && code <= QNetworkReply::UnknownContentError) ||
           error == QNetworkReply::ProtocolInvalidOperationError ||
           (code >= QNetworkReply::InternalServerError && code <= QNetworkReply::UnknownServerError);
}

constexpr const char* tooLargeMark = "pelioBodyTooLarge";

QString failureDescription(const QNetworkReply& reply) {
    // The only abort that reaches here is the transfer timeout: a caller's cancellation is handled before.
    if (reply.error() == QNetworkReply::OperationCanceledError)
        return u"The request timed out."_s;
    return reply.errorString();
}
} // namespace

void disableCaching(QNetworkRequest& request) {
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
}

QString managerGoneText() {
    return u"The request was abandoned: its network manager was closed."_s;
}

QString bodyTooLargeText() { return u"The response was larger than expected and was abandoned."_s; }

QCoro::Task<HttpOutcome> performExchange(QNetworkAccessManager& network, QNetworkRequest request,
                                         QByteArray method, QByteArray body, core::CancellationToken token,
                                         qint64 maximumBodyBytes) {
    token.throwIfCancelled();
    // The manager owns the reply and deletes it with itself, finished or not: the reply is watched, never
    // held, and a reply deleted under the exchange ends it like a failure of the exchange.
    const QPointer<QNetworkReply> reply = network.sendCustomRequest(request, method, body);
    const auto releaseReply = qScopeGuard([reply] {
        if (reply)
            reply->deleteLater();
    });
    core::OneShot<> finished;
    const QMetaObject::Connection connection = QObject::connect(
        reply.data(), &QNetworkReply::finished, reply.data(), [finished]() mutable { finished.resume(); });
    QObject::connect(reply.data(), &QObject::destroyed, [finished]() mutable { finished.resume(); });
    // The body is refused as soon as it is announced or grows too large, not after it was all buffered: the
    // reply stops reading from the network once it holds one byte more than allowed. The mark sits on the
    // reply, which the handlers cannot outlive.
    QNetworkReply* const watched = reply.data();
    watched->setReadBufferSize(maximumBodyBytes + 1);
    const auto refuseWhenTooLarge = [watched, maximumBodyBytes] {
        if (watched->property(tooLargeMark).toBool())
            return;
        const QVariant announced = watched->header(QNetworkRequest::ContentLengthHeader);
        if (watched->bytesAvailable() <= maximumBodyBytes &&
            !(announced.isValid() && announced.toLongLong() > maximumBodyBytes))
            return;
        watched->setProperty(tooLargeMark, true);
        watched->abort();
    };
    QObject::connect(watched, &QNetworkReply::metaDataChanged, watched, refuseWhenTooLarge);
    QObject::connect(watched, &QNetworkReply::readyRead, watched, refuseWhenTooLarge);
    try {
        co_await finished.wait(token);
    } catch (const core::CancellationError&) {
        // Only our own connection: the reply's others carry the abort to the network stack.
        QObject::disconnect(connection);
        if (reply)
            reply->abort();
        throw;
    }

    HttpOutcome outcome;
    if (!reply) {
        outcome.failure = managerGoneText();
        co_return outcome;
    }
    if (reply->property(tooLargeMark).toBool()) {
        outcome.failure = bodyTooLargeText();
        co_return outcome;
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!isHttpStatusError(reply->error()) ||
        (reply->error() != QNetworkReply::NoError && !status.isValid())) {
        outcome.failure = failureDescription(*reply);
        co_return outcome;
    }
    if (status.isValid())
        outcome.status = status.toInt();
    outcome.body = reply->readAll();
    co_return outcome;
}

} // namespace pelio
