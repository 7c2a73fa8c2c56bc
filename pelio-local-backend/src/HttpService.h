#pragma once

#include "Clock.h"
#include "HttpListener.h"
#include "LoopbackHost.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrlQuery>

#include <functional>
#include <memory>
#include <optional>

namespace lb {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// One HTTP request as the handlers see it: already fully read, header names as sent.
struct HttpRequest {
    QByteArray method;
    QString path;
    QUrlQuery query;
    HeaderList headers;
    QByteArray body;

    // Case-insensitive header lookup; empty when absent.
    QByteArray header(QByteArrayView name) const;
    // The token of an "Authorization: Bearer …" header; empty when there is none.
    QString bearerToken() const;
    // The body as a JSON object; absent when it is not valid JSON or not an object.
    std::optional<QJsonObject> jsonObjectBody() const;
};

struct HttpResponse {
    int status = 200;
    QByteArray contentType;
    QByteArray body;
    HeaderList headers;

    static HttpResponse json(int status, const QJsonObject& object);
    static HttpResponse jsonBytes(int status, QByteArray body);
    static HttpResponse empty(int status);
    static HttpResponse html(int status, const QString& html);
    static HttpResponse redirect(const QString& location);
};

// A plain HTTP server whose whole routing is one handler function. Its connections are accepted by an
// HttpListener, which answers what is over a limit, too slow or addressed to a foreign Host before the
// request is buffered, so the handler sees only complete requests within the limits.
class HttpService final {
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;
    HttpService(Handler handler, HttpConnectionLimits limits, AllowedHosts hosts, const Clock& clock);
    ~HttpService();
    HttpService(const HttpService&) = delete;
    HttpService& operator=(const HttpService&) = delete;

    bool listen(const QHostAddress& address, quint16 port, QString* error);
    quint16 port() const;
    HttpConnectionStats connectionStats() const;
    void closeExpiredConnections();

private:
    class Server;
    std::unique_ptr<Server> m_server;
    HttpListener* m_listener; // owned by m_server
};

} // namespace lb
