/*
 * Implements the Pasteboard interface for the CLIPBOARD and PRIMARY selections. Writes, and reads
 * of what this process owns, go through Qt's clipboard; reads from other owners go through an
 * X11SelectionReader on the process's own X connection. When XFixes is present, the constructor
 * subscribes to owner notices, and noteOwnerChange bumps a per-board count and records the owner
 * and its timestamp. takeOwnerNotices drains queued notices before a count or timestamp is read.
 * requestContents lists the owner's TARGETS, picks formats with chooseFormats and starts one
 * conversion per format, and collect resolves the returned PendingContents once every answer is
 * in.
 */
#include "X11Pasteboard.h"

#include "X11Connection.h"
#include "X11SelectionFormats.h"
#include "X11SelectionReader.h"
#include "core/Log.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QPointer>
#include <QtGui/qguiapplication_platform.h>

#include <array>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <xcb/xcb.h>

using namespace Qt::StringLiterals;

namespace pelio::platform {

namespace {

// Null before a QGuiApplication exists; the writers then do nothing and localContents returns
// empty contents.
QClipboard* clipboard() { return qGuiApp ? QGuiApplication::clipboard() : nullptr; }
QClipboard::Mode modeOf(PasteboardKind kind) {
    return kind == PasteboardKind::general ? QClipboard::Clipboard : QClipboard::Selection;
}
QString nameOf(PasteboardKind kind) { return kind == PasteboardKind::general ? u"clipboard"_s : u"selection"_s; }

const QString plainText = u"text/plain"_s;
const QString pngFormat = u"image/png"_s;
// Bounds the TARGETS reply: at four bytes per atom, 64 KiB holds up to 16384 format names.
constexpr qsizetype targetsLimit = 64 * 1024;

// For example, 3670016 bytes gives 3670016 / 1048576 = 3.5, shown as "3.5 MB".
QString megabytes(qsizetype bytes) { return QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1) + u" MB"_s; }

// The answers to the conversions of one copy, gathered as they come; the copy is complete when every
// format is in, refused or dropped for its size.
QCoro::Task<void> collect(PasteboardKind kind, QList<X11WantedFormat> wanted,
                          QList<core::OneShot<X11SelectionData>> answers, QStringList lost, PendingContents pending,
                          core::CancellationToken token) {
    // answers[i] pairs with wanted[i] because requestContents builds both from choice.wanted in
    // the same order, and they are awaited in that order.
    PasteboardContents contents;
    try {
        for (qsizetype i = 0; i < answers.size(); ++i) {
            const X11SelectionData data = co_await answers[i].wait(token);
            const X11WantedFormat& format = wanted[i];
            switch (data.outcome) {
            case X11SelectionData::Outcome::received:
                // Text is always kept under "text/plain" as UTF-8, whichever encoding was fetched;
                // only STRING is converted (from Latin-1).
                contents.items.append({format.keptAs, format.keptAs == plainText
                                                          ? textAsUtf8(format.target, data.bytes)
                                                          : data.bytes});
                break;
            case X11SelectionData::Outcome::refused:
                lost.append(format.target + u" (refused)"_s);
                break;
            case X11SelectionData::Outcome::tooLarge:
                // For example, an 80 MB image/png against the 64 MB image limit logs "image/png
                // (80.0 MB, over the 64.0 MB kept)".
                lost.append(format.target + u" ("_s + megabytes(data.offeredSize) + u", over the "_s +
                            megabytes(format.limit) + u" kept)"_s);
                break;
            }
        }
    } catch (const core::CancellationError&) {
        // requestContents does not await this task, so a cancelled copy is reported only through
        // pending, as nullopt.
        pending.resume(std::nullopt);
        co_return;
    }
    if (!lost.isEmpty())
        core::logLine(u"[Pasteboard] not kept of the %1: %2"_s.arg(nameOf(kind), lost.join(u", "_s)));
    // An owner that gave nothing leaves nothing to put back: putting back "nothing" would empty it.
    if (contents.isEmpty())
        pending.resume(std::nullopt);
    else
        pending.resume(std::move(contents));
}

// Predicate for XCheckIfEvent; `type` points at the absolute XFixes selection-notify event number.
Bool isOwnerNotice(Display*, XEvent* event, XPointer type) { return event->type == *reinterpret_cast<int*>(type); }

} // namespace

// With no connection the object stays inert: there is no reader, m_notifyEvent stays -1,
// currentOwner reports 0, and every read returns nothing.
X11Pasteboard::X11Pasteboard(X11Connection* connection, QObject* parent) : QObject(parent), m_connection(connection) {
    if (!m_connection)
        return;
    Display* display = m_connection->display();
    m_reader = std::make_unique<X11SelectionReader>(*m_connection);
    board(PasteboardKind::general).atom = XInternAtom(display, "CLIPBOARD", False);
    board(PasteboardKind::selection).atom = XA_PRIMARY;
    // A negative event base means XFixes is missing; no notices then arrive, so changeCount stays
    // 0 and ownedSince always asks the owner.
    if (m_connection->xfixesEventBase() >= 0) {
        for (const Board& b : m_boards) {
            XFixesSelectSelectionInput(display, m_connection->rootWindow(), b.atom,
                                       XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                           XFixesSelectionClientCloseNotifyMask);
        }
        // XFixes event codes are offsets from the extension's base, so the absolute type is
        // computed once and reused by the listener and by takeOwnerNotices.
        m_notifyEvent = m_connection->xfixesEventBase() + XFixesSelectionNotify;
        m_listener = m_connection->addListener([this](XEvent& event) {
            if (event.type == m_notifyEvent)
                noteOwnerChange(event);
        });
        // Makes the server register the selection inputs before the constructor returns, so later
        // owner changes produce notices.
        m_connection->sync();
    }
}

X11Pasteboard::~X11Pasteboard() {
    if (m_connection && m_listener)
        m_connection->removeListener(m_listener);
}

// Each notice for a board's atom counts as one change, including an owner's window being destroyed
// or its client closing. Owner 0 means nobody owns the selection, and then no time is kept.
void X11Pasteboard::noteOwnerChange(const XEvent& event) {
    const auto& notice = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
    for (Board& b : m_boards) {
        if (notice.selection != b.atom)
            continue;
        ++b.changeCount;
        b.lastOwner = notice.owner;
        b.lastOwnedSince = notice.owner ? std::optional<quint64>(notice.selection_timestamp) : std::nullopt;
    }
}

// Owner notices still in the queue are taken out of turn (the other events stay where they are), so that the
// count is current without dispatching anything else from inside the caller.
void X11Pasteboard::takeOwnerNotices() {
    if (!m_connection || m_notifyEvent < 0)
        return;
    Display* display = m_connection->display();
    // Flushes and waits so that notices the server has already generated are in the local queue
    // before it is scanned.
    XSync(display, False);
    XEvent event;
    int type = m_notifyEvent;
    // XCheckIfEvent removes only matching events and returns False at once when none remain, so
    // this never blocks.
    while (XCheckIfEvent(display, &event, isOwnerNotice, reinterpret_cast<XPointer>(&type)))
        noteOwnerChange(event);
}

qint64 X11Pasteboard::changeCount(PasteboardKind kind) {
    takeOwnerNotices();
    return board(kind).changeCount;
}

unsigned long X11Pasteboard::currentOwner(PasteboardKind kind) {
    return m_connection ? XGetSelectionOwner(m_connection->display(), board(kind).atom) : 0;
}

// Qt's clipboard owns selections through Qt's own xcb connection, not m_connection, so the owner's
// client bits are compared with that connection's resource-ID base. For example, with a mask of
// 0xffe00000, owner 0x04a00012 gives 0x04a00000, which matches a base of 0x04a00000.
bool X11Pasteboard::ownedHere(unsigned long owner) const {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection() || owner == 0)
        return false;
    const unsigned long mask = m_connection->clientMask();
    return (owner & mask) == (xcb_get_setup(x11->connection())->resource_id_base & mask);
}

// Qt takes ownership of the QMimeData passed to setMimeData. The hint is added only for transient
// text.
void X11Pasteboard::setString(PasteboardKind kind, const QString& text, bool transient) {
    auto* board = clipboard();
    if (!board)
        return;
    auto* data = new QMimeData;
    data->setText(text);
    if (transient)
        data->setData(u"x-kde-passwordManagerHint"_s, "secret");
    board->setMimeData(data, modeOf(kind));
}

void X11Pasteboard::setContents(PasteboardKind kind, const PasteboardContents& contents) {
    auto* board = clipboard();
    if (!board)
        return;
    // Empty contents clear the selection rather than offering one with no formats.
    if (contents.isEmpty()) {
        board->clear(modeOf(kind));
        return;
    }
    // The bytes are offered as they were received; nothing is decoded or encoded again.
    auto* data = new QMimeData;
    for (const auto& [format, bytes] : contents.items) {
        if (format == plainText)
            data->setText(QString::fromUtf8(bytes));
        else
            data->setData(format, bytes);
    }
    board->setMimeData(data, modeOf(kind));
}

// Reads the data Qt holds for this process and keeps the same format choice and size limits as a
// remote read. A format whose bytes are null or over its limit is skipped.
PasteboardContents X11Pasteboard::localContents(PasteboardKind kind) {
    PasteboardContents contents;
    auto* board = clipboard();
    const QMimeData* data = board ? board->mimeData(modeOf(kind)) : nullptr;
    if (!data)
        return contents;
    const X11FormatChoice choice = chooseFormats(data->formats());
    bool hasImage = false;
    for (const X11WantedFormat& format : choice.wanted) {
        const QByteArray bytes = data->data(format.target);
        if (!bytes.isNull() && bytes.size() <= format.limit) {
            contents.items.append({format.keptAs, bytes});
            hasImage = hasImage || format.keptAs.startsWith(u"image/"_s);
        }
    }
    // An image handed to the toolkit as such has no bytes of its own yet.
    if (data->hasImage() && !hasImage) {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        if (qvariant_cast<QImage>(data->imageData()).save(&buffer, "PNG"))
            contents.items.append({pngFormat, png});
    }
    return contents;
}

// Local ownership is answered from Qt's data. Otherwise UTF8_STRING, then STRING, is requested,
// and only 8-bit answers are accepted. A refusal moves on to the next encoding; a tooLarge answer
// ends the search.
QCoro::Task<std::optional<QString>> X11Pasteboard::string(PasteboardKind kind, core::CancellationToken token) {
    const unsigned long owner = currentOwner(kind);
    if (owner == 0)
        co_return std::nullopt;
    if (ownedHere(owner)) {
        const QMimeData* data = clipboard()->mimeData(modeOf(kind));
        if (!data || !data->hasText())
            co_return std::nullopt;
        co_return data->text();
    }
    QPointer<X11Pasteboard> self(this);
    // A static list: a braced list's temporary array would not survive the suspensions of this loop.
    static constexpr std::array<const char*, 2> textTargets{"UTF8_STRING", "STRING"};
    for (const char* target : textTargets) {
        auto answer = m_reader->convert(board(kind).atom, m_reader->atom(target), x11formats::textLimit, token);
        const X11SelectionData data = co_await answer.wait(token);
        // The object may have been destroyed while suspended; the QPointer check turns that into a
        // cancellation before m_reader is touched.
        if (!self)
            throw core::CancellationError();
        if (data.outcome == X11SelectionData::Outcome::received && data.format == 8)
            co_return QString::fromUtf8(textAsUtf8(QString::fromLatin1(target), data.bytes));
        if (data.outcome == X11SelectionData::Outcome::tooLarge)
            break;
    }
    co_return std::nullopt;
}

// The outcomes differ on purpose. No connection gives nullopt (contents unknown), no owner gives
// empty contents (known to be empty), and local ownership reads Qt's data at once. Otherwise
// pending is returned unresolved and collect resolves it later.
QCoro::Task<PendingContents> X11Pasteboard::requestContents(PasteboardKind kind, core::CancellationToken token) {
    PendingContents pending;
    const unsigned long owner = currentOwner(kind);
    if (!m_connection) {
        pending.resume(std::nullopt);
        co_return pending;
    }
    if (owner == 0) {
        pending.resume(PasteboardContents{});
        co_return pending;
    }
    if (ownedHere(owner)) {
        pending.resume(localContents(kind));
        co_return pending;
    }

    QPointer<X11Pasteboard> self(this);
    const unsigned long selection = board(kind).atom;
    auto listing = m_reader->convert(selection, m_reader->atom("TARGETS"), targetsLimit, token);
    const X11SelectionData listed = co_await listing.wait(token);
    if (!self)
        throw core::CancellationError();
    // TARGETS must arrive as 32-bit items, one atom each.
    if (listed.outcome != X11SelectionData::Outcome::received || listed.format != 32) {
        core::logLine(u"[Pasteboard] the %1's owner did not list its formats; nothing of it is kept"_s.arg(nameOf(kind)));
        pending.resume(std::nullopt);
        co_return pending;
    }

    // Every name in one round trip to the X server.
    const auto* atoms = reinterpret_cast<const quint32*>(listed.bytes.constData());
    // For example, 12 bytes are 3 atoms. Each is widened from quint32 to Atom, because
    // XGetAtomNames takes an Atom array.
    std::vector<Atom> list(atoms, atoms + listed.bytes.size() / qsizetype(sizeof(quint32)));
    std::vector<char*> names(list.size(), nullptr);
    QStringList targets;
    // If the call fails, targets stays empty, nothing is wanted, and collect then resolves pending
    // with nullopt.
    if (!list.empty() && XGetAtomNames(m_connection->display(), list.data(), int(list.size()), names.data())) {
        for (char* name : names) {
            targets.append(QString::fromLatin1(name));
            XFree(name);
        }
    }
    const X11FormatChoice choice = chooseFormats(targets);
    QList<core::OneShot<X11SelectionData>> answers;
    for (const X11WantedFormat& format : choice.wanted)
        answers.append(m_reader->convert(selection, m_reader->atom(qPrintable(format.target)), format.limit, token));
    // Once the X server has passed the requests on, the owner answers them even if it loses the selection.
    m_reader->sync();
    // choice.leftOut seeds collect's log list; the task is not awaited.
    collect(kind, choice.wanted, answers, choice.leftOut, pending, token);
    co_return pending;
}

// Only the client bits of the owner window are returned, so any two windows of one client give the
// same value.
std::optional<quint64> X11Pasteboard::owner(PasteboardKind kind) {
    const unsigned long window = currentOwner(kind);
    if (window == 0)
        return std::nullopt;
    return quint64(window & m_connection->clientMask());
}

QCoro::Task<std::optional<quint64>> X11Pasteboard::ownedSince(PasteboardKind kind, core::CancellationToken token) {
    takeOwnerNotices();
    const unsigned long window = currentOwner(kind);
    if (window == 0)
        co_return std::nullopt;
    // The XFixes timestamp is used only when the last notice names the window that still owns the
    // selection.
    if (board(kind).lastOwner == window && board(kind).lastOwnedSince)
        co_return board(kind).lastOwnedSince;
    // Taken before this process was watching: the owner tells.
    auto answer = m_reader->convert(board(kind).atom, m_reader->atom("TIMESTAMP"), 64, token);
    const X11SelectionData data = co_await answer.wait(token);
    if (data.outcome != X11SelectionData::Outcome::received || data.format != 32 ||
        data.bytes.size() < qsizetype(sizeof(quint32)))
        co_return std::nullopt;
    // The first 32-bit item of the TIMESTAMP answer is the time the owner took the selection.
    co_return quint64(*reinterpret_cast<const quint32*>(data.bytes.constData()));
}

} // namespace pelio::platform
