#include "BubbleTestSupport.h"
#include "TestDesktop.h"
#include "TestRegistry.h"
#include "X11WindowProbe.h"

#include "ui/BubblePlacement.h"
#include "ui/BubblePresenterGroup.h"
#include "ui/ConsoleBubble.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QQuickItem>
#include <QQuickView>
#include <QRasterWindow>
#include <QScreen>
#include <QTest>

using namespace pelio;
using namespace pelio::test;
using namespace Qt::StringLiterals;

namespace {

// The spot in the middle of the capsule (bottom centre of the window), in screen coordinates.
QPoint capsuleCentre(const QWindow& window) {
    return window.geometry().topLeft() + QPoint(bubble_placement::width / 2, bubble_placement::height - 20);
}

// An ordinary window that counts the clicks it receives.
class ClickCounter final : public QRasterWindow {
public:
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent*) override { ++presses; }
};

} // namespace

// The bubble's window: created at the first show, placed at each, faded in and out, and taken off the screen
// only by the fade-out of the latest show.
class BubbleWindowTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { useSoftwareRendering(); }
    void init() { m_fixture = std::make_unique<BubbleFixture>(); }
    void cleanup() { m_fixture.reset(); }

    void windowComesWithTheFirstShow() {
        BubbleWindowController& bubble = *m_fixture->bubble;
        bubble.hide();
        QVERIFY(!bubble.window());

        bubble.show(QPoint(40, 40));
        QQuickWindow* window = bubble.window();
        QVERIFY(window);
        QVERIFY(window->isVisible());
        QCOMPARE(window->size(), QSize(320, 220));
        const Qt::WindowFlags flags = window->flags();
        QCOMPARE(flags & Qt::WindowType_Mask, Qt::Tool);
        for (Qt::WindowType flag : {Qt::FramelessWindowHint, Qt::WindowStaysOnTopHint,
                                    Qt::WindowDoesNotAcceptFocus, Qt::WindowTransparentForInput})
            QVERIFY2(flags.testFlag(flag), qPrintable(QString::number(flag, 16)));
        QVERIFY(qobject_cast<QQuickView*>(window)->rootObject()); // the view loaded from the resources
        QCOMPARE(window->color(), QColor(Qt::transparent));

        m_fixture->finishFade();
        bubble.hide();
        m_fixture->finishFade();
        drainEvents();
        QVERIFY(!window->isVisible());
        bubble.show(QPoint(40, 40));
        QCOMPARE(bubble.window(), window);
    }

    // Placement is recomputed at every show: a changed position mode takes effect at the next one.
    void placedAtEveryShow() {
        BubbleWindowController& bubble = *m_fixture->bubble;
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        const QPoint pointer = area.topLeft() + QPoint(area.width() / 2, area.height() / 2);

        m_fixture->state.setBubblePositionMode(BubblePositionMode::bottom);
        bubble.show(pointer);
        QCOMPARE(bubble.window()->geometry(),
                 QRect(area.x() + area.width() / 2 - 160, area.y() + area.height() - 56 - 220, 320, 220));
        QCOMPARE(bubble.activationPoint(), pointer);

        m_fixture->state.setBubblePositionMode(BubblePositionMode::pointer);
        QCOMPARE(bubble.window()->geometry().y(), area.y() + area.height() - 56 - 220); // not before the show
        bubble.show(pointer);
        QCOMPARE(bubble.window()->geometry(),
                 QRect(pointer.x() + 12 - 160, pointer.y() + 52 - 220, 320, 220));
    }

    void fadesInThenOut() {
        BubbleWindowController& bubble = *m_fixture->bubble;
        bubble.show(QPoint(40, 40));
        auto* fade = qobject_cast<QPropertyAnimation*>(m_fixture->fade());
        QVERIFY(fade);
        QCOMPARE(fade->state(), QAbstractAnimation::Running);
        QCOMPARE(fade->duration(), 180);
        QCOMPARE(fade->startValue().toDouble(), 0.0);
        QCOMPARE(fade->endValue().toDouble(), 1.0);
        QCOMPARE(bubble.window()->opacity(), 0.0);
        QVERIFY(fade->easingCurve().valueForProgress(0.5) > 0.5); // eases out
        m_fixture->finishFade();
        QCOMPARE(bubble.window()->opacity(), 1.0);

        bubble.hide();
        QCOMPARE(fade->duration(), 150);
        QCOMPARE(fade->endValue().toDouble(), 0.0);
        QVERIFY(fade->easingCurve().valueForProgress(0.5) < 0.5); // eases in
        QVERIFY(bubble.window()->isVisible());                    // on screen while it fades
        m_fixture->finishFade();
        QCOMPARE(bubble.window()->opacity(), 0.0);
        drainEvents();
        QVERIFY(!bubble.window()->isVisible());
    }

    // The fade-out of an earlier hide completes, and before its window is taken off the screen a new session
    // shows the bubble: it stays, or the next session would run without a bubble.
    void hideCompletionSparesALaterShow() {
        BubbleWindowController& bubble = *m_fixture->bubble;
        bubble.show(QPoint(40, 40));
        m_fixture->finishFade();
        bubble.hide();
        m_fixture->finishFade(); // the order-out is now on its way
        bubble.show(QPoint(60, 60));
        drainEvents();
        QVERIFY(bubble.window()->isVisible());
        QVERIFY(bubble.viewModel().timeline().isRunning());
        m_fixture->finishFade();
        QCOMPARE(bubble.window()->opacity(), 1.0);
        drainEvents();
        QVERIFY(bubble.window()->isVisible());
    }

    // A show during a running fade-out starts again from transparent and fades in; the stopped fade-out
    // takes nothing off the screen.
    void showDuringFadeOutFadesInAgain() {
        BubbleWindowController& bubble = *m_fixture->bubble;
        bubble.show(QPoint(40, 40));
        m_fixture->finishFade();
        bubble.hide();
        m_fixture->fade()->setCurrentTime(75);
        QVERIFY(bubble.window()->opacity() > 0.0 && bubble.window()->opacity() < 1.0);
        bubble.show(QPoint(40, 40));
        QCOMPARE(bubble.window()->opacity(), 0.0);
        QCOMPARE(m_fixture->fade()->duration(), 180);
        m_fixture->finishFade();
        drainEvents();
        QVERIFY(bubble.window()->isVisible());
        QCOMPARE(bubble.window()->opacity(), 1.0);
    }

    // The waveform and the wash redraw on the timeline's frames: at most 30 a second on screen, none at all
    // once the bubble is off the screen.
    void animatedPartsRestWhileHidden() {
        BubbleWindowController& bubble = *m_fixture->bubble;
        const AnimationTimeline& timeline = bubble.viewModel().timeline();
        QVERIFY(!timeline.isRunning());

        bubble.show(QPoint(40, 40));
        QVERIFY(timeline.isRunning());
        const quint64 before = timeline.frameCount();
        for (int ms = 0; ms < 1000; ++ms)
            m_fixture->clock.advance(std::chrono::milliseconds(1));
        const quint64 inOneSecond = timeline.frameCount() - before;
        QVERIFY2(inOneSecond >= 25 && inOneSecond <= 30, qPrintable(QString::number(inOneSecond)));
        QVERIFY(bubble.viewModel().time() > 0.9);

        m_fixture->finishFade();
        bubble.hide();
        m_fixture->clock.advance(std::chrono::milliseconds(100)); // still fading out: still on screen
        QVERIFY(timeline.isRunning());
        m_fixture->finishFade();
        drainEvents();
        QVERIFY(!timeline.isRunning());
        const quint64 atHide = timeline.frameCount();
        const double timeAtHide = bubble.viewModel().time();
        m_fixture->clock.advance(std::chrono::seconds(5));
        QCOMPARE(timeline.frameCount(), atHide);
        QCOMPARE(bubble.viewModel().time(), timeAtHide);
        QCOMPARE(m_fixture->clock.pendingSleeps(), 0);

        bubble.show(QPoint(40, 40));
        m_fixture->clock.advance(std::chrono::milliseconds(100));
        QVERIFY(timeline.frameCount() > atHide);
    }

    // The window and the log trail together, as the program shows a session.
    void logTrailBesideTheWindow() {
        QStringList lines;
        ConsoleBubble console(m_fixture->state, [&lines](const QString& line) { lines.append(line); });
        BubblePresenterGroup group({m_fixture->bubble.get(), &console});
        group.show(QPoint(40, 50));
        QVERIFY(m_fixture->bubble->window()->isVisible());
        QCOMPARE(m_fixture->bubble->activationPoint(), QPoint(40, 50));
        m_fixture->finishFade();
        group.hide();
        m_fixture->finishFade();
        drainEvents();
        QVERIFY(!m_fixture->bubble->window()->isVisible());
        QCOMPARE(lines, (QStringList{u"[Bubble] shown at 40,50"_s, u"[Bubble] hidden"_s}));
    }

private:
    std::unique_ptr<BubbleFixture> m_fixture;
};

// The bubble on a real X server: a notification that never takes the focus and lets every click through.
class BubbleDesktopTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() {
        PELIO_REQUIRE_TEST_DESKTOP();
        if (QGuiApplication::platformName() != u"xcb"_s)
            QSKIP("the X11 window of the bubble needs the xcb platform");
        useSoftwareRendering();
    }

    void windowIsAnUnfocusableNotification() {
        BubbleFixture fixture;
        fixture.bubble->show(QPoint(100, 100));
        QWindow* window = fixture.bubble->window();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        X11WindowProbe probe;
        QVERIFY(probe.isOpen());
        const unsigned long id = window->winId();

        const QStringList types = probe.atomList(id, "_NET_WM_WINDOW_TYPE");
        QVERIFY2(!types.isEmpty() && types.first() == u"_NET_WM_WINDOW_TYPE_NOTIFICATION"_s,
                 qPrintable(types.join(u' ')));
        QVERIFY(
            types.contains(u"_NET_WM_WINDOW_TYPE_UTILITY"_s)); // for window managers without notifications
        QCOMPARE(probe.acceptsInputHint(id), std::optional<bool>(false));
        QVERIFY(probe.atomList(id, "_NET_WM_STATE").contains(u"_NET_WM_STATE_ABOVE"_s));
        QCOMPARE(probe.inputShapeRectangles(id), 0);
        QVERIFY(QGuiApplication::focusWindow() != window);
    }

    // A click on the capsule reaches the window underneath.
    void clicksGoThroughToTheWindowBelow() {
        BubbleFixture fixture;
        fixture.state.setBubblePositionMode(BubblePositionMode::bottom);
        fixture.bubble->show(QPoint(100, 100));
        QWindow* bubbleWindow = fixture.bubble->window();
        const QRect bubbleFrame = bubbleWindow->geometry();
        fixture.bubble->hide();
        fixture.finishFade();
        drainEvents();

        ClickCounter below;
        below.setFlags(Qt::FramelessWindowHint);
        below.setGeometry(bubbleFrame);
        below.show();
        QVERIFY(QTest::qWaitForWindowExposed(&below));

        fixture.bubble->show(QPoint(100, 100));
        fixture.finishFade();
        QVERIFY(QTest::qWaitForWindowExposed(bubbleWindow));
        QCOMPARE(bubbleWindow->geometry(), bubbleFrame);

        X11WindowProbe probe;
        probe.clickAt(capsuleCentre(*bubbleWindow) * bubbleWindow->devicePixelRatio());
        QTRY_COMPARE(below.presses, 1);
    }
};

PELIO_TEST(BubbleWindowTests)
PELIO_TEST(BubbleDesktopTests)
#include "tst_BubbleWindow.moc"
