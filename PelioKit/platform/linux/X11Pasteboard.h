#pragma once

#include "platform/Pasteboard.h"

#include <QObject>

#include <array>
#include <memory>

union _XEvent;

namespace pelio::platform {

class X11Connection;
class X11SelectionReader;

// The desktop's CLIPBOARD and PRIMARY selections. Contents are read from other programs with the selection
// protocol on this process's own X connection, never through the toolkit's clipboard (which waits for the
// owner, seconds at a time); what this process owns itself is read locally. Ownership is taken through Qt,
// which serves the contents to whoever asks. The change counts follow the X server's selection-owner
// notices (XFixes), which also tell when each owner took its selection.
// Transient text carries the "x-kde-passwordManagerHint: secret" marker that clipboard managers honour by
// keeping it out of their history.
class X11Pasteboard final : public QObject, public Pasteboard {
    Q_OBJECT
public:
    explicit X11Pasteboard(X11Connection* connection, QObject* parent = nullptr);
    ~X11Pasteboard() override;

    qint64 changeCount(PasteboardKind kind = PasteboardKind::general) override;
    void setString(PasteboardKind kind, const QString& text, bool transient) override;
    void setContents(PasteboardKind kind, const PasteboardContents& contents) override;
    QCoro::Task<std::optional<QString>> string(PasteboardKind kind, core::CancellationToken token) override;
    QCoro::Task<PendingContents> requestContents(PasteboardKind kind, core::CancellationToken token) override;
    std::optional<quint64> owner(PasteboardKind kind) override;
    QCoro::Task<std::optional<quint64>> ownedSince(PasteboardKind kind, core::CancellationToken token) override;

private:
    struct Board {
        unsigned long atom = 0;
        qint64 changeCount = 0;
        // The owner named by the last owner notice, and when it took the selection.
        unsigned long lastOwner = 0;
        std::optional<quint64> lastOwnedSince;
    };
    Board& board(PasteboardKind kind) { return m_boards[kind == PasteboardKind::general ? 0 : 1]; }
    void noteOwnerChange(const ::_XEvent& event);
    void takeOwnerNotices();
    unsigned long currentOwner(PasteboardKind kind);
    bool ownedHere(unsigned long owner) const;
    PasteboardContents localContents(PasteboardKind kind);

    X11Connection* m_connection;
    std::unique_ptr<X11SelectionReader> m_reader;
    int m_listener = 0;
    int m_notifyEvent = -1;
    std::array<Board, 2> m_boards;
};

} // namespace pelio::platform
