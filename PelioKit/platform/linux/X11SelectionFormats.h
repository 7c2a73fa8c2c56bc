#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace pelio::platform {

// Which of the targets a selection owner offers are copied to put its contents back later: the ones that
// carry the contents, once each, rather than every encoding the owner can produce (a program holding an
// image offers it in a dozen formats and encodes each one asked for).
//   - text: one encoding, kept as UTF-8 "text/plain";
//   - rich text and HTML, URI lists (copied files);
//   - one image, lossless when one is offered;
//   - any other format of the program's own (a MIME type, or a marker such as the one that keeps a secret
//     out of clipboard histories), up to a small size.
// Never asked for: the targets that describe the transfer or act on the owner (TARGETS, MULTIPLE,
// TIMESTAMP, DELETE, INSERT_SELECTION, INSERT_PROPERTY and every other all-capitals name of the
// conventions, except the text encodings), and server resources (PIXMAP, BITMAP, DRAWABLE…).
struct X11WantedFormat {
    QString target;
    QString keptAs;
    qsizetype limit = 0;
};

struct X11FormatChoice {
    QList<X11WantedFormat> wanted;
    // Formats of the contents that are left out beyond the number asked for (worth a line in the log).
    QStringList leftOut;
};

namespace x11formats {
inline constexpr qsizetype textLimit = 16 * 1024 * 1024;
inline constexpr qsizetype imageLimit = 64 * 1024 * 1024;
inline constexpr qsizetype otherLimit = 1024 * 1024;
inline constexpr qsizetype otherCount = 8;
} // namespace x11formats

X11FormatChoice chooseFormats(const QStringList& targets);

// The UTF-8 text of one text target (STRING is Latin-1).
QByteArray textAsUtf8(const QString& target, const QByteArray& bytes);

} // namespace pelio::platform
