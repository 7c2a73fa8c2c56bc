#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

namespace pelio::platform {

// Everything the pasteboard held, in all its formats (MIME type → bytes), to be put back as it was.
struct PasteboardContents {
    QList<std::pair<QString, QByteArray>> items;
    bool isEmpty() const { return items.isEmpty(); }
    bool operator==(const PasteboardContents&) const = default;
};

// The general pasteboard (the clipboard), with a count that grows each time its owner or contents change,
// and the selection that the desktop keeps apart from it (X11 PRIMARY: the text last selected).
class Pasteboard {
public:
    virtual ~Pasteboard() = default;

    virtual std::optional<QString> string() = 0;
    virtual qint64 changeCount() = 0;
    virtual void clear() = 0;
    // `transient`: marks the text as not to be kept in clipboard managers' histories.
    virtual void setString(const QString& text, bool transient) = 0;
    virtual PasteboardContents contents() = 0;
    // Empty contents clear the pasteboard.
    virtual void setContents(const PasteboardContents& contents) = 0;

    // The text of the current selection and the display client that owns it (absent when none).
    virtual std::optional<QString> selectionString() = 0;
    virtual std::optional<quint64> selectionOwner() = 0;
};

} // namespace pelio::platform
