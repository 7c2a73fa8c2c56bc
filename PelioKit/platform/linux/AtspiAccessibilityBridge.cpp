#include "AtspiAccessibilityBridge.h"

#include "X11Connection.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QFile>
#include <QHash>
#include <QStandardPaths>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atspi/atspi.h>

#include <cstring>
#include <functional>

using namespace Qt::StringLiterals;

namespace pelio::platform {

namespace {

// Owned GLib/GObject values, released however a read ends.
struct GObjectRef {
    explicit GObjectRef(gpointer object = nullptr) : p(object) {}
    GObjectRef(const GObjectRef&) = delete;
    GObjectRef& operator=(const GObjectRef&) = delete;
    ~GObjectRef() {
        if (p)
            g_object_unref(p);
    }
    gpointer p;
};

QString takeString(gchar* text) {
    if (!text)
        return {};
    QString result = QString::fromUtf8(text);
    g_free(text);
    return result;
}

void dropError(GError*& error) {
    if (error)
        g_error_free(error);
    error = nullptr;
}

QString camelRoleName(AtspiRole role) {
    const QString name = takeString(atspi_role_get_name(role));
    QString out = u"AX"_s;
    for (const QString& word : name.split(u' ', Qt::SkipEmptyParts))
        out += word.left(1).toUpper() + word.mid(1);
    return out;
}

QString mappedRole(AtspiRole role) {
    switch (role) {
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
    case ATSPI_ROLE_SPIN_BUTTON:
        return u"AXTextField"_s;
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_PARAGRAPH:
    case ATSPI_ROLE_TERMINAL:
        return u"AXTextArea"_s;
    case ATSPI_ROLE_COMBO_BOX:
        return u"AXComboBox"_s;
    case ATSPI_ROLE_PUSH_BUTTON_MENU:
        return u"AXPopUpButton"_s;
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON:
        return u"AXButton"_s;
    case ATSPI_ROLE_CHECK_BOX:
        return u"AXCheckBox"_s;
    case ATSPI_ROLE_RADIO_BUTTON:
        return u"AXRadioButton"_s;
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
        return u"AXStaticText"_s;
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
        return u"AXWindow"_s;
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_SECTION:
    case ATSPI_ROLE_GROUPING:
        return u"AXGroup"_s;
    case ATSPI_ROLE_APPLICATION:
        return u"AXApplication"_s;
    case ATSPI_ROLE_SCROLL_PANE:
        return u"AXScrollArea"_s;
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX:
        return u"AXList"_s;
    case ATSPI_ROLE_DOCUMENT_WEB:
        return u"AXWebArea"_s;
    default:
        return camelRoleName(role);
    }
}

bool hasState(AtspiAccessible* object, AtspiStateType state) {
    GObjectRef set(atspi_accessible_get_state_set(object));
    return set.p && atspi_state_set_contains(static_cast<AtspiStateSet*>(set.p), state);
}

class AtspiElement;
ElementRef wrap(AtspiAccessible* object, bool isApplication = false);

// One AT-SPI object, seen through the core's attribute names.
class AtspiElement final : public AccessibleElement {
public:
    AtspiElement(AtspiAccessible* object, bool isApplication) : m_object(object), m_isApplication(isApplication) {}
    ~AtspiElement() override { g_object_unref(m_object); }

    AttributeValue attribute(const QString& name) override {
        if (name == AXAttribute::Role)
            return roleName();
        if (name == AXAttribute::Subrole)
            return isSecret() ? AttributeValue(AXRole::SecureTextField) : AttributeValue();
        if (name == AXAttribute::Title)
            return call(atspi_accessible_get_name);
        if (name == AXAttribute::Description)
            return call(atspi_accessible_get_description);
        if (name == AXAttribute::RoleDescription)
            return call(atspi_accessible_get_localized_role_name);
        if (name == AXAttribute::Identifier)
            return call(atspi_accessible_get_accessible_id);
        if (name == AXAttribute::Value)
            return isSecret() ? AttributeValue() : text();
        if (name == AXAttribute::SelectedText)
            return isSecret() ? AttributeValue() : selectedText();
        if (name == AXAttribute::PlaceholderValue)
            return objectAttribute(u"placeholder-text"_s);
        if (name == AXAttribute::Children)
            return children();
        if (name == AXAttribute::Parent)
            return parent();
        if (name == AXAttribute::TitleUIElement)
            return labelledBy();
        if (name == AXAttribute::FocusedWindow && m_isApplication)
            return focusedWindow();
        if (name == AXAttribute::FocusedUIElement && m_isApplication)
            return focusedElement();
        return {};
    }

private:
    AtspiRole role() {
        if (!m_role) {
            GError* error = nullptr;
            m_role = atspi_accessible_get_role(m_object, &error);
            if (error)
                m_role = ATSPI_ROLE_INVALID;
            dropError(error);
        }
        return *m_role;
    }
    bool isSecret() { return role() == ATSPI_ROLE_PASSWORD_TEXT; }

    // Toolkits give one-line entries and multi-line editors the same text role (Qt, GTK 3) and tell them
    // apart by their states: GTK marks entries single-line, Qt marks only its multi-line editors.
    QString roleName() {
        if (m_roleName)
            return *m_roleName;
        const AtspiRole current = role();
        m_roleName = mappedRole(current);
        if (current == ATSPI_ROLE_TEXT) {
            GObjectRef set(atspi_accessible_get_state_set(m_object));
            auto* states = static_cast<AtspiStateSet*>(set.p);
            if (states && !atspi_state_set_contains(states, ATSPI_STATE_MULTI_LINE) &&
                (atspi_state_set_contains(states, ATSPI_STATE_SINGLE_LINE) ||
                 atspi_state_set_contains(states, ATSPI_STATE_EDITABLE)))
                m_roleName = AXRole::TextField;
        }
        return *m_roleName;
    }

    AttributeValue call(gchar* (*getter)(AtspiAccessible*, GError**)) {
        GError* error = nullptr;
        gchar* value = getter(m_object, &error);
        if (error) {
            dropError(error);
            g_free(value);
            return {};
        }
        return value ? AttributeValue(takeString(value)) : AttributeValue();
    }

    AttributeValue text() {
        GObjectRef iface(atspi_accessible_get_text_iface(m_object));
        if (!iface.p)
            return {};
        GError* error = nullptr;
        gchar* value = atspi_text_get_text(static_cast<AtspiText*>(iface.p), 0, -1, &error);
        if (error) {
            dropError(error);
            g_free(value);
            return {};
        }
        return takeString(value);
    }

    AttributeValue selectedText() {
        GObjectRef iface(atspi_accessible_get_text_iface(m_object));
        if (!iface.p)
            return {};
        auto* text = static_cast<AtspiText*>(iface.p);
        GError* error = nullptr;
        const gint count = atspi_text_get_n_selections(text, &error);
        if (error) {
            dropError(error);
            return {};
        }
        if (count <= 0)
            return QString();
        AtspiRange* range = atspi_text_get_selection(text, 0, &error);
        if (error || !range) {
            dropError(error);
            g_free(range);
            return {};
        }
        gchar* value = atspi_text_get_text(text, range->start_offset, range->end_offset, &error);
        g_free(range);
        if (error) {
            dropError(error);
            g_free(value);
            return {};
        }
        return takeString(value);
    }

    AttributeValue objectAttribute(const QString& key) {
        GError* error = nullptr;
        GHashTable* table = atspi_accessible_get_attributes(m_object, &error);
        dropError(error);
        if (!table)
            return {};
        const QByteArray utf8 = key.toUtf8();
        const auto* value = static_cast<const gchar*>(g_hash_table_lookup(table, utf8.constData()));
        AttributeValue result;
        if (value)
            result = QString::fromUtf8(value);
        g_hash_table_unref(table);
        return result;
    }

    AttributeValue children() {
        GError* error = nullptr;
        const gint count = atspi_accessible_get_child_count(m_object, &error);
        if (error) {
            dropError(error);
            return {};
        }
        QList<ElementRef> list;
        for (gint i = 0; i < count && i < maxChildren; ++i) {
            AtspiAccessible* child = atspi_accessible_get_child_at_index(m_object, i, &error);
            if (error) {
                dropError(error);
                continue;
            }
            if (child)
                list.append(wrap(child));
        }
        return list;
    }

    AttributeValue parent() {
        if (m_isApplication)
            return {};
        GError* error = nullptr;
        AtspiAccessible* up = atspi_accessible_get_parent(m_object, &error);
        dropError(error);
        if (!up)
            return {};
        GError* roleError = nullptr;
        const AtspiRole upRole = atspi_accessible_get_role(up, &roleError);
        dropError(roleError);
        // The chain ends at the application, as it does for the frontmost application's own element.
        if (upRole == ATSPI_ROLE_DESKTOP_FRAME || upRole == ATSPI_ROLE_INVALID) {
            g_object_unref(up);
            return {};
        }
        return wrap(up, upRole == ATSPI_ROLE_APPLICATION);
    }

    AttributeValue labelledBy() {
        GError* error = nullptr;
        GArray* relations = atspi_accessible_get_relation_set(m_object, &error);
        dropError(error);
        if (!relations)
            return {};
        AttributeValue result;
        for (guint i = 0; i < relations->len; ++i) {
            auto* relation = g_array_index(relations, AtspiRelation*, i);
            if (std::holds_alternative<std::monostate>(result) &&
                atspi_relation_get_relation_type(relation) == ATSPI_RELATION_LABELLED_BY &&
                atspi_relation_get_n_targets(relation) > 0) {
                if (AtspiAccessible* target = atspi_relation_get_target(relation, 0))
                    result = wrap(target);
            }
            g_object_unref(relation);
        }
        g_array_free(relations, TRUE);
        return result;
    }

    // The window with the ACTIVE state (the one the user works in), else the first one.
    AtspiAccessible* activeWindow() {
        GError* error = nullptr;
        const gint count = atspi_accessible_get_child_count(m_object, &error);
        dropError(error);
        AtspiAccessible* first = nullptr;
        for (gint i = 0; i < count; ++i) {
            AtspiAccessible* window = atspi_accessible_get_child_at_index(m_object, i, &error);
            dropError(error);
            if (!window)
                continue;
            if (hasState(window, ATSPI_STATE_ACTIVE)) {
                if (first)
                    g_object_unref(first);
                return window;
            }
            if (!first)
                first = window;
            else
                g_object_unref(window);
        }
        return first;
    }

    AttributeValue focusedWindow() {
        AtspiAccessible* window = activeWindow();
        return window ? wrap(window) : AttributeValue();
    }

    // Depth-first through the active window for the element holding the keyboard focus. Subtrees that
    // manage their own descendants (long lists and tables) are not entered.
    AttributeValue focusedElement() {
        AtspiAccessible* window = activeWindow();
        if (!window)
            return {};
        int budget = focusSearchBudget;
        AtspiAccessible* found = findFocused(window, 0, budget);
        g_object_unref(window);
        return found ? wrap(found) : AttributeValue();
    }

    static AtspiAccessible* findFocused(AtspiAccessible* object, int depth, int& budget) {
        if (--budget < 0 || depth > focusSearchDepth)
            return nullptr;
        GObjectRef set(atspi_accessible_get_state_set(object));
        auto* states = static_cast<AtspiStateSet*>(set.p);
        if (states && atspi_state_set_contains(states, ATSPI_STATE_FOCUSED))
            return static_cast<AtspiAccessible*>(g_object_ref(object));
        if (states && (atspi_state_set_contains(states, ATSPI_STATE_MANAGES_DESCENDANTS) ||
                       !atspi_state_set_contains(states, ATSPI_STATE_SHOWING)) && depth > 0)
            return nullptr;
        GError* error = nullptr;
        const gint count = atspi_accessible_get_child_count(object, &error);
        dropError(error);
        for (gint i = 0; i < count && budget > 0; ++i) {
            AtspiAccessible* child = atspi_accessible_get_child_at_index(object, i, &error);
            dropError(error);
            if (!child)
                continue;
            AtspiAccessible* found = findFocused(child, depth + 1, budget);
            g_object_unref(child);
            if (found)
                return found;
        }
        return nullptr;
    }

    static constexpr gint maxChildren = 100;
    static constexpr int focusSearchBudget = 3000;
    static constexpr int focusSearchDepth = 40;

    AtspiAccessible* m_object;
    bool m_isApplication;
    std::optional<AtspiRole> m_role;
    std::optional<QString> m_roleName;
};

ElementRef wrap(AtspiAccessible* object, bool isApplication) {
    return std::make_shared<AtspiElement>(object, isApplication);
}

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

struct DesktopEntry {
    QString id;
    QString name;
    QString startupWmClass;
    bool terminal = false;
};

std::optional<DesktopEntry> parseDesktopEntry(const QString& path, const QString& id) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    DesktopEntry entry{id, {}, {}, false};
    bool inEntry = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(u'[')) {
            inEntry = line == u"[Desktop Entry]"_s;
            continue;
        }
        if (!inEntry)
            continue;
        if (line.startsWith(u"Name="_s) && entry.name.isEmpty())
            entry.name = line.mid(5);
        else if (line.startsWith(u"StartupWMClass="_s))
            entry.startupWmClass = line.mid(15);
        else if (line.startsWith(u"Categories="_s))
            entry.terminal = line.mid(11).split(u';').contains(u"TerminalEmulator"_s);
    }
    return entry;
}

std::optional<DesktopEntry> readDesktopEntry(const QString& id) {
    const QString path = QStandardPaths::locate(QStandardPaths::ApplicationsLocation, id + u".desktop"_s);
    if (path.isEmpty())
        return std::nullopt;
    return parseDesktopEntry(path, id);
}

} // namespace

// The installed desktop entries that name a window class (StartupWMClass), for applications whose windows
// do not announce their desktop id. The folders are read again when one of them changes (an entry added,
// removed or renamed); the first folder of the search path wins, as it does for a desktop.
class AtspiAccessibilityBridge::DesktopEntries {
public:
    std::optional<DesktopEntry> forWindowClass(const QString& windowClass) {
        if (windowClass.isEmpty())
            return std::nullopt;
        refresh();
        const auto it = m_byClass.constFind(windowClass);
        if (it == m_byClass.cend())
            return std::nullopt;
        return *it;
    }

private:
    static constexpr int maxEntries = 5000;

    void refresh() {
        const QStringList folders = QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation);
        QList<QDateTime> stamps;
        for (const QString& folder : folders)
            stamps.append(QFileInfo(folder).lastModified());
        if (m_read && folders == m_folders && stamps == m_stamps)
            return;
        m_read = true;
        m_folders = folders;
        m_stamps = stamps;
        m_byClass.clear();
        int seen = 0;
        for (const QString& folder : folders) {
            QDirIterator files(folder, {u"*.desktop"_s}, QDir::Files, QDirIterator::Subdirectories);
            while (files.hasNext() && seen < maxEntries) {
                const QString path = files.next();
                ++seen;
                // The desktop id of applications/a/b.desktop is "a-b".
                QString id = QDir(folder).relativeFilePath(path);
                id.chop(8);
                id.replace(u'/', u'-');
                const auto entry = parseDesktopEntry(path, id);
                if (entry && !entry->startupWmClass.isEmpty() && !m_byClass.contains(entry->startupWmClass))
                    m_byClass.insert(entry->startupWmClass, *entry);
            }
        }
    }

    bool m_read = false;
    QStringList m_folders;
    QList<QDateTime> m_stamps;
    QHash<QString, DesktopEntry> m_byClass;
};

namespace {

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

AtspiAccessible* applicationForProcess(qint64 pid) {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop)
        return nullptr;
    GError* error = nullptr;
    const gint count = atspi_accessible_get_child_count(desktop, &error);
    dropError(error);
    AtspiAccessible* match = nullptr;
    for (gint i = 0; i < count && !match; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &error);
        dropError(error);
        if (!app)
            continue;
        const guint appPid = atspi_accessible_get_process_id(app, &error);
        dropError(error);
        if (qint64(appPid) == pid) {
            match = app;
            // Read the application afresh: what the library remembers of it (names, states, children) may
            // be out of date by now.
            atspi_accessible_clear_cache(app);
        }
        else
            g_object_unref(app);
    }
    g_object_unref(desktop);
    return match;
}

} // namespace

AtspiAccessibilityBridge::AtspiAccessibilityBridge(X11Connection* connection)
    : m_connection(connection), m_entries(std::make_unique<DesktopEntries>()) {
    // atspi_init answers 1 when another part of the process initialised the library already.
    m_initialised = atspi_init() >= 0;
    if (m_initialised)
        atspi_set_timeout(callTimeoutMs, 4 * callTimeoutMs);
}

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
    std::optional<DesktopEntry> entry;
    const QStringList candidates{announcedId, windowClass, windowClass.toLower(), instanceName,
                                 instanceName.isEmpty() ? QString() : QString(u"debian-"_s + instanceName)};
    for (const QString& candidate : candidates) {
        if (!candidate.isEmpty() && (entry = readDesktopEntry(candidate)))
            break;
    }
    if (!entry && announcedId.isEmpty()) {
        entry = m_entries->forWindowClass(windowClass);
        if (!entry)
            entry = m_entries->forWindowClass(instanceName);
    }
    if (!announcedId.isEmpty())
        app.bundleIdentifier = announcedId;
    else if (entry)
        app.bundleIdentifier = entry->id;
    else if (!windowClass.isEmpty())
        app.bundleIdentifier = windowClass;
    if (entry && !entry->name.isEmpty())
        app.localizedName = entry->name;
    app.isTerminal = (entry && entry->terminal) || isTerminalClass(windowClass) || isTerminalClass(instanceName);

    if (m_initialised && app.processIdentifier > 0) {
        if (AtspiAccessible* accessible = applicationForProcess(app.processIdentifier)) {
            if (!app.localizedName) {
                GError* error = nullptr;
                const QString name = takeString(atspi_accessible_get_name(accessible, &error));
                dropError(error);
                if (!name.isEmpty())
                    app.localizedName = name;
            }
            app.element = wrap(accessible, true);
        }
    }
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
