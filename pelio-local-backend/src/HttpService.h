#pragma once

#include <QAbstractHttpServer>
#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrlQuery>

#include <functional>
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

// A plain HTTP server whose whole routing is one handler function; requests whose body exceeds
// `maxBodyBytes` are answered 413 without reaching the handler.
class HttpService final : public QAbstractHttpServer {
    Q_OBJECT
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;
    HttpService(Handler handler, qint64 maxBodyBytes, QObject* parent = nullptr);

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    Handler m_handler;
    qint64 m_maxBodyBytes;
};

} // namespace lb
