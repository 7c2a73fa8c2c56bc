#pragma once

#include <QString>

namespace pelio::core {

// The number of user-perceived characters (extended grapheme clusters): an emoji made of several code
// points, or a letter with combining marks, counts as one.
qsizetype characterCount(const QString& text);
// The first `count` user-perceived characters of `text` (all of it when it has no more), never half of one.
QString leadingCharacters(const QString& text, qsizetype count);
// `text` on one line for a diagnostic: line feeds as spaces, cut to `limit` characters followed by "…"
// when longer.
QString linePreview(const QString& text, qsizetype limit);

} // namespace pelio::core
