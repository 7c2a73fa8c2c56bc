#include "HttpService.h"

#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QHttpServerResponse>
#include <QJsonDocument>
#include <QTcpSocket>

using namespace Qt::StringLiterals;

namespace lb {

QByteArray HttpRequest::header(QByteArrayView name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

QString HttpRequest::bearerToken() const {
    const QByteArray value = header("Authorization").trimmed();
    if (value.size() <= 7 || value.left(7).compare("Bearer ", Qt::CaseInsensitive) != 0)
        return {};
    return QString::fromLatin1(value.mid(7).trimmed());
}

std::optional<QJsonObject> HttpRequest::jsonObjectBody() const {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

HttpResponse HttpResponse::json(int status, const QJsonObject& object) {
    return jsonBytes(status, QJsonDocument(object).toJson(QJsonDocument::Compact));
}

HttpResponse HttpResponse::jsonBytes(int status, QByteArray body) {
    HttpResponse response;
    response.status = status;
    response.contentType = "application/json";
    response.body = std::move(body);
    return response;
}

HttpResponse HttpResponse::empty(int status) {
    HttpResponse response;
    response.status = status;
    return response;
}

HttpResponse HttpResponse::html(int status, const QString& html) {
    HttpResponse response;
    response.status = status;
    response.contentType = "text/html; charset=utf-8";
    response.body = html.toUtf8();
    // The sign-in page must not be framed or cached by the browser.
    response.headers.append(qMakePair(QByteArray("X-Frame-Options"), QByteArray("DENY")));
    response.headers.append(qMakePair(QByteArray("Cache-Control"), QByteArray("no-store")));
    return response;
}

HttpResponse HttpResponse::redirect(const QString& location) {
    HttpResponse response;
    response.status = 303;
    response.headers.append(qMakePair(QByteArray("Location"), QByteArray(location.toUtf8())));
    response.headers.append(qMakePair(QByteArray("Cache-Control"), QByteArray("no-store")));
    return response;
}

HttpService::HttpService(Handler handler, qint64 maxBodyBytes, QObject* parent)
    : QAbstractHttpServer(parent), m_handler(std::move(handler)), m_maxBodyBytes(maxBodyBytes) {}

namespace {

QByteArray methodName(QHttpServerRequest::Method method) {
    switch (method) {
    case QHttpServerRequest::Method::Get: return "GET";
    case QHttpServerRequest::Method::Put: return "PUT";
    case QHttpServerRequest::Method::Delete: return "DELETE";
    case QHttpServerRequest::Method::Post: return "POST";
    case QHttpServerRequest::Method::Head: return "HEAD";
    case QHttpServerRequest::Method::Options: return "OPTIONS";
    case QHttpServerRequest::Method::Patch: return "PATCH";
    case QHttpServerRequest::Method::Connect: return "CONNECT";
    case QHttpServerRequest::Method::Trace: return "TRACE";
    default: return "UNKNOWN";
    }
}

} // namespace

bool HttpService::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
    HttpResponse response;
    if (request.body().size() > m_maxBodyBytes) {
        response = HttpResponse::json(413, QJsonObject{{u"error"_s, u"payload_too_large"_s}});
    } else {
        HttpRequest mine;
        mine.method = methodName(request.method());
        mine.path = request.url().path();
        mine.query = request.query();
        mine.headers = request.headers();
        mine.body = request.body();
        response = m_handler(mine);
    }
    QHttpServerResponse out(response.contentType, response.body,
                            static_cast<QHttpServerResponse::StatusCode>(response.status));
    for (const auto& [name, value] : response.headers)
        out.addHeader(name, value);
    out.write(makeResponder(request, socket));
    return true;
}

void HttpService::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) {
    QHttpServerResponse out(QJsonObject{{u"error"_s, u"not_found"_s}}, QHttpServerResponse::StatusCode::NotFound);
    out.write(makeResponder(request, socket));
}

} // namespace lb
