#include "LinuxApplicationPresence.h"

#include <QEvent>
#include <QGuiApplication>
#include <QWindow>

namespace pelio::platform {

namespace {
// Transient popups (menus, tooltips, the bubble) manage their own flags.
bool isApplicationWindow(const QWindow* window) {
    const Qt::WindowType type = window->type();
    return !window->parent() && (type == Qt::Window || type == Qt::Dialog || type == Qt::Tool);
}
} // namespace

LinuxApplicationPresence::LinuxApplicationPresence(QObject* parent) : QObject(parent) {
    if (auto* app = qGuiApp)
        app->installEventFilter(this);
}

void LinuxApplicationPresence::setActivationPolicy(ActivationPolicy policy) {
    m_policy = policy;
    for (QWindow* window : QGuiApplication::topLevelWindows())
        apply(window, true);
}

void LinuxApplicationPresence::apply(QWindow* window, bool reshow) const {
    if (!isApplicationWindow(window))
        return;
    const bool tool = m_policy == ActivationPolicy::accessory;
    if (window->flags().testFlag(Qt::Tool) == tool)
        return;
    // Changing the flags of a mapped window unmaps it; show it again where it was.
    const bool wasVisible = reshow && window->isVisible();
    window->setFlag(Qt::Tool, tool);
    if (wasVisible)
        window->show();
}

void LinuxApplicationPresence::activate() {
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        if (isApplicationWindow(window) && window->isVisible()) {
            window->raise();
            window->requestActivate();
            return;
        }
    }
}

bool LinuxApplicationPresence::eventFilter(QObject* watched, QEvent* event) {
    // A window about to be shown takes the current policy before it is mapped.
    if (event->type() == QEvent::Show) {
        if (auto* window = qobject_cast<QWindow*>(watched))
            apply(window, false);
    }
    return QObject::eventFilter(watched, event);
}

} // namespace pelio::platform
