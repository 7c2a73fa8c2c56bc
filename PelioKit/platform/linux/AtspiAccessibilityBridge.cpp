#include "AtspiAccessibilityBridge.h"

#include "AtspiBusReader.h"
#include "DesktopApplications.h"
#include "X11Connection.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusVariant>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>

using namespace Qt::StringLiterals;

namespace pelio::platform {

namespace {

// --- the focused X11 window -------------------------------------------------------------------------

QByteArray windowProperty(Display* display, Window window, const char* name, Atom type) {
    const Atom atom = XInternAtom(display, name, True);
    if (atom == 0)
        return {};
    Atom actualType = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    QByteArray result;
    if (XGetWindowProperty(display, window, atom, 0, 4096, False, type, &actualType, &format, &items, &after, &data) ==
            Success &&
        data) {
        const unsigned long bytes = format == 32 ? items * sizeof(long) : items * static_cast<unsigned long>(format / 8);
        result = QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(bytes));
        XFree(data);
    }
    return result;
}

Window cardinalWindow(const QByteArray& bytes) {
    if (bytes.size() < qsizetype(sizeof(long)))
        return 0;
    long value = 0;
    std::memcpy(&value, bytes.constData(), sizeof(long));
    return static_cast<Window>(value);
}

bool hasWmState(Display* display, Window window) {
    return !windowProperty(display, window, "WM_STATE", AnyPropertyType).isEmpty();
}

// The application window that has the keyboard focus: the window manager's active window when there is
// one, else the input focus, raised to its top-level client window.
Window focusedClientWindow(X11Connection& connection) {
    Display* display = connection.display();
    const Window root = connection.rootWindow();
    Window window = cardinalWindow(windowProperty(display, root, "_NET_ACTIVE_WINDOW", XA_WINDOW));
    if (window == 0) {
        int revert = 0;
        XGetInputFocus(display, &window, &revert);
        if (window == 0)
            return 0;
        if (window == PointerRoot) {
            // The focus follows the pointer: the top-level window under it.
            Window rootReturn = 0, child = 0;
            int rootX = 0, rootY = 0, x = 0, y = 0;
            unsigned int mask = 0;
            if (!XQueryPointer(display, root, &rootReturn, &child, &rootX, &rootY, &x, &y, &mask) || child == 0)
                return 0;
            window = child;
        }
        // Up to the child of the root.
        for (;;) {
            Window rootReturn = 0, parent = 0, *children = nullptr;
            unsigned int count = 0;
            if (!XQueryTree(display, window, &rootReturn, &parent, &children, &count))
                return 0;
            if (children)
                XFree(children);
            if (parent == root || parent == 0)
                break;
            if (hasWmState(display, window))
                break;
            window = parent;
        }
    }
    if (window == root)
        return 0;
    // Under a reparenting window manager the frame holds the client window one level down.
    if (!hasWmState(display, window) && windowProperty(display, window, "WM_CLASS", XA_STRING).isEmpty()) {
        Window rootReturn = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display, window, &rootReturn, &parent, &children, &count) && children) {
            for (unsigned int i = 0; i < count; ++i) {
                if (hasWmState(display, children[i])) {
                    window = children[i];
                    break;
                }
            }
            XFree(children);
        }
    }
    return window;
}

// Window classes of terminal emulators that ship without a desktop entry naming them as such.
bool isTerminalClass(const QString& windowClass) {
    static const QStringList terminals{
        u"xterm"_s,     u"uxterm"_s,         u"urxvt"_s,         u"rxvt"_s,          u"kitty"_s,
        u"alacritty"_s, u"konsole"_s,        u"gnome-terminal"_s, u"gnome-terminal-server"_s,
        u"xfce4-terminal"_s, u"terminator"_s, u"tilix"_s,        u"st"_s,            u"st-256color"_s,
        u"wezterm"_s,   u"org.wezfurlong.wezterm"_s, u"foot"_s,  u"sakura"_s,        u"lxterminal"_s,
        u"mate-terminal"_s, u"qterminal"_s,  u"terminology"_s,   u"guake"_s,         u"yakuake"_s,
        u"tilda"_s,     u"eterm"_s,          u"ghostty"_s,       u"com.mitchellh.ghostty"_s};
    return terminals.contains(windowClass.toLower());
}

} // namespace

// The accessible application of a process, found on the bus when it is first read.
class ApplicationOnTheBus final : public AccessibleElement {
public:
    ApplicationOnTheBus(std::shared_ptr<AtspiBusReader> reader, qint64 pid) : m_reader(std::move(reader)), m_pid(pid) {}

    AttributeValue attribute(const QString& name) override {
        if (!m_looked) {
            m_looked = true;
            m_application = m_reader->applicationForProcess(m_pid);
        }
        return m_application ? m_application->attribute(name) : AttributeValue();
    }

private:
    std::shared_ptr<AtspiBusReader> m_reader;
    qint64 m_pid;
    bool m_looked = false;
    ElementRef m_application;
};

AtspiAccessibilityBridge::AtspiAccessibilityBridge(X11Connection* connection)
    : m_connection(connection), m_applications(std::make_unique<DesktopApplications>()),
      m_reader(std::make_shared<AtspiBusReader>(callTimeoutMs)) {}

AtspiAccessibilityBridge::~AtspiAccessibilityBridge() = default;

std::optional<FrontmostApplication> AtspiAccessibilityBridge::frontmostApplication() {
    if (!m_connection)
        return std::nullopt;
    Display* display = m_connection->display();
    const Window window = focusedClientWindow(*m_connection);
    if (window == 0)
        return std::nullopt;

    FrontmostApplication app;
    app.displayClient = quint64(window & m_connection->clientMask());
    const QByteArray pidBytes = windowProperty(display, window, "_NET_WM_PID", XA_CARDINAL);
    if (pidBytes.size() >= qsizetype(sizeof(long))) {
        long pid = 0;
        std::memcpy(&pid, pidBytes.constData(), sizeof(long));
        app.processIdentifier = pid;
    }
    QString windowClass, instanceName;
    XClassHint hint{nullptr, nullptr};
    if (XGetClassHint(display, window, &hint)) {
        instanceName = QString::fromLocal8Bit(hint.res_name);
        windowClass = QString::fromLocal8Bit(hint.res_class);
        XFree(hint.res_name);
        XFree(hint.res_class);
    }

    // The desktop id: what the toolkit announces, else a desktop entry named after the window class.
    QString announcedId;
    for (const char* property : {"_GTK_APPLICATION_ID", "_KDE_NET_WM_DESKTOP_FILE"}) {
        announcedId = QString::fromUtf8(windowProperty(display, window, property, AnyPropertyType)).remove(QChar(0));
        if (!announcedId.isEmpty())
            break;
    }
    std::optional<DesktopApplication> entry;
    const QStringList candidates{announcedId, windowClass, windowClass.toLower(), instanceName,
                                 instanceName.isEmpty() ? QString() : QString(u"debian-"_s + instanceName)};
    for (const QString& candidate : candidates) {
        if ((entry = m_applications->withId(candidate)))
            break;
    }
    if (!entry && announcedId.isEmpty()) {
        entry = m_applications->withWindowClass(windowClass);
        if (!entry)
            entry = m_applications->withWindowClass(instanceName);
    }
    if (!announcedId.isEmpty())
        app.bundleIdentifier = announcedId;
    else if (entry)
        app.bundleIdentifier = entry->id;
    else if (!windowClass.isEmpty())
        app.bundleIdentifier = windowClass;
    if (entry && !entry->name.isEmpty())
        app.localizedName = entry->name;
    app.isTerminal = (entry && entry->isTerminal) || isTerminalClass(windowClass) || isTerminalClass(instanceName);

    // The tree is looked up only when it is first read (on the accessibility read thread): nothing here asks
    // the accessibility bus, so knowing the frontmost application never waits for another process.
    if (app.processIdentifier > 0)
        app.element = std::make_shared<ApplicationOnTheBus>(m_reader, app.processIdentifier);
    if (!app.localizedName && !windowClass.isEmpty())
        app.localizedName = windowClass;
    return app;
}

bool AtspiAccessibilityBridge::isTrusted() {
    QDBusInterface bus(u"org.a11y.Bus"_s, u"/org/a11y/bus"_s, u"org.freedesktop.DBus.Properties"_s,
                       QDBusConnection::sessionBus());
    bus.setTimeout(callTimeoutMs);
    const QDBusReply<QDBusVariant> enabled = bus.call(u"Get"_s, u"org.a11y.Status"_s, u"IsEnabled"_s);
    return enabled.isValid() && enabled.value().variant().toBool();
}

void AtspiAccessibilityBridge::requestTrust() {
    QDBusInterface bus(u"org.a11y.Bus"_s, u"/org/a11y/bus"_s, u"org.freedesktop.DBus.Properties"_s,
                       QDBusConnection::sessionBus());
    bus.setTimeout(callTimeoutMs);
    bus.call(u"Set"_s, u"org.a11y.Status"_s, u"IsEnabled"_s, QVariant::fromValue(QDBusVariant(true)));
}

} // namespace pelio::platform
