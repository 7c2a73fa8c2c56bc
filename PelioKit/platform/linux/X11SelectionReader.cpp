/*
 * Carries out selection conversions without blocking. convert creates an unmapped 1×1 requestor
 * window per conversion, registers it in m_conversions under that window, and sends
 * XConvertSelection. handle receives every event of the connection: SelectionNotify goes to
 * receive, which reads the answer whole or starts an INCR transfer, and PropertyNotify goes to
 * readChunk, which appends chunks until an empty one arrives. finish and abandon remove the entry,
 * destroy the window, and complete the OneShot, so later events for that window find nothing and
 * are ignored.
 */
#include "X11SelectionReader.h"

#include "X11Connection.h"

#include <QMetaObject>
#include <QPointer>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace pelio::platform {

// data accumulates the chunks of an incremental transfer; cancellation is held so it can be
// dropped when the conversion ends.
struct X11SelectionReader::Conversion {
    Window window = 0;
    qsizetype limit = 0;
    bool incremental = false;
    X11SelectionData data;
    core::OneShot<X11SelectionData> done;
    core::CancellationRegistration cancellation;
};

namespace {

// What one property holds, read whole and deleted; nothing but the size when it is over `limit`.
struct Property {
    bool present = false;
    bool overLimit = false;
    unsigned long type = 0;
    int format = 8;
    qsizetype size = 0;
    QByteArray bytes;
};

// The second read asks for (after + 3) / 4 32-bit units; for example, after = 10 asks for 3 units,
// which covers all 10 bytes. It deletes the property, which an INCR owner takes as the signal to
// send its next chunk.
Property takeProperty(Display* display, Window window, Atom property, qsizetype limit) {
    Property result;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // A zero-length read tells the type and the size without transferring anything.
    if (XGetWindowProperty(display, window, property, 0, 0, False, AnyPropertyType, &type, &format, &items, &after,
                           &data) != Success) {
        return result;
    }
    if (data)
        XFree(data);
    if (type == None)
        return result;
    result.present = true;
    result.type = type;
    result.format = format;
    result.size = qsizetype(after);
    // An oversized value is deleted unread so it does not stay on the window; only its size is
    // reported.
    if (result.size > limit) {
        result.overLimit = true;
        XDeleteProperty(display, window, property);
        return result;
    }
    data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, long((after + 3) / 4), True, AnyPropertyType, &type, &format,
                           &items, &after, &data) != Success) {
        result.present = false;
        return result;
    }
    if (format == 8) {
        result.bytes = QByteArray(reinterpret_cast<const char*>(data), qsizetype(items));
    } else if (format == 16) {
        // Xlib stores 16-bit items as shorts, so the byte count is items × sizeof(short).
        result.bytes = QByteArray(reinterpret_cast<const char*>(data), qsizetype(items * sizeof(short)));
    } else if (format == 32) {
        // Xlib hands out 32-bit items as longs.
        const auto* longs = reinterpret_cast<const unsigned long*>(data);
        // Narrowed to four bytes per item, so 3 atoms become 12 bytes, matching what
        // X11SelectionData documents for format 32.
        result.bytes.resize(qsizetype(items * sizeof(quint32)));
        auto* out = reinterpret_cast<quint32*>(result.bytes.data());
        for (unsigned long i = 0; i < items; ++i)
            out[i] = quint32(longs[i]);
    }
    if (data)
        XFree(data);
    return result;
}

} // namespace

X11SelectionReader::X11SelectionReader(X11Connection& connection, QObject* parent)
    : QObject(parent), m_connection(connection) {
    // Every conversion writes this one property name, but each on its own requestor window, so the
    // transfers do not collide.
    m_property = atom("PELIO_SELECTION");
    m_incr = atom("INCR");
    m_listener = m_connection.addListener([this](XEvent& event) { handle(event); });
}

X11SelectionReader::~X11SelectionReader() {
    m_connection.removeListener(m_listener);
    // The map is moved out first, so any lookup by finish or abandon during the loop finds
    // nothing. Each cancellation is dropped before failing, so a token cannot queue another
    // abandon.
    auto conversions = std::move(m_conversions);
    for (auto& [window, conversion] : conversions) {
        conversion->cancellation.reset();
        XDestroyWindow(m_connection.display(), window);
        conversion->done.fail(core::CancellationError());
    }
    XFlush(m_connection.display());
}

unsigned long X11SelectionReader::atom(const char* name) const {
    return XInternAtom(m_connection.display(), name, False);
}

core::OneShot<X11SelectionData> X11SelectionReader::convert(unsigned long selection, unsigned long target,
                                                            qsizetype limit, core::CancellationToken token) {
    Display* display = m_connection.display();
    auto conversion = std::make_shared<Conversion>();
    conversion->limit = limit;
    // Created unmapped at -10, -10; it exists only to receive the owner's property.
    conversion->window = XCreateSimpleWindow(display, m_connection.rootWindow(), -10, -10, 1, 1, 0, 0, 0);
    // Incremental transfers are driven by the property's changes on the requestor window.
    XSelectInput(display, conversion->window, PropertyChangeMask);
    // Registered before the request is sent so that the answer finds its entry.
    m_conversions[conversion->window] = conversion;
    const Window window = conversion->window;
    // The owner may take a while; the request is sent now and answered whenever it comes.
    XConvertSelection(display, selection, target, m_property, window, CurrentTime);
    XFlush(display);
    // The callback only queues abandon onto this object's thread; the QPointer guards against the
    // reader being destroyed in between. A conversion that has already finished is no longer in
    // the map, so abandon then does nothing.
    conversion->cancellation = token.onCancel([self = QPointer<X11SelectionReader>(this), window] {
        QMetaObject::invokeMethod(
            self.data(), [self, window] { if (self) self->abandon(window); }, Qt::QueuedConnection);
    });
    return conversion->done;
}

void X11SelectionReader::sync() { m_connection.sync(); }

void X11SelectionReader::handle(XEvent& event) {
    if (event.type == SelectionNotify) {
        const auto found = m_conversions.find(event.xselection.requestor);
        // Events for unknown windows are ignored, as are further SelectionNotify events once a
        // transfer is incremental.
        if (found == m_conversions.end() || found->second->incremental)
            return;
        std::shared_ptr<Conversion> conversion = found->second;
        // A None property is the owner's refusal; the default outcome of X11SelectionData is
        // refused.
        if (event.xselection.property == None) {
            finish(conversion->window, {});
            return;
        }
        receive(*conversion);
    } else if (event.type == PropertyNotify) {
        const auto found = m_conversions.find(event.xproperty.window);
        // Only new values of this reader's property during an incremental transfer count; the
        // deletions caused by its own reads are skipped.
        if (found == m_conversions.end() || !found->second->incremental || event.xproperty.atom != m_property ||
            event.xproperty.state != PropertyNewValue)
            return;
        std::shared_ptr<Conversion> conversion = found->second;
        readChunk(*conversion);
    }
}

void X11SelectionReader::receive(Conversion& conversion) {
    Display* display = m_connection.display();
    const Property property = takeProperty(display, conversion.window, m_property, conversion.limit);
    X11SelectionData data;
    if (!property.present) {
        finish(conversion.window, data);
        return;
    }
    if (property.type == m_incr) {
        // The value is a lower bound of the size to come; deleting the property starts the transfer.
        Property header = property;
        // For example, with a 16 MiB limit, an announced 20,000,000 bytes ends the conversion as
        // tooLarge before any chunk is read.
        if (!header.overLimit && header.bytes.size() >= qsizetype(sizeof(quint32))) {
            const quint32 announced = *reinterpret_cast<const quint32*>(header.bytes.constData());
            if (qsizetype(announced) > conversion.limit) {
                data.outcome = X11SelectionData::Outcome::tooLarge;
                data.offeredSize = qsizetype(announced);
                finish(conversion.window, data);
                return;
            }
        }
        // Set before the deletion, so the owner's first chunk is routed to readChunk.
        conversion.incremental = true;
        XDeleteProperty(display, conversion.window, m_property);
        XFlush(display);
        return;
    }
    if (property.overLimit) {
        data.outcome = X11SelectionData::Outcome::tooLarge;
        data.offeredSize = property.size;
    } else {
        data.outcome = X11SelectionData::Outcome::received;
        data.bytes = property.bytes;
        data.type = property.type;
        data.format = property.format;
    }
    finish(conversion.window, data);
}

void X11SelectionReader::readChunk(Conversion& conversion) {
    Display* display = m_connection.display();
    // The room shrinks with each chunk: with a 1 MiB limit and 921600 bytes held, 126976 bytes
    // remain. A larger chunk ends the conversion as tooLarge, reporting the bytes held plus the
    // chunk's size.
    const qsizetype room = conversion.limit - conversion.data.bytes.size();
    const Property chunk = takeProperty(display, conversion.window, m_property, room);
    XFlush(display);
    // An absent property, such as a failed read, is ignored, and the next notification is awaited.
    if (!chunk.present)
        return;
    if (chunk.overLimit) {
        X11SelectionData data;
        data.outcome = X11SelectionData::Outcome::tooLarge;
        data.offeredSize = conversion.data.bytes.size() + chunk.size;
        finish(conversion.window, data);
        return;
    }
    if (chunk.bytes.isEmpty()) {
        // A chunk of length zero ends the transfer.
        X11SelectionData data = std::move(conversion.data);
        data.outcome = X11SelectionData::Outcome::received;
        finish(conversion.window, std::move(data));
        return;
    }
    conversion.data.bytes.append(chunk.bytes);
    // The type and format of the last chunk are kept.
    conversion.data.type = chunk.type;
    conversion.data.format = chunk.format;
}

void X11SelectionReader::finish(unsigned long window, X11SelectionData data) {
    const auto found = m_conversions.find(window);
    if (found == m_conversions.end())
        return;
    // The local shared_ptr keeps the Conversion and its OneShot alive after the entry is erased.
    std::shared_ptr<Conversion> conversion = found->second;
    m_conversions.erase(found);
    // Dropping the registration stops a later cancel from queuing an abandon for this window.
    conversion->cancellation.reset();
    // An owner still writing to a destroyed window gets an error, which ends its side of the transfer.
    XDestroyWindow(m_connection.display(), window);
    XFlush(m_connection.display());
    conversion->done.resume(std::move(data));
}

void X11SelectionReader::abandon(unsigned long window) {
    const auto found = m_conversions.find(window);
    if (found == m_conversions.end())
        return;
    // Mirrors finish, but fails the waiter with CancellationError instead of resuming it with
    // data.
    std::shared_ptr<Conversion> conversion = found->second;
    m_conversions.erase(found);
    XDestroyWindow(m_connection.display(), window);
    XFlush(m_connection.display());
    conversion->done.fail(core::CancellationError());
}

} // namespace pelio::platform
