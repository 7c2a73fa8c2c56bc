/*
 * From the list of targets a selection owner offers, chooses which to fetch, under what name to
 * keep each, and with what size limit. The wanted list is built in a fixed order: one text
 * encoding, then rich text, URI lists, at most one image, and finally up to otherCount remaining
 * formats. Any remaining formats beyond that count go to leftOut for the log.
 */
#include "X11SelectionFormats.h"

#include <QRegularExpression>

using namespace Qt::StringLiterals;

namespace pelio::platform {

namespace {

const QString plainText = u"text/plain"_s;

// Text encodings in the order of preference.
const QStringList textTargets{u"text/plain;charset=utf-8"_s, u"UTF8_STRING"_s, u"text/plain"_s, u"STRING"_s};
const QStringList richTargets{u"text/html"_s, u"text/rtf"_s, u"application/rtf"_s, u"text/richtext"_s};
const QStringList uriTargets{u"text/uri-list"_s, u"x-special/gnome-copied-files"_s, u"text/x-moz-url"_s};
// Lossless images in the order of preference; a lossy one is kept only when nothing else is offered.
const QStringList losslessImages{u"image/png"_s, u"image/bmp"_s, u"image/tiff"_s, u"image/x-bmp"_s,
                                 u"image/x-portable-pixmap"_s, u"image/ppm"_s};

// Names in the style of the conventions' own targets: requests, descriptions and server resources.
bool isConventionTarget(const QString& target) {
    // Matches names such as TARGETS, UTF8_STRING or STRING; any lowercase letter, '/' or '-' fails
    // the match.
    static const QRegularExpression capitals(u"^[A-Z0-9_]+$"_s);
    return capitals.match(target).hasMatch();
}

} // namespace

X11FormatChoice chooseFormats(const QStringList& targets) {
    X11FormatChoice choice;
    // Only the first match in preference order is taken; whichever encoding it is, it is kept as
    // "text/plain".
    for (const QString& text : textTargets) {
        if (targets.contains(text)) {
            choice.wanted.append({text, plainText, x11formats::textLimit});
            break;
        }
    }
    for (const QString& rich : richTargets) {
        if (targets.contains(rich))
            choice.wanted.append({rich, rich, x11formats::textLimit});
    }
    for (const QString& uri : uriTargets) {
        if (targets.contains(uri))
            choice.wanted.append({uri, uri, x11formats::textLimit});
    }
    QString image;
    for (const QString& lossless : losslessImages) {
        if (targets.contains(lossless)) {
            image = lossless;
            break;
        }
    }
    // With no lossless image offered, the first "image/" target in the owner's own order is taken.
    if (image.isEmpty()) {
        for (const QString& target : targets) {
            if (target.startsWith(u"image/"_s)) {
                image = target;
                break;
            }
        }
    }
    if (!image.isEmpty())
        choice.wanted.append({image, image, x11formats::imageLimit});

    qsizetype others = 0;
    for (const QString& target : targets) {
        // Skips convention names (STRING and UTF8_STRING included, already handled), every image,
        // anything starting with "text/plain" (charset variants included), Qt's internal image
        // target, and the rich and URI targets already chosen.
        if (isConventionTarget(target) || target.startsWith(u"image/"_s) ||
            target.startsWith(plainText) || target == u"application/x-qt-image"_s ||
            richTargets.contains(target) || uriTargets.contains(target))
            continue;
        // For example, with 10 such formats, the first 8 are wanted and the last 2 are left out.
        if (others++ < x11formats::otherCount)
            choice.wanted.append({target, target, x11formats::otherLimit});
        else
            choice.leftOut.append(target);
    }
    return choice;
}

// Only STRING is decoded as Latin-1; for example, byte 0xE9 becomes 0xC3 0xA9. Every other
// target's bytes are returned unchanged.
QByteArray textAsUtf8(const QString& target, const QByteArray& bytes) {
    if (target == u"STRING"_s)
        return QString::fromLatin1(bytes).toUtf8();
    return bytes;
}

} // namespace pelio::platform
