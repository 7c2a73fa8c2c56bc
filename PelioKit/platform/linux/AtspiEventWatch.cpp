#include "AtspiEventWatch.h"

using namespace Qt::StringLiterals;

namespace pelio::platform {

namespace {
const QString registryService = u"org.a11y.atspi.Registry"_s;
const QString registryPath = u"/org/a11y/atspi/registry"_s;
const QString registryInterface = u"org.a11y.atspi.Registry"_s;
const QString objectEvents = u"org.a11y.atspi.Event.Object"_s;
const QString focusEvents = u"org.a11y.atspi.Event.Focus"_s;
// The event classes whose events mean the tree, a text, a state or the focus changed.
const QStringList eventClasses{u"object:"_s, u"window:"_s, u"focus:"_s};
const QStringList eventInterfaces{objectEvents, u"org.a11y.atspi.Event.Window"_s, focusEvents};
// Object events that change nothing that is read (the caret, the geometry, what is scrolled into view).
const QStringList unreadChanges{u"TextCaretMoved"_s, u"BoundsChanged"_s, u"VisibleDataChanged"_s,
                                u"TextSelectionChanged"_s, u"SelectionChanged"_s, u"ActiveDescendantChanged"_s};
// The most applications whose changes are kept; past it, every one of them counts as changed everywhere.
constexpr qsizetype maxApplications = 512;
} // namespace

void AtspiEventWatch::watch(const QDBusConnection& bus, int callTimeoutMs) {
    {
        QMutexLocker lock(&m_mutex);
        if (m_watching)
            return;
    }
    QDBusConnection connection = bus;
    bool registered = true;
    for (const QString& interface : eventInterfaces)
        registered = connection.connect(QString(), QString(), interface, QString(), this,
                                        SLOT(handleEvent(QDBusMessage))) &&
                     registered;
    for (const QString& eventClass : eventClasses) {
        // Newer registries take the properties wanted and the application; older ones the event only.
        QDBusMessage request =
            QDBusMessage::createMethodCall(registryService, registryPath, registryInterface, u"RegisterEvent"_s);
        request.setArguments({eventClass, QStringList(), QString()});
        QDBusMessage reply = connection.call(request, QDBus::Block, callTimeoutMs);
        if (reply.type() != QDBusMessage::ReplyMessage) {
            request.setArguments({eventClass});
            reply = connection.call(request, QDBus::Block, callTimeoutMs);
        }
        registered = registered && reply.type() == QDBusMessage::ReplyMessage;
    }
    QMutexLocker lock(&m_mutex);
    m_watching = registered;
    // What happened before the listener was in place is unknown.
    m_pending.clear();
    ++m_generation;
}

bool AtspiEventWatch::isWatching() const {
    QMutexLocker lock(&m_mutex);
    return m_watching;
}

AtspiEventWatch::Changes AtspiEventWatch::take(const QString& service) {
    QMutexLocker lock(&m_mutex);
    return m_pending.take(service);
}

void AtspiEventWatch::handleEvent(const QDBusMessage& message) {
    QString what = message.member();
    const QString interface = message.interface();
    if (interface == objectEvents && unreadChanges.contains(what))
        return;
    // The focus moving is a change of the states of the element that got it.
    if (interface == focusEvents)
        what = u"StateChanged"_s;
    QMutexLocker lock(&m_mutex);
    const QString sender = message.service();
    if (!m_pending.contains(sender) && m_pending.size() >= maxApplications) {
        // Too many applications to follow: everything kept is read anew.
        m_pending.clear();
        ++m_generation;
    }
    Changes& changes = m_pending[sender];
    if (changes.everything)
        return;
    // Window events (a window opened, closed, activated) may change what is read anywhere.
    if (interface != objectEvents && interface != focusEvents) {
        changes.everything = true;
        changes.changes.clear();
        return;
    }
    if (changes.changes.size() >= maxChanges) {
        changes.everything = true;
        changes.changes.clear();
        return;
    }
    changes.changes.push_back({message.path(), what});
}

quint64 AtspiEventWatch::generation() const {
    QMutexLocker lock(&m_mutex);
    return m_generation;
}

} // namespace pelio::platform
