#include "BubbleWindowController.h"

#include "BubbleMotion.h"
#include "BubblePlacement.h"
#include "BubbleQmlTypes.h"

#include "app/AppState.h"
#include "core/Log.h"

#include <QQmlError>
#include <QQuickView>
#include <QSurfaceFormat>

using namespace Qt::StringLiterals;

namespace pelio {

namespace {

QEasingCurve cubicBezier(double x1, double y1, double x2, double y2) {
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(x1, y1), QPointF(x2, y2), QPointF(1.0, 1.0));
    return curve;
}

// On X11 Qt reads these window properties: the first gives the window the notification type ahead of the
// utility type that Qt::Tool brings, the second maps it without asking the window manager to activate it.
constexpr const char* x11WindowTypeProperty = "_q_xcb_wm_window_type";
constexpr int x11NotificationType = 0x000800;
constexpr const char* showWithoutActivatingProperty = "_q_showWithoutActivating";

} // namespace

BubbleWindowController::BubbleWindowController(AppState& state, core::Clock& clock, QObject* parent)
    : QObject(parent), m_state(state), m_viewModel(state, clock), m_fade(this) {
    m_fade.setPropertyName("opacity");
    connect(&m_fade, &QAbstractAnimation::finished, this, &BubbleWindowController::fadeFinished);
}

BubbleWindowController::~BubbleWindowController() {
    m_fade.stop();
    m_viewModel.setOnScreen(false);
}

QQuickWindow* BubbleWindowController::window() const {
    return m_window.get();
}

void BubbleWindowController::show(QPoint activationPoint) {
    m_activationPoint = activationPoint;
    ++m_showGeneration;
    m_fadeOutEnds.reset();
    if (!m_window)
        createWindow();

    m_fade.stop();
    m_window->setOpacity(0.0);
    m_window->setGeometry(
        bubble_placement::frame(ScreenLayout::ofDesktop(), activationPoint, m_state.bubblePositionMode()));
    m_window->show();
    m_window->raise();
    m_viewModel.setOnScreen(true);
    // Ease-out.
    fadeTo(1.0, bubble_motion::fadeIn, cubicBezier(0.0, 0.0, 0.58, 1.0));
}

void BubbleWindowController::hide() {
    if (!m_window || !m_window->isVisible())
        return;
    m_fade.stop();
    m_fadeOutEnds = m_showGeneration;
    // Ease-in.
    fadeTo(0.0, bubble_motion::fadeOut, cubicBezier(0.42, 0.0, 1.0, 1.0));
}

void BubbleWindowController::createWindow() {
    registerBubbleQmlTypes();
    // A 320 x 220 bubble is drawn by Qt Quick's software renderer: no OpenGL context or render thread to
    // set up on whatever graphics stack the desktop has, and nothing that can hold the main thread while a
    // driver compiles shaders at the first press.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    m_window = std::make_unique<QQuickView>();
    m_window->setTitle(u"Pelio Flow status"_s);
    m_window->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                       Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput);
    m_window->setProperty(x11WindowTypeProperty, x11NotificationType);
    m_window->setProperty(showWithoutActivatingProperty, true);
    QSurfaceFormat format = m_window->format();
    format.setAlphaBufferSize(8);
    m_window->setFormat(format);
    m_window->setColor(Qt::transparent);
    m_window->setResizeMode(QQuickView::SizeRootObjectToView);
    m_window->resize(bubble_placement::width, bubble_placement::height);
    // Without a handler, a failure of the graphics stack would end the process.
    connect(m_window.get(), &QQuickWindow::sceneGraphError, this,
            [](QQuickWindow::SceneGraphError, const QString& message) {
                core::logLine(u"[Bubble] cannot draw: "_s + message);
            });

    m_window->setInitialProperties({{u"bubble"_s, QVariant::fromValue(&m_viewModel)}});
    m_window->setSource(bubbleViewUrl());
    for (const QQmlError& error : m_window->errors())
        core::logLine(u"[Bubble] view: "_s + error.toString());
    m_fade.setTargetObject(m_window.get());
}

void BubbleWindowController::fadeTo(double opacity, std::chrono::milliseconds duration,
                                    const QEasingCurve& curve) {
    m_fade.setStartValue(m_window->opacity());
    m_fade.setEndValue(opacity);
    m_fade.setDuration(static_cast<int>(duration.count()));
    m_fade.setEasingCurve(curve);
    m_fade.start();
}

void BubbleWindowController::fadeFinished() {
    if (!m_fadeOutEnds)
        return;
    const quint64 shown = *std::exchange(m_fadeOutEnds, std::nullopt);
    // Taken off the screen from the event loop, after whatever the fade's last step set off.
    QMetaObject::invokeMethod(
        this, [this, shown] { orderOut(shown); }, Qt::QueuedConnection);
}

void BubbleWindowController::orderOut(quint64 shownGeneration) {
    // A show since this fade-out began owns the window now.
    if (shownGeneration != m_showGeneration || !m_window)
        return;
    m_window->hide();
    m_viewModel.setOnScreen(false);
}

} // namespace pelio
