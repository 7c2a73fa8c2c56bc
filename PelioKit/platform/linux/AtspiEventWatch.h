#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QHash>
#include <QMutex>
#include <QObject>
#include <QString>

#include <vector>

namespace pelio::platform {

// Collects, per application on the accessibility bus, the events that tell what in its tree changed (text
// typed, a state such as the focus, children added or removed, a name). A reader that kept what it learned
// about an application takes them before it answers from what it kept, and reads again what they name.
// Applications send these events only while someone listens for them, so the watch registers with the
// registry as a listener. Lives on the main thread (the bus delivers the events there); the changes are
// taken from any thread.
class AtspiEventWatch final : public QObject {
    Q_OBJECT
public:
    // One event: the object it is about and what happened to it (the event's member name on the bus, e.g.
    // "TextChanged", "StateChanged", "ChildrenChanged", "PropertyChange").
    struct Change {
        QString path;
        QString what;
    };
    // The changes of one application since they were last taken; `everything` when they were too many to
    // keep, or of a kind that may have changed anything (a window opened or closed).
    struct Changes {
        bool everything = false;
        std::vector<Change> changes;
    };

    explicit AtspiEventWatch(QObject* parent = nullptr) : QObject(parent) {}

    // Starts watching `bus` (once; later calls do nothing). Any thread.
    void watch(const QDBusConnection& bus, int callTimeoutMs);

    // Whether the events reach us at all (the registry accepted the listener); until then nothing learned
    // may be kept.
    bool isWatching() const;

    // Takes the changes `service` (an application's unique bus name) told of since the last call.
    Changes take(const QString& service);
    // Moves whenever changes were dropped for every application at once: what was kept before is stale.
    quint64 generation() const;

    // The most changes kept per application before they count as everything.
    static constexpr std::size_t maxChanges = 256;

private Q_SLOTS:
    void handleEvent(const QDBusMessage& message);

private:
    mutable QMutex m_mutex;
    QHash<QString, Changes> m_pending;
    bool m_watching = false;
    quint64 m_generation = 0;
};

} // namespace pelio::platform
