#pragma once

#include <QString>

namespace pelio::core {

// The number of user-perceived characters (extended grapheme clusters): an emoji made of several code
// points, or a letter with combining marks, counts as one.
qsizetype characterCount(const QString& text);
// The first `count` user-perceived characters of `text` (all of it when it has no more), never half of one.
QString leadingCharacters(const QString& text, qsizetype count);

} // namespace pelio::core
