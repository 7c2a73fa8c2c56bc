#pragma once

#include "platform/Pasteboard.h"

#include <QObject>

namespace pelio::platform {

class X11Connection;

// The desktop clipboard through Qt, with its change count taken from the X server's selection-owner
// notices (XFixes) for CLIPBOARD, and the PRIMARY selection with its owning client.
// Transient text carries the "x-kde-passwordManagerHint: secret" marker that clipboard managers honour by
// keeping it out of their history.
class X11Pasteboard final : public QObject, public Pasteboard {
    Q_OBJECT
public:
    explicit X11Pasteboard(X11Connection* connection, QObject* parent = nullptr);
    ~X11Pasteboard() override;

    std::optional<QString> string() override;
    qint64 changeCount() override { return m_changeCount; }
    void clear() override;
    void setString(const QString& text, bool transient) override;
    PasteboardContents contents() override;
    void setContents(const PasteboardContents& contents) override;
    std::optional<QString> selectionString() override;
    std::optional<quint64> selectionOwner() override;

private:
    X11Connection* m_connection;
    int m_listener = 0;
    unsigned long m_clipboardAtom = 0;
    qint64 m_changeCount = 0;
};

} // namespace pelio::platform
