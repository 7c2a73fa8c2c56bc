#pragma once

#include <QPoint>
#include <QStringList>

#include <optional>

struct _XDisplay;

// Reads what the X server knows about one window, and clicks like a user, over a connection of its own.
// Only inside the test desktop (an X display).
class X11WindowProbe {
public:
    X11WindowProbe();
    ~X11WindowProbe();
    X11WindowProbe(const X11WindowProbe&) = delete;
    X11WindowProbe& operator=(const X11WindowProbe&) = delete;

    bool isOpen() const { return m_display != nullptr; }

    // The atom names of an atom-list property ("_NET_WM_WINDOW_TYPE", "_NET_WM_STATE"), in order.
    QStringList atomList(unsigned long window, const char* property) const;
    // The window's WM_HINTS input field; nothing when the hints say nothing about input.
    std::optional<bool> acceptsInputHint(unsigned long window) const;
    // The number of rectangles in the window's input shape (0: every click goes through).
    int inputShapeRectangles(unsigned long window) const;
    // Moves the pointer to `point` (screen pixels) and clicks the first button there.
    void clickAt(QPoint point) const;

private:
    _XDisplay* m_display = nullptr;
};
