#include "DesktopApplications.h"

#include <QDir>
#include <QHash>
#include <QMutex>
#include <QStringList>
#include <QThreadPool>

#include <gio/gdesktopappinfo.h>

#include <chrono>
#include <future>
#include <tuple>

using namespace Qt::StringLiterals;

namespace pelio::platform {

namespace {

using WindowClassIndex = QHash<QString, DesktopApplication>;

// The ids asked for are what other clients of the X server announce on their windows; a client that keeps
// renaming itself must not grow the remembered answers without end.
constexpr qsizetype maxRememberedIds = 512;

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

QString fromUtf8(const char* text) {
    return text ? QString::fromUtf8(text) : QString();
}

DesktopApplication describe(GDesktopAppInfo* info, const QString& id) {
    DesktopApplication application;
    application.id = id;
    // For an entry without a Name GLib answers "Unnamed", which names nothing: the caller's fallback (the
    // window class) says more.
    if (g_desktop_app_info_has_key(info, G_KEY_FILE_DESKTOP_KEY_NAME))
        application.name = fromUtf8(g_app_info_get_name(G_APP_INFO(info)));
    application.isTerminal =
        fromUtf8(g_desktop_app_info_get_categories(info)).split(u';').contains(u"TerminalEmulator"_s);
    return application;
}

// The applications folders in GLib's order of precedence: the user's own first, then XDG_DATA_DIRS.
QStringList applicationFolders() {
    QStringList folders{QDir::cleanPath(fromUtf8(g_get_user_data_dir()) + u"/applications"_s)};
    for (const gchar* const* dir = g_get_system_data_dirs(); *dir; ++dir)
        folders.append(QDir::cleanPath(fromUtf8(*dir) + u"/applications"_s));
    return folders;
}

qsizetype folderRank(const QStringList& folders, const char* filename) {
    const QString path = QDir::cleanPath(fromUtf8(filename));
    for (qsizetype i = 0; i < folders.size(); ++i) {
        if (path.startsWith(folders[i] + u'/'))
            return i;
    }
    return folders.size();
}

// Every installed entry that names a window class as its StartupWMClass. Several entries may name the same
// class (an application and its NoDisplay URL handler, or the same program installed twice): the one shown
// in menus wins, then the one of the earlier folder, then the smallest id, so the answer does not depend on
// the order GLib lists them in.
WindowClassIndex readWindowClasses() {
    struct Candidate {
        std::tuple<bool, qsizetype, QString> rank;
        DesktopApplication application;
    };
    const QStringList folders = applicationFolders();
    QHash<QString, Candidate> best;
    GList* all = g_app_info_get_all();
    for (GList* item = all; item; item = item->next) {
        if (!G_IS_DESKTOP_APP_INFO(item->data))
            continue;
        GDesktopAppInfo* info = G_DESKTOP_APP_INFO(item->data);
        const QString windowClass = fromUtf8(g_desktop_app_info_get_startup_wm_class(info));
        if (windowClass.isEmpty())
            continue;
        QString id = fromUtf8(g_app_info_get_id(G_APP_INFO(info)));
        if (id.endsWith(u".desktop"_s))
            id.chop(8);
        Candidate candidate{{g_desktop_app_info_get_nodisplay(info) != FALSE,
                             folderRank(folders, g_desktop_app_info_get_filename(info)), id},
                            describe(info, id)};
        const auto it = best.constFind(windowClass);
        if (it == best.cend() || candidate.rank < it->rank)
            best.insert(windowClass, std::move(candidate));
    }
    g_list_free_full(all, g_object_unref);

    WindowClassIndex byClass;
    byClass.reserve(best.size());
    for (auto it = best.cbegin(); it != best.cend(); ++it)
        byClass.insert(it.key(), it->application);
    return byClass;
}

} // namespace

struct DesktopApplications::State {
    State() : context(g_main_context_new()) {
        // The monitor reports in the main context that is the thread's default when it is made: ours, which
        // each lookup drains, so no event loop has to run GLib's.
        g_main_context_push_thread_default(context);
        monitor = g_app_info_monitor_get();
        g_main_context_pop_thread_default(context);
        handler = g_signal_connect(monitor, "changed", G_CALLBACK(&State::noteChange), this);
        builder.setMaxThreadCount(1);
        startIndex();
    }
    ~State() {
        g_signal_handler_disconnect(monitor, handler);
        g_object_unref(monitor);
        g_main_context_unref(context);
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    static void noteChange(GAppInfoMonitor*, gpointer state) { static_cast<State*>(state)->changed = true; }

    // Forgets the answers by id and asks for a new window-class index if GLib reported a change since the
    // last lookup. GLib reports once and then waits for the next query, which follows: the next id lookup
    // asks GLib again, and so does the new index.
    void collectChanges() {
        while (g_main_context_iteration(context, FALSE)) {
        }
        if (!changed)
            return;
        changed = false;
        byId.clear();
        indexOutdated = true;
    }

    // Reading every entry costs about 55 µs (10-20 ms for a desktop's few hundred), so the index is built on
    // a thread of its own: once when this object is made, long before the first press, and again when a class
    // is asked for after a change. GLib holds its lock while it reads, which would hold up an id lookup; the
    // bridge asks for classes after ids, so a rebuild does not delay the press that started it.
    void startIndex() {
        indexOutdated = false;
        auto promise = std::make_shared<std::promise<std::shared_ptr<const WindowClassIndex>>>();
        nextIndex = promise->get_future().share();
        builder.start(
            [promise] { promise->set_value(std::make_shared<const WindowClassIndex>(readWindowClasses())); });
    }

    // The newest complete index; until a newer one is ready the previous one answers, so only the very first
    // lookup can wait, for the index started with this object.
    const WindowClassIndex& windowClasses() {
        if (indexOutdated)
            startIndex();
        if (nextIndex.valid() &&
            (!byWindowClass || nextIndex.wait_for(std::chrono::seconds(0)) == std::future_status::ready)) {
            byWindowClass = nextIndex.get();
            nextIndex = {};
        }
        return *byWindowClass;
    }

    QMutex mutex;
    GMainContext* context;
    GAppInfoMonitor* monitor = nullptr;
    gulong handler = 0;
    bool changed = false;
    QHash<QString, std::optional<DesktopApplication>> byId;
    bool indexOutdated = false;
    std::shared_ptr<const WindowClassIndex> byWindowClass;
    std::shared_future<std::shared_ptr<const WindowClassIndex>> nextIndex;
    // Declared last, so destroyed first: it waits for an index still being built.
    QThreadPool builder;
};

DesktopApplications::DesktopApplications() : m_state(std::make_unique<State>()) {}

DesktopApplications::~DesktopApplications() = default;

std::optional<DesktopApplication> DesktopApplications::withId(const QString& desktopId) {
    if (desktopId.isEmpty())
        return std::nullopt;
    QMutexLocker lock(&m_state->mutex);
    m_state->collectChanges();
    if (const auto known = m_state->byId.constFind(desktopId); known != m_state->byId.cend())
        return *known;

    std::optional<DesktopApplication> found;
    const QByteArray file = (desktopId + u".desktop"_s).toUtf8();
    if (const std::unique_ptr<GDesktopAppInfo, GObjectUnref> info{g_desktop_app_info_new(file.constData())})
        found = describe(info.get(), desktopId);
    if (m_state->byId.size() >= maxRememberedIds)
        m_state->byId.clear();
    m_state->byId.insert(desktopId, found);
    return found;
}

std::optional<DesktopApplication> DesktopApplications::withWindowClass(const QString& windowClass) {
    if (windowClass.isEmpty())
        return std::nullopt;
    QMutexLocker lock(&m_state->mutex);
    m_state->collectChanges();
    const WindowClassIndex& index = m_state->windowClasses();
    const auto it = index.constFind(windowClass);
    if (it == index.cend())
        return std::nullopt;
    return *it;
}

} // namespace pelio::platform
