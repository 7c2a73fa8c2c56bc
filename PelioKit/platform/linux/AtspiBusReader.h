#pragma once

#include "AtspiEventWatch.h"
#include "platform/Accessibility.h"

#include <QDBusConnection>
#include <QHash>
#include <QMutex>
#include <QString>

#include <optional>

namespace pelio::platform {

// Other applications' accessibility trees, read straight from the AT-SPI bus (its address comes from
// org.a11y.Bus on the session bus).
//
// Each application handed out is a snapshot of its tree, kept and handed out again; what the application's
// events say changed (a text, the states, the focus, the children of an element) is read again when next
// asked for, and the whole tree when a window opens or closes or the events are too many. Its elements are read lazily, as the
// attributes are asked for, but never one element at a time: every step that a question needs also reads
// what is bound to be asked next - the role and children of every element found and not read yet (down to
// one level below the element asked about), and the states, labels and text of every element a reader of
// the window wants (the fields and their children, the labels they name, the windows, the focused element
// and its ancestors). All calls of a step are sent at once and their answers collected together, so a step
// costs about one round trip however many elements it covers. Every call has the same short timeout; once
// the application has let one run out (or left the bus), its snapshot answers nothing more, so an
// application that does not answer costs the caller one timeout per snapshot.
//
// The value and selection of a password field are never read.
class AtspiBusReader {
public:
    explicit AtspiBusReader(int callTimeoutMs);
    ~AtspiBusReader();
    AtspiBusReader(const AtspiBusReader&) = delete;
    AtspiBusReader& operator=(const AtspiBusReader&) = delete;

    // The accessible application of a process (AXFocusedWindow, AXFocusedUIElement, AXTitle …); null when
    // the bus cannot be reached or the process is not registered on it. Any thread; one at a time.
    ElementRef applicationForProcess(qint64 pid);

    // The most elements one step reads at once (about three calls each).
    static constexpr int maxBatch = 400;
    // How long what was learned about an application is kept while it sends no change events (a safety net
    // for toolkits that change without telling).
    static constexpr qint64 keepMs = 10000;

private:
    std::optional<QDBusConnection> bus();

    int m_callTimeoutMs;
    QMutex m_mutex; // the connection and the table of processes
    QString m_connectionName;
    bool m_connected = false;
    // Process of each application's unique bus name (a unique name is never given out twice on a bus).
    QHash<QString, qint64> m_processes;
    // What was learned about each application, kept until it tells of a change (AtspiEventWatch). A kept
    // tree is read by one thread at a time: the accessibility read thread.
    struct KeptTree;
    QHash<QString, std::shared_ptr<KeptTree>> m_kept;
    AtspiEventWatch m_watch;
};

} // namespace pelio::platform
