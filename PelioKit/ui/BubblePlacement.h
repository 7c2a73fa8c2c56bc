#pragma once

#include "app/AppEnums.h"

#include <QList>
#include <QPoint>
#include <QRect>

namespace pelio {

// One screen as placement sees it, in global coordinates (y grows downwards): its whole frame and the part
// that panels and docks leave free.
struct ScreenArea {
    QRect frame;
    QRect visibleFrame;
};

// The screens of the desktop; `mainIndex` names the main (primary) screen in `screens`.
struct ScreenLayout {
    QList<ScreenArea> screens;
    qsizetype mainIndex = 0;

    // The screens Qt knows now, the primary one as main.
    static ScreenLayout ofDesktop();
};

// Where the status bubble's window goes for a session started with the pointer at `activationPoint`.
namespace bubble_placement {

inline constexpr int width = 320;
inline constexpr int height = 220;
// Bottom mode: the window's lower edge stands this far above the bottom of the visible area.
inline constexpr int bottomMargin = 56;
// Pointer mode: the window opens below and right of the pointer, its capsule (40 high) 12 below it; where
// that would leave the visible area at the bottom, the window's lower edge goes 12 above the pointer.
inline constexpr int pointerOffset = 12;
inline constexpr int capsuleHeight = 40;

// The visible frame used for `point`: that of the first screen whose frame contains it, else the main
// screen's; an empty rectangle at the origin when there is no screen.
QRect visibleFrameFor(const ScreenLayout& layout, QPoint point);

// The window's frame (320 × 220), clamped into the chosen visible frame (its left and bottom edges win
// when the area is smaller than the window).
QRect frame(const ScreenLayout& layout, QPoint activationPoint, BubblePositionMode mode);

} // namespace bubble_placement

} // namespace pelio
