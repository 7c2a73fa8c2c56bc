#pragma once

#include <QObject>
#include <QStringList>

class QLocalServer;

namespace pelio {

// One running program per user session. The first instance listens on a local socket that only this user
// can reach; a later launch hands its arguments to it and exits (a sign-in link opened in the browser, or a
// bare launch that asks to be shown).
class SingleInstance final : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 maximumMessageBytes = 64 * 1024;

    // `name` identifies the program and the user ("pelio-flow-<uid>" by default).
    explicit SingleInstance(QString name = defaultName(), QObject* parent = nullptr);
    ~SingleInstance() override;

    static QString defaultName();

    // Delivers `arguments` to the running instance; false when none answers within `timeoutMs`.
    bool sendToRunning(const QStringList& arguments, int timeoutMs = 2000) const;
    // Becomes the running instance. False when the socket cannot be created.
    bool listen();

Q_SIGNALS:
    void argumentsReceived(const QStringList& arguments);

private:
    void acceptConnection();

    QString m_name;
    QLocalServer* m_server = nullptr;
};

} // namespace pelio
