#include "X11Pasteboard.h"

#include "X11Connection.h"

#include <QBuffer>
#include <QClipboard>
#include <QImage>
#include <QGuiApplication>
#include <QMimeData>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

using namespace Qt::StringLiterals;

namespace pelio::platform {

namespace {
QClipboard* clipboard() { return qGuiApp ? QGuiApplication::clipboard() : nullptr; }

const QString imageFormat = u"application/x-qt-image"_s;
const QString pngFormat = u"image/png"_s;

// Formats that describe the transfer rather than the contents.
bool isTransferFormat(const QString& format) {
    return format == u"TARGETS"_s || format == u"MULTIPLE"_s || format == u"TIMESTAMP"_s ||
           format == u"SAVE_TARGETS"_s;
}
} // namespace

X11Pasteboard::X11Pasteboard(X11Connection* connection, QObject* parent) : QObject(parent), m_connection(connection) {
    if (m_connection && m_connection->xfixesEventBase() >= 0) {
        Display* display = m_connection->display();
        m_clipboardAtom = XInternAtom(display, "CLIPBOARD", False);
        XFixesSelectSelectionInput(display, m_connection->rootWindow(), m_clipboardAtom,
                                   XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                       XFixesSelectionClientCloseNotifyMask);
        const int notify = m_connection->xfixesEventBase() + XFixesSelectionNotify;
        m_listener = m_connection->addListener([this, notify](XEvent& event) {
            if (event.type == notify &&
                reinterpret_cast<XFixesSelectionNotifyEvent&>(event).selection == m_clipboardAtom)
                ++m_changeCount;
        });
        m_connection->sync();
    } else if (auto* board = clipboard()) {
        connect(board, &QClipboard::dataChanged, this, [this] { ++m_changeCount; });
    }
}

X11Pasteboard::~X11Pasteboard() {
    if (m_connection && m_listener)
        m_connection->removeListener(m_listener);
}

std::optional<QString> X11Pasteboard::string() {
    auto* board = clipboard();
    const QMimeData* data = board ? board->mimeData(QClipboard::Clipboard) : nullptr;
    if (!data || !data->hasText())
        return std::nullopt;
    return data->text();
}

void X11Pasteboard::clear() {
    if (auto* board = clipboard())
        board->clear(QClipboard::Clipboard);
}

void X11Pasteboard::setString(const QString& text, bool transient) {
    auto* board = clipboard();
    if (!board)
        return;
    auto* data = new QMimeData;
    data->setText(text);
    if (transient)
        data->setData(u"x-kde-passwordManagerHint"_s, "secret");
    board->setMimeData(data, QClipboard::Clipboard);
}

PasteboardContents X11Pasteboard::contents() {
    PasteboardContents contents;
    auto* board = clipboard();
    const QMimeData* data = board ? board->mimeData(QClipboard::Clipboard) : nullptr;
    if (!data)
        return contents;
    bool hasPng = false;
    for (const QString& format : data->formats()) {
        // Qt's own image format holds no bytes; the image is kept as PNG below.
        if (isTransferFormat(format) || format == imageFormat)
            continue;
        const QByteArray bytes = data->data(format);
        if (!bytes.isNull()) {
            contents.items.append({format, bytes});
            hasPng = hasPng || format == pngFormat;
        }
    }
    if (data->hasImage() && !hasPng) {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        if (qvariant_cast<QImage>(data->imageData()).save(&buffer, "PNG"))
            contents.items.append({pngFormat, png});
    }
    return contents;
}

void X11Pasteboard::setContents(const PasteboardContents& contents) {
    auto* board = clipboard();
    if (!board)
        return;
    if (contents.isEmpty()) {
        board->clear(QClipboard::Clipboard);
        return;
    }
    auto* data = new QMimeData;
    for (const auto& [format, bytes] : contents.items) {
        if (format == pngFormat)
            data->setImageData(QImage::fromData(bytes, "PNG"));
        data->setData(format, bytes);
    }
    board->setMimeData(data, QClipboard::Clipboard);
}

std::optional<QString> X11Pasteboard::selectionString() {
    auto* board = clipboard();
    if (!board || !board->supportsSelection())
        return std::nullopt;
    const QMimeData* data = board->mimeData(QClipboard::Selection);
    if (!data || !data->hasText())
        return std::nullopt;
    return data->text();
}

std::optional<quint64> X11Pasteboard::selectionOwner() {
    if (!m_connection)
        return std::nullopt;
    const Window owner = XGetSelectionOwner(m_connection->display(), XA_PRIMARY);
    if (owner == 0)
        return std::nullopt;
    return quint64(owner & m_connection->clientMask());
}

} // namespace pelio::platform
