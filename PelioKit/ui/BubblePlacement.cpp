/*
 * Snapshots the desktop's screens and places the bubble window on them. ofDesktop copies each
 * screen's full and free area from Qt. visibleFrameFor picks the free area for a point. frame then
 * positions the fixed-size window inside that area for the chosen mode and clamps it.
 */
#include "BubblePlacement.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>

namespace pelio {

ScreenLayout ScreenLayout::ofDesktop() {
    ScreenLayout layout;
    const QList<QScreen*> screens = QGuiApplication::screens();
    const QScreen* primary = QGuiApplication::primaryScreen();
    for (qsizetype i = 0; i < screens.size(); ++i) {
        layout.screens.append({screens[i]->geometry(), screens[i]->availableGeometry()});
        if (screens[i] == primary)
            layout.mainIndex = i;
    }
    return layout;
}

namespace bubble_placement {

QRect visibleFrameFor(const ScreenLayout& layout, QPoint point) {
    for (const ScreenArea& screen : layout.screens) {
        if (screen.frame.contains(point))
            return screen.visibleFrame;
    }
    // With no screens, mainIndex keeps its default 0, which fails the size check, so the empty
    // rectangle is returned.
    if (layout.mainIndex >= 0 && layout.mainIndex < layout.screens.size())
        return layout.screens[layout.mainIndex].visibleFrame;
    return QRect(0, 0, 0, 0);
}

QRect frame(const ScreenLayout& layout, QPoint activationPoint, BubblePositionMode mode) {
    const QRect visible = visibleFrameFor(layout, activationPoint);
    // Edges as coordinates of the lines around the area (QRect::right() and bottom() are the last pixels).
    const int left = visible.x();
    const int right = visible.x() + visible.width();
    const int top = visible.y();
    const int bottom = visible.y() + visible.height();

    int x = 0;
    int lowerEdge = 0;
    if (mode == BubblePositionMode::bottom) {
        x = left + visible.width() / 2 - width / 2;
        lowerEdge = bottom - bottomMargin;
    } else {
        // Pointer mode example: with the pointer at (500, 300), x = 500 + 12 − 160 = 352 and the
        // lower edge is 300 + 40 + 12 = 352, so the window's top is 352 − 220 = 132.
        x = activationPoint.x() + pointerOffset - width / 2;
        lowerEdge = activationPoint.y() + capsuleHeight + pointerOffset;
        if (lowerEdge > bottom)
            lowerEdge = activationPoint.y() - pointerOffset;
    }

    // If the area is narrower than 320, right − width falls below left, the upper bound becomes
    // left, and x lands on the left edge. Example: an area of 0..1920 with x = −100 gives 0.
    x = std::min(std::max(x, left), std::max(left, right - width));
    // Upwards from the bottom: the lower edge stays inside the area first, then the upper edge.
    lowerEdge = std::max(std::min(lowerEdge, bottom), std::min(bottom, top + height));
    return QRect(x, lowerEdge - height, width, height);
}

} // namespace bubble_placement

} // namespace pelio
