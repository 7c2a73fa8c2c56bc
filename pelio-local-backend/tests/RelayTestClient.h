#pragma once

#include "LocalBackendFixture.h"
#include "Recognizer.h"

#include <QJsonObject>
#include <QList>
#include <QUrl>
#include <QWebSocket>

#include <memory>

// What the relay tests share: a relay client that trusts the stand-in's CA, the Doubao frames as a client
// writes and reads them, the realtime events, and session URLs from the backend API.
namespace lbtest {

QByteArray compactJson(const QJsonObject& object);

// A relay client that trusts the stand-in's CA (never ignores TLS errors) and records what arrives.
class RelayClient {
public:
    RelayClient(const QString& caPath, const QUrl& url);

    bool waitConnected();
    bool waitBinary(qsizetype count);
    bool waitEvent(const QString& type);
    bool waitClosed();
    qsizetype indexOf(const QString& type) const;
    QList<QJsonObject> all(const QString& type) const;
    void sendEvent(const QJsonObject& event);

    QWebSocket socket;
    QList<QByteArray> binary;
    QList<QJsonObject> events;
    bool closed = false;
    int sslErrors = 0;
};

// A server frame as the client reads it: type, flags, and the payload (inflated JSON) or the error.
struct ServerFrame {
    int type = -1;
    int flags = 0;
    QJsonObject result;
    quint32 errorCode = 0;
    QString errorMessage;
};
ServerFrame readServerFrame(const QByteArray& bytes);
QString resultText(const ServerFrame& frame);

QByteArray fullClientRequest();
QByteArray audioFrame(const QByteArray& pcm);
QByteArray endOfAudio();
QJsonObject appendEvent(const QByteArray& pcm);

// The access token of a newly signed-in user.
QString signInNewUser(Fixture& f);
// A fresh session URL for the given protocol, for the user of `accessToken`, or for a new user.
QUrl sessionUrl(Fixture& f, const QString& accessToken, const QString& purpose, const QString& protocol);
QUrl sessionUrl(Fixture& f, const QString& purpose, const QString& protocol);

// Recognisers that count how many of them are alive. Every feed changes the hypothesis (it is the number of
// feeds so far), so each audio message gets an answer.
class CountingRecognizerFactory final : public lb::RecognizerFactory {
public:
    explicit CountingRecognizerFactory(std::shared_ptr<int> alive) : m_alive(std::move(alive)) {}
    std::unique_ptr<lb::Recognizer> create() override;

private:
    std::shared_ptr<int> m_alive;
};

} // namespace lbtest
