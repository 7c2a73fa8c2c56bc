#pragma once

#include "core/Cancellation.h"
#include "core/OneShot.h"

#include <QByteArray>
#include <QObject>

#include <map>
#include <memory>

union _XEvent;

namespace pelio::platform {

class X11Connection;

// One target of a selection as its owner converted it.
struct X11SelectionData {
    enum class Outcome { received, refused, tooLarge };
    Outcome outcome = Outcome::refused;
    // Format 8: the bytes; format 32: one quint32 per item (atoms, integers).
    QByteArray bytes;
    unsigned long type = 0;
    int format = 8;
    // tooLarge: at least this many bytes were on offer.
    qsizetype offeredSize = 0;
};

// Asks selection owners for their data without ever waiting for them: each conversion has a requestor
// window of its own on this process's X connection; the owner's answer (SelectionNotify, then the chunks of
// an incremental transfer) arrives as events and completes the conversion's waiter. No more than the limit
// of a conversion is ever buffered: a larger answer is dropped unread.
class X11SelectionReader final : public QObject {
    Q_OBJECT
public:
    explicit X11SelectionReader(X11Connection& connection, QObject* parent = nullptr);
    ~X11SelectionReader() override;

    // Asks the owner of `selection` to convert it to `target`. The request is sent with the next flush;
    // sync() makes sure the X server has passed it on. Cancelling `token` abandons the conversion (its
    // waiter then throws CancellationError).
    core::OneShot<X11SelectionData> convert(unsigned long selection, unsigned long target, qsizetype limit,
                                            core::CancellationToken token);
    // Waits for the X server (never for an owner) until every conversion asked so far has reached its owner.
    void sync();

    unsigned long atom(const char* name) const;

private:
    struct Conversion;
    void handle(::_XEvent& event);
    void receive(Conversion& conversion);
    void readChunk(Conversion& conversion);
    void finish(unsigned long window, X11SelectionData data);
    void abandon(unsigned long window);

    X11Connection& m_connection;
    int m_listener = 0;
    unsigned long m_property = 0;
    unsigned long m_incr = 0;
    std::map<unsigned long, std::shared_ptr<Conversion>> m_conversions;
};

} // namespace pelio::platform
