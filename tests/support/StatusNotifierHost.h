#pragma once

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QMutex>
#include <QMutexLocker>
#include <QObject>
#include <QStringList>
#include <QThread>

namespace pelio::test {

// The items that registered with a tray host: their bus name and object path.
struct StatusNotifierItemAddress {
    QString service;
    QString objectPath;
};

// The tray watcher's D-Bus side; lives on the host's own thread.
class StatusNotifierWatcherAdaptor final : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isHostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredItems)
public:
    explicit StatusNotifierWatcherAdaptor(QObject* watcher) : QDBusAbstractAdaptor(watcher) {
        setAutoRelaySignals(false);
    }
    bool isHostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList registeredItems() const {
        QStringList out;
        for (const auto& item : items())
            out << item.service + item.objectPath;
        return out;
    }
    QList<StatusNotifierItemAddress> items() const {
        QMutexLocker lock(&m_mutex);
        return m_items;
    }

public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString& serviceOrPath, const QDBusMessage& message) {
        // An item names either its bus name (object at /StatusNotifierItem) or only its object path.
        StatusNotifierItemAddress item;
        if (serviceOrPath.startsWith(u'/')) {
            item.service = message.service();
            item.objectPath = serviceOrPath;
        } else {
            item.service = serviceOrPath;
            item.objectPath = QStringLiteral("/StatusNotifierItem");
        }
        QMutexLocker lock(&m_mutex);
        m_items.append(item);
    }
    void RegisterStatusNotifierHost(const QString&) {}

Q_SIGNALS:
    void StatusNotifierItemRegistered(const QString&);
    void StatusNotifierItemUnregistered(const QString&);
    void StatusNotifierHostRegistered();

private:
    mutable QMutex m_mutex;
    QList<StatusNotifierItemAddress> m_items;
};

// A tray host on the session bus, as a desktop panel runs one: it owns the StatusNotifierWatcher name,
// says a host is there, and records the items that register. Qt then puts QSystemTrayIcon on the bus as a
// StatusNotifierItem with its menu exported through com.canonical.dbusmenu, which a test reads as the
// panel would. It answers on a thread and connection of its own, because Qt registers its item with a
// blocking call. Register it before the program's first tray icon is shown (Qt decides once).
class StatusNotifierHost final {
public:
    StatusNotifierHost() {
        m_adaptor = new StatusNotifierWatcherAdaptor(m_watcher);
        m_watcher->moveToThread(&m_thread);
        m_thread.start();
    }
    ~StatusNotifierHost() {
        m_bus.unregisterObject(path());
        m_bus.unregisterService(service());
        QDBusConnection::disconnectFromBus(connectionName());
        // The watcher goes on its own thread, which then stops.
        QMetaObject::invokeMethod(m_watcher, [watcher = m_watcher] { delete watcher; }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }
    static QString service() { return QStringLiteral("org.kde.StatusNotifierWatcher"); }
    static QString path() { return QStringLiteral("/StatusNotifierWatcher"); }

    bool registerOnTheBus() {
        return m_bus.isConnected() && m_bus.registerObject(path(), m_watcher, QDBusConnection::ExportAdaptors) &&
               m_bus.registerService(service());
    }
    QList<StatusNotifierItemAddress> items() const { return m_adaptor->items(); }

private:
    static QString connectionName() { return QStringLiteral("pelio-test-tray-host"); }

    QThread m_thread;
    QObject* m_watcher = new QObject;
    StatusNotifierWatcherAdaptor* m_adaptor = nullptr;
    QDBusConnection m_bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName());
};

} // namespace pelio::test
