#include "TestRegistry.h"

#include "ui/BubblePlacement.h"

#include <QTest>

using namespace pelio;

namespace {

// A screen whose panels take `top` pixels above and `dock` pixels below.
ScreenArea screen(QRect frame, int top = 0, int dock = 0) {
    return {frame, frame.adjusted(0, top, 0, -dock)};
}

ScreenLayout layout(QList<ScreenArea> screens, qsizetype mainIndex = 0) {
    return {std::move(screens), mainIndex};
}

// A laptop panel (1920 × 1080, 27-pixel top bar) with a second monitor to its right (1280 × 1024, 40-pixel
// dock at the bottom) and a third to its left at negative coordinates.
const ScreenArea laptop = screen(QRect(0, 0, 1920, 1080), 27);
const ScreenArea rightMonitor = screen(QRect(1920, 0, 1280, 1024), 0, 40);
const ScreenArea leftMonitor = screen(QRect(-1600, 100, 1600, 900));

} // namespace

Q_DECLARE_METATYPE(ScreenLayout)

// Where each show puts the bubble's window; global coordinates grow downwards, so the window's lower edge is
// its y + 220.
class BubblePlacementTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void placesWindow_data() {
        QTest::addColumn<ScreenLayout>("screens");
        QTest::addColumn<QPoint>("point");
        QTest::addColumn<BubblePositionMode>("mode");
        QTest::addColumn<QRect>("expected");

        const auto bottom = BubblePositionMode::bottom;
        const auto pointer = BubblePositionMode::pointer;
        const ScreenLayout desk = layout({laptop, rightMonitor, leftMonitor});

        // Bottom mode: centred, lower edge 56 above the bottom of the visible area, whatever the pointer.
        QTest::newRow("bottom: centred above the screen's bottom")
            << layout({laptop}) << QPoint(100, 100) << bottom << QRect(800, 804, 320, 220);
        QTest::newRow("bottom: above the dock")
            << layout({rightMonitor}) << QPoint(2000, 10) << bottom << QRect(2400, 984 - 56 - 220, 320, 220);
        QTest::newRow("bottom: on the screen of the pointer")
            << desk << QPoint(3000, 500) << bottom << QRect(2400, 708, 320, 220);
        QTest::newRow("bottom: screen at negative coordinates")
            << desk << QPoint(-10, 500) << bottom << QRect(-960, 724, 320, 220);

        // Pointer mode: the capsule 12 below and the window 12 right of centre on the pointer.
        QTest::newRow("pointer: below the pointer")
            << layout({laptop}) << QPoint(500, 400) << pointer << QRect(352, 232, 320, 220);
        QTest::newRow("pointer: at the very bottom goes 12 above the pointer")
            << layout({laptop}) << QPoint(500, 1079) << pointer << QRect(352, 1079 - 12 - 220, 320, 220);
        QTest::newRow("pointer: over the dock goes above, then into the visible area")
            << desk << QPoint(2500, 1010) << pointer << QRect(2352, 984 - 220, 320, 220);
        QTest::newRow("pointer: just above the visible bottom stays below the pointer")
            << layout({laptop}) << QPoint(500, 1080 - 52) << pointer << QRect(352, 1080 - 220, 320, 220);
        QTest::newRow("pointer: near the right edge stops at it")
            << layout({laptop}) << QPoint(1915, 500) << pointer << QRect(1600, 332, 320, 220);
        QTest::newRow("pointer: near the left edge stops at it")
            << layout({laptop}) << QPoint(5, 500) << pointer << QRect(0, 332, 320, 220);
        QTest::newRow("pointer: near the top stays under the top bar")
            << layout({laptop}) << QPoint(500, 30) << pointer << QRect(352, 27, 320, 220);
        QTest::newRow("pointer: left edge of a second screen, not of the desktop")
            << desk << QPoint(1925, 300) << pointer << QRect(1920, 132, 320, 220);
        QTest::newRow("pointer: right edge of a screen at negative coordinates")
            << desk << QPoint(-3, 600) << pointer << QRect(-320, 432, 320, 220);

        // A point outside every screen: the main screen, which need not be the first one listed.
        QTest::newRow("outside every screen, bottom: the main screen")
            << layout({laptop, rightMonitor}, 1) << QPoint(-5000, -5000) << bottom
            << QRect(2400, 708, 320, 220);
        QTest::newRow("outside every screen, pointer: clamped into the main screen")
            << layout({laptop, rightMonitor}, 1) << QPoint(9000, 3000) << pointer
            << QRect(2880, 764, 320, 220);
        QTest::newRow("in the gap below a short screen: the main screen")
            << layout({rightMonitor, laptop}, 1) << QPoint(2500, 1050) << bottom << QRect(800, 804, 320, 220);

        // An area smaller than the window: left edge, and the lower edge on the bottom of the area.
        QTest::newRow("screen smaller than the window")
            << layout({screen(QRect(0, 0, 300, 200))}) << QPoint(150, 100) << pointer
            << QRect(0, -20, 320, 220);
        QTest::newRow("no screen at all: an empty area at the origin")
            << layout({}) << QPoint(100, 100) << pointer << QRect(0, -220, 320, 220);
    }
    void placesWindow() {
        QFETCH(ScreenLayout, screens);
        QFETCH(QPoint, point);
        QFETCH(BubblePositionMode, mode);
        QFETCH(QRect, expected);
        QCOMPARE(bubble_placement::frame(screens, point, mode), expected);
    }
};

PELIO_TEST(BubblePlacementTests)
#include "tst_BubblePlacement.moc"
