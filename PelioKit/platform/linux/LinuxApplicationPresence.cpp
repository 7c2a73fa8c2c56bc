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

// The window type in force before the accessory policy made the window a utility window.
constexpr const char* originalTypeProperty = "pelioTypeBeforeAccessory";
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
    // Qt::Tool shares bits with Qt::Window and Qt::Dialog, so clearing it would leave a bare Qt::Widget.
    // Remember the type a window had before it became a utility window, and give exactly that back.
    const QVariant original = window->property(originalTypeProperty);
    Qt::WindowType type;
    if (m_policy == ActivationPolicy::accessory) {
        if (window->type() == Qt::Tool)
            return;
        window->setProperty(originalTypeProperty, static_cast<int>(window->type()));
        type = Qt::Tool;
    } else {
        // Windows that were utility windows of their own stay as they are.
        if (!original.isValid())
            return;
        window->setProperty(originalTypeProperty, QVariant());
        type = static_cast<Qt::WindowType>(original.toInt());
    }
    // Changing the flags of a mapped window unmaps it; show it again where it was.
    const bool wasVisible = reshow && window->isVisible();
    window->setFlags((window->flags() & ~Qt::WindowType_Mask) | type);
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
