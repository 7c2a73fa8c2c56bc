#include "X11Connection.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>

#include <xcb/xcb.h>

namespace pelio::platform {

namespace {
bool g_errorSeen = false;
int recordError(Display*, XErrorEvent*) {
    g_errorSeen = true;
    return 0;
}
} // namespace

X11Connection* X11Connection::instance() {
    static X11Connection* connection = [] () -> X11Connection* {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            return nullptr;
        Display* display = XOpenDisplay(nullptr);
        if (!display)
            return nullptr;
        auto* created = new X11Connection(display);
        if (QCoreApplication::instance())
            QObject::connect(QCoreApplication::instance(), &QObject::destroyed, [created] { delete created; });
        return created;
    }();
    return connection;
}

X11Connection::X11Connection(Display* display) : m_display(display) {
    m_root = DefaultRootWindow(display);
    m_resourceMask = xcb_get_setup(XGetXCBConnection(display))->resource_id_mask;

    int event = 0, error = 0, opcode = 0;
    if (XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) {
        int major = 2, minor = 2;
        if (XIQueryVersion(display, &major, &minor) == Success && (major > 2 || (major == 2 && minor >= 2)))
            m_xinputOpcode = opcode;
    }
    int fixesError = 0;
    if (XFixesQueryExtension(display, &m_xfixesEventBase, &fixesError)) {
        int major = 5, minor = 0;
        XFixesQueryVersion(display, &major, &minor);
    } else {
        m_xfixesEventBase = -1;
    }
    // Held keys repeat as presses only, without the release/press pairs that would end a hold.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(display, True, &supported);

    m_notifier = new QSocketNotifier(ConnectionNumber(display), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &X11Connection::processEvents);
    // A round trip may have moved events into the queue without the socket becoming readable again: look
    // at the queue whenever the event loop wakes or is about to sleep (also in loops that never block).
    if (auto* dispatcher = QAbstractEventDispatcher::instance(thread())) {
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &X11Connection::processEvents);
        connect(dispatcher, &QAbstractEventDispatcher::awake, this, &X11Connection::processEvents);
    }
    XFlush(display);
}

X11Connection::~X11Connection() {
    delete m_notifier;
    XCloseDisplay(m_display);
}

int X11Connection::addListener(Listener listener) {
    const int id = m_nextListener++;
    m_listeners.emplace(id, std::move(listener));
    return id;
}

void X11Connection::removeListener(int id) { m_listeners.erase(id); }

void X11Connection::processEvents() {
    if (m_dispatching)
        return;
    m_dispatching = true;
    while (XPending(m_display) > 0) {
        XEvent event;
        XNextEvent(m_display, &event);
        if (event.type == MappingNotify)
            XRefreshKeyboardMapping(&event.xmapping);
        const bool cookie = event.type == GenericEvent && XGetEventData(m_display, &event.xcookie);
        auto listeners = m_listeners;
        for (auto& [id, listener] : listeners) {
            if (m_listeners.count(id))
                listener(event);
        }
        if (cookie)
            XFreeEventData(m_display, &event.xcookie);
    }
    m_dispatching = false;
}

void X11Connection::sync() {
    XSync(m_display, False);
    QMetaObject::invokeMethod(this, &X11Connection::processEvents, Qt::QueuedConnection);
}

namespace {
void selectRawKeyboard(Display* display, Window root, bool wanted) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    if (wanted) {
        XISetMask(bits, XI_RawKeyPress);
        XISetMask(bits, XI_RawKeyRelease);
    }
    XIEventMask mask;
    mask.deviceid = XIAllMasterDevices;
    mask.mask_len = sizeof(bits);
    mask.mask = bits;
    XISelectEvents(display, root, &mask, 1);
}
} // namespace

void X11Connection::retainRawKeyboardEvents() {
    if (m_xinputOpcode < 0 || m_rawKeyboardUsers++ > 0)
        return;
    selectRawKeyboard(m_display, m_root, true);
    sync();
}

void X11Connection::releaseRawKeyboardEvents() {
    if (m_xinputOpcode < 0 || m_rawKeyboardUsers == 0 || --m_rawKeyboardUsers > 0)
        return;
    selectRawKeyboard(m_display, m_root, false);
    sync();
}

bool X11Connection::requestFails(const std::function<void()>& request) {
    XSync(m_display, False);
    g_errorSeen = false;
    auto previous = XSetErrorHandler(recordError);
    request();
    XSync(m_display, False);
    XSetErrorHandler(previous);
    const bool failed = g_errorSeen;
    g_errorSeen = false;
    QMetaObject::invokeMethod(this, &X11Connection::processEvents, Qt::QueuedConnection);
    return failed;
}

unsigned long X11Connection::nextRequestSerial() const { return NextRequest(m_display); }

void X11Connection::markOwnInput(unsigned long firstSerial, unsigned long lastSerial) {
    // Events are read soon after they were made; a few ranges cover every stroke still in the queue.
    constexpr std::size_t kept = 16;
    m_ownInput.emplace_back(firstSerial, lastSerial);
    if (m_ownInput.size() > kept)
        m_ownInput.pop_front();
}

bool X11Connection::isOwnInput(unsigned long serial) const {
    for (const auto& [first, last] : m_ownInput) {
        if (serial >= first && serial <= last)
            return true;
    }
    return false;
}

} // namespace pelio::platform
