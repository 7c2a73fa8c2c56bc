#pragma once

#include "core/Cancellation.h"
#include "core/OneShot.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

namespace pelio::platform {

// The formats of a pasteboard that carry its contents (MIME type → bytes), to be put back later. Text is
// kept once, as UTF-8 "text/plain"; other encodings of the same contents are left out.
struct PasteboardContents {
    QList<std::pair<QString, QByteArray>> items;
    bool isEmpty() const { return items.isEmpty(); }
    bool operator==(const PasteboardContents&) const = default;
};

// A copy of a pasteboard's contents on its way from the program that owns it. Absent when nothing could be
// copied (the owner refused every format, or went away); a pasteboard without an owner yields empty contents.
using PendingContents = core::OneShot<std::optional<PasteboardContents>>;

// Which of the desktop's pasteboards: the clipboard (what was copied), or the selection that the desktop
// keeps apart from it (X11 PRIMARY: the text last selected, which some terminals paste with Shift + Insert).
enum class PasteboardKind { general, selection };

// The desktop's pasteboards. Their contents live in the program that put them there, which may be slow or
// hang: everything that asks it is a task, for the caller to bound in time.
class Pasteboard {
public:
    virtual ~Pasteboard() = default;

    // Grows each time the owner or the contents of `kind` change (also through this process); up to date
    // with the desktop when it returns.
    virtual qint64 changeCount(PasteboardKind kind = PasteboardKind::general) = 0;
    // `transient`: marks the text as not to be kept in clipboard managers' histories.
    virtual void setString(PasteboardKind kind, const QString& text, bool transient) = 0;
    // Empty contents clear the pasteboard.
    virtual void setContents(PasteboardKind kind, const PasteboardContents& contents) = 0;

    // The text of `kind` (absent when it holds none, or the owner refused).
    virtual QCoro::Task<std::optional<QString>> string(PasteboardKind kind, core::CancellationToken token) = 0;
    // Asks the owner of `kind` for its contents. The task ends once the owner has been asked for every
    // format kept: from then on another program may take the pasteboard over without the copy being lost.
    // The contents arrive later through the waiter; cancelling `token` ends the transfer (the waiter then
    // yields nothing).
    virtual QCoro::Task<PendingContents> requestContents(PasteboardKind kind, core::CancellationToken token) = 0;

    // The display client that owns `kind` (absent when none).
    virtual std::optional<quint64> owner(PasteboardKind kind) = 0;
    // When the current owner of `kind` took it, on the clock of KeyEvent::time (absent when unknown).
    virtual QCoro::Task<std::optional<quint64>> ownedSince(PasteboardKind kind, core::CancellationToken token) = 0;
};

} // namespace pelio::platform
