#pragma once

#include <QObject>

#include <deque>
#include <functional>
#include <map>
#include <utility>

struct _XDisplay;
union _XEvent;

class QSocketNotifier;

namespace pelio::platform {

// This process's own connection to the X server, beside the toolkit's: global key grabs, raw keyboard
// events, selection-owner notices and synthetic input go through it. Its events are read on the main thread
// (socket notifier, and before the event loop sleeps) and handed to the registered listeners.
class X11Connection final : public QObject {
    Q_OBJECT
public:
    // The process-wide connection, opened on first use; nullptr when there is no X display.
    static X11Connection* instance();
    ~X11Connection() override;

    _XDisplay* display() const { return m_display; }
    unsigned long rootWindow() const { return m_root; }
    // The mask that separates a resource's owning client from its number (windows of one client share the
    // bits outside it).
    unsigned long clientMask() const { return ~m_resourceMask; }
    // The XInput2 extension opcode, or -1 without XInput 2.2.
    int xinputOpcode() const { return m_xinputOpcode; }
    int xfixesEventBase() const { return m_xfixesEventBase; }

    using Listener = std::function<void(_XEvent&)>;
    int addListener(Listener listener);
    void removeListener(int id);

    // Reads and dispatches whatever has arrived (also what an earlier round trip left in the queue).
    void processEvents();
    // Sends the buffered requests and waits until the server handled them, then dispatches the events.
    void sync();

    // Raw keyboard events (XInput2) of every keyboard are asked for while at least one user wants them.
    void retainRawKeyboardEvents();
    void releaseRawKeyboardEvents();

    // Runs `request` and reports whether the server answered it with an error.
    bool requestFails(const std::function<void()>& request);

    // Input this process synthesises itself (XTEST) is not the user's typing. The server handles a fake key
    // event while it handles the request, so the events it makes carry that request's serial: the
    // synthesiser marks the serials of its requests, and the listeners that watch the user's keys skip
    // events within them.
    unsigned long nextRequestSerial() const;
    void markOwnInput(unsigned long firstSerial, unsigned long lastSerial);
    bool isOwnInput(unsigned long serial) const;

private:
    explicit X11Connection(_XDisplay* display);

    _XDisplay* m_display = nullptr;
    unsigned long m_root = 0;
    unsigned long m_resourceMask = 0;
    int m_xinputOpcode = -1;
    int m_xfixesEventBase = -1;
    QSocketNotifier* m_notifier = nullptr;
    std::map<int, Listener> m_listeners;
    int m_nextListener = 1;
    bool m_dispatching = false;
    int m_rawKeyboardUsers = 0;
    std::deque<std::pair<unsigned long, unsigned long>> m_ownInput; // the latest few marked serial ranges
};

} // namespace pelio::platform
