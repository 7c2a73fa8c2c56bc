/*
 * Connects one application Handler to Qt's HTTP server. The HttpListener accepts and guards the
 * connections, and Server, bound to it, parses each request. handleRequest copies the parsed
 * request into an HttpRequest, calls the handler and writes the HttpResponse it returns. The
 * listener is the Server's QObject child, so it lives and dies with m_server. listen must succeed
 * before the server is bound to it.
 */
#include "HttpService.h"

#include <QAbstractHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QHttpServerResponse>
#include <QJsonDocument>
#include <QTcpSocket>

using namespace Qt::StringLiterals;

namespace lb {

// Returns the first match only, so later duplicates are not seen. An absent header and an empty
// value both give an empty array.
QByteArray HttpRequest::header(QByteArrayView name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

// The whole value is trimmed first, so a bare "Bearer" is at most seven bytes and yields empty.
// The scheme matches without regard to case, and the token is trimmed and read as Latin-1.
QString HttpRequest::bearerToken() const {
    const QByteArray value = header("Authorization").trimmed();
    if (value.size() <= 7 || value.left(7).compare("Bearer ", Qt::CaseInsensitive) != 0)
        return {};
    return QString::fromLatin1(value.mid(7).trimmed());
}

// A valid JSON array or scalar also yields nothing, since only an object is accepted.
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

// 303 makes the browser follow with GET. There is no body, and no-store keeps the redirect out of
// caches.
HttpResponse HttpResponse::redirect(const QString& location) {
    HttpResponse response;
    response.status = 303;
    response.headers.append(qMakePair(QByteArray("Location"), QByteArray(location.toUtf8())));
    response.headers.append(qMakePair(QByteArray("Cache-Control"), QByteArray("no-store")));
    return response;
}

namespace {

// Maps Qt's method enum back to the upper-case name the handler matches on; any other method
// becomes UNKNOWN.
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

// Qt's HTTP/1 parser and response writer, fed by the listener's connections.
class HttpService::Server final : public QAbstractHttpServer {
public:
    explicit Server(Handler handler) : m_handler(std::move(handler)) {}
    void setListener(HttpListener* listener) { m_listener = listener; }

protected:
    // Tells the listener the request was handed over before anything else, then copies the parsed
    // fields into the handler's own type. Returning true marks the request as answered for Qt.
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override {
        m_listener->noteRequestHandled(socket);
        HttpRequest mine;
        mine.method = methodName(request.method());
        mine.path = request.url().path();
        mine.query = request.query();
        mine.headers = request.headers();
        mine.body = request.body();
        // A handler that fails answers 500 rather than ending the whole stand-in.
        HttpResponse response;
        // Only std::exception is caught; the client gets a JSON 500 while the server keeps
        // running.
        try {
            response = m_handler(mine);
        } catch (const std::exception& error) {
            qWarning("[HTTP] %s %s failed: %s", mine.method.constData(), qPrintable(mine.path), error.what());
            response = HttpResponse::json(500, QJsonObject{{u"error"_s, u"unexpected_failure"_s}});
        }
        // Status, content type and body go over as the handler built them; extra headers are added
        // one by one.
        QHttpServerResponse out(response.contentType, response.body,
                                static_cast<QHttpServerResponse::StatusCode>(response.status));
        for (const auto& [name, value] : response.headers)
            out.addHeader(name, value);
        out.write(makeResponder(request, socket));
        return true;
    }

    // Answers 404 with a JSON body when Qt routes a request here instead of to handleRequest.
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override {
        QHttpServerResponse out(QJsonObject{{u"error"_s, u"not_found"_s}}, QHttpServerResponse::StatusCode::NotFound);
        out.write(makeResponder(request, socket));
    }

private:
    Handler m_handler;
    HttpListener* m_listener = nullptr;
};

// The listener's parent is the Server, so deleting m_server deletes it. m_listener is therefore a
// plain, non-owning pointer, and setListener runs before any connection can be accepted.
HttpService::HttpService(Handler handler, HttpConnectionLimits limits, AllowedHosts hosts, const Clock& clock)
    : m_server(std::make_unique<Server>(std::move(handler))),
      m_listener(new HttpListener(limits, std::move(hosts), clock, m_server.get())) {
    m_server->setListener(m_listener);
}

HttpService::~HttpService() = default;

// error must point to a string. On failure it is filled and nothing is bound.
bool HttpService::listen(const QHostAddress& address, quint16 port, QString* error) {
    if (!m_listener->listen(address, port)) {
        *error = u"cannot listen on %1:%2: %3"_s.arg(address.toString()).arg(port).arg(m_listener->errorString());
        return false;
    }
    m_server->bind(m_listener);
    return true;
}

quint16 HttpService::port() const { return m_listener->serverPort(); }

HttpConnectionStats HttpService::connectionStats() const { return m_listener->stats(); }

void HttpService::closeExpiredConnections() { m_listener->closeExpiredConnections(); }

} // namespace lb
