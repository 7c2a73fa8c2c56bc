/*
 * Counts and cuts text by grapheme clusters, so no cut splits a user-perceived character.
 */
#include "TextMetrics.h"

#include <QTextBoundaryFinder>

namespace pelio::core {

qsizetype characterCount(const QString& text) {
    if (text.isEmpty())
        return 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    // Each boundary after the start ends one cluster: "e" plus a combining accent gives one
    // boundary, so the count is 1.
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

QString leadingCharacters(const QString& text, qsizetype count) {
    if (count <= 0 || text.isEmpty())
        return {};
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    for (qsizetype taken = 0; taken < count; ++taken) {
        const qsizetype next = finder.toNextBoundary();
        // When the text has fewer characters than count, end stays at the last boundary and the
        // whole text is returned.
        if (next == -1)
            break;
        end = next;
    }
    return text.left(end);
}

QString linePreview(const QString& text, qsizetype limit) {
    QString flat = text;
    flat.replace(u'\n', u' ');
    // For example, "ab\ncd" with limit 3 flattens to "ab cd", which has 5 characters, so the
    // result is "ab …".
    if (characterCount(flat) > limit)
        return leadingCharacters(flat, limit) + QStringLiteral("…");
    return flat;
}

} // namespace pelio::core
