#pragma once

#include "Clock.h"
#include "LocalBackend.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>

namespace lbtest {

// Time that moves only when a test says so.
class ManualClock final : public lb::Clock {
public:
    qint64 nowMs() const override { return m_ms; }
    void advanceSeconds(qint64 seconds) { m_ms += seconds * 1000; }
    void advanceMs(qint64 ms) { m_ms += ms; }

private:
    qint64 m_ms = 1'800'000'000'000;
};

struct HttpResult {
    int status = 0;
    QByteArray body;
    QList<QNetworkReply::RawHeaderPair> headers;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;

    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
    QByteArray header(QByteArrayView name) const {
        for (const auto& [k, v] : headers) {
            if (k.compare(name, Qt::CaseInsensitive) == 0)
                return v;
        }
        return {};
    }
};

// A running stand-in on OS-assigned loopback ports with its own data folder, plus a plain HTTP client.
class Fixture {
public:
    explicit Fixture(lb::LocalBackendSettings settings = {}, std::unique_ptr<lb::RecognizerFactory> recognizers = nullptr)
        : m_settings(std::move(settings)) {
        m_settings.apiPort = 0;
        m_settings.authPort = 0;
        m_settings.relayPort = 0;
        if (m_settings.dataDir.isEmpty())
            m_settings.dataDir = m_dir.path();
        backend = std::make_unique<lb::LocalBackend>(m_settings, clock, [this](const QString& line) { log.append(line); },
                                                     std::move(recognizers));
        QString error;
        started = backend->start(&error);
        startError = error;
    }

    HttpResult request(const QByteArray& method, const QString& url, const QByteArray& body = {},
                       const QList<QPair<QByteArray, QByteArray>>& headers = {}) {
        QNetworkRequest request{QUrl(url)};
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        for (const auto& [k, v] : headers)
            request.setRawHeader(k, v);
        if (!body.isEmpty() && request.header(QNetworkRequest::ContentTypeHeader).isNull() && !hasHeader(headers, "Content-Type"))
            request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        QNetworkReply* reply = m_network.sendCustomRequest(request, method, body);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        if (!reply->isFinished())
            loop.exec();
        HttpResult result;
        result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        result.body = reply->readAll();
        result.headers = reply->rawHeaderPairs();
        result.error = reply->error();
        reply->deleteLater();
        return result;
    }

    HttpResult api(const QByteArray& method, const QString& path, const QByteArray& body = {}, const QString& bearer = {},
                   QList<QPair<QByteArray, QByteArray>> headers = {}) {
        if (!bearer.isEmpty())
            headers.append({"Authorization", "Bearer " + bearer.toUtf8()});
        return request(method, backend->apiUrl() + path, body, headers);
    }

    HttpResult auth(const QByteArray& method, const QString& pathAndQuery, const QByteArray& body = {},
                    const QString& bearer = {}, QList<QPair<QByteArray, QByteArray>> headers = {}) {
        headers.append({"apikey", m_settings.anonKey.toUtf8()});
        if (!bearer.isEmpty())
            headers.append({"Authorization", "Bearer " + bearer.toUtf8()});
        return request(method, backend->authUrl() + pathAndQuery, body, headers);
    }

    // A signed-in user through the one-time link and PKCE exchange; returns the token response.
    QJsonObject signIn(const QString& email);

    ManualClock clock;
    QStringList log;
    std::unique_ptr<lb::LocalBackend> backend;
    bool started = false;
    QString startError;

private:
    static bool hasHeader(const QList<QPair<QByteArray, QByteArray>>& headers, QByteArrayView name) {
        for (const auto& [k, v] : headers) {
            if (k.compare(name, Qt::CaseInsensitive) == 0)
                return true;
        }
        return false;
    }

    QTemporaryDir m_dir;
    lb::LocalBackendSettings m_settings;
    QNetworkAccessManager m_network;
};

// One answer as it came over the wire.
struct RawResponse {
    int status = 0;
    QByteArray head; // status line and header lines
    QByteArray body;

    QByteArray header(QByteArrayView name) const;
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

// A TCP client that sends bytes exactly as given, for what a well-behaved HTTP client never sends. Every
// wait runs the event loop (the server lives in the same thread) and returns as soon as its condition holds;
// `maxWaitMs` only bounds a failing test.
class RawHttpClient {
public:
    explicit RawHttpClient(quint16 port, int maxWaitMs = 5000);

    bool isConnected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
    // Writes and waits until the bytes are handed to the system; false when the connection closed first.
    bool send(const QByteArray& bytes);
    // Waits for one whole answer (head and Content-Length body); absent when the connection closed first.
    std::optional<RawResponse> readResponse();
    // Waits until the server has closed the connection.
    bool waitClosedByServer();
    // Everything received and not yet taken by readResponse().
    QByteArray unread();
    qint64 bytesReceived() const { return m_received.size() + m_socket.bytesAvailable(); }
    void abort() { m_socket.abort(); }

private:
    QTcpSocket m_socket;
    QByteArray m_received;
    int m_maxWaitMs;
};

// A request head with the given Host (the loopback name with `port` by default) and extra header lines.
QByteArray requestHead(const QByteArray& method, quint16 port, const QByteArray& extraLines = {});

// PKCE pair: a verifier and its S256 challenge.
struct Pkce {
    QString verifier;
    QString challenge;
    static Pkce make();
};

// Recogniser whose words come from the audio's length: every 3200 bytes (100 ms) of audio is the next word
// of its script. Lets protocol tests check partial and final texts exactly without speech.
class ScriptRecognizerFactory final : public lb::RecognizerFactory {
public:
    explicit ScriptRecognizerFactory(QStringList words) : m_words(std::move(words)) {}
    std::unique_ptr<lb::Recognizer> create() override;

private:
    QStringList m_words;
};

} // namespace lbtest
