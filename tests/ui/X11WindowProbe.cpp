/*
 * Keeps one private Xlib connection, opened on construction and closed on destruction, and hands
 * it to Xlib in every method without a check, so isOpen is the only guard. Three methods read what
 * the server holds for a window id; clickAt injects a pointer click through the XTest extension.
 */
#include "X11WindowProbe.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

// A null name makes Xlib use the DISPLAY variable; if the connection fails, m_display is null.
X11WindowProbe::X11WindowProbe() : m_display(XOpenDisplay(nullptr)) {}

X11WindowProbe::~X11WindowProbe() {
    if (m_display)
        XCloseDisplay(m_display);
}

QStringList X11WindowProbe::atomList(unsigned long window, const char* property) const {
    QStringList names;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    const Atom name = XInternAtom(m_display, property, False);
    // Asks for at most 64 longs, so only the first 64 atoms come back; a failed read or no data
    // gives an empty list.
    if (XGetWindowProperty(m_display, window, name, 0, 64, False, XA_ATOM, &type, &format, &count, &remaining,
                           &data) != Success ||
        !data)
        return names;
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < count; ++i) {
        char* atomName = XGetAtomName(m_display, atoms[i]);
        names.append(QString::fromLatin1(atomName));
        XFree(atomName);
    }
    XFree(data);
    return names;
}

std::optional<bool> X11WindowProbe::acceptsInputHint(unsigned long window) const {
    XWMHints* hints = XGetWMHints(m_display, window);
    if (!hints)
        return std::nullopt;
    std::optional<bool> input;
    if (hints->flags & InputHint)
        input = hints->input != False;
    XFree(hints);
    return input;
}

int X11WindowProbe::inputShapeRectangles(unsigned long window) const {
    // A window whose input shape was never set answers with its whole bounding rectangle.
    int count = -1;
    int ordering = 0;
    XRectangle* rectangles = XShapeGetRectangles(m_display, window, ShapeInput, &count, &ordering);
    if (rectangles)
        XFree(rectangles);
    return count;
}

void X11WindowProbe::clickAt(QPoint point) const {
    // Screen -1 means the pointer's current screen. Button 1 is pressed, then released, and XSync
    // waits until the server has handled both.
    XTestFakeMotionEvent(m_display, -1, point.x(), point.y(), CurrentTime);
    XTestFakeButtonEvent(m_display, 1, True, CurrentTime);
    XTestFakeButtonEvent(m_display, 1, False, CurrentTime);
    XSync(m_display, False);
}
