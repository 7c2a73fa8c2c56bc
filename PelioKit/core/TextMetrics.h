#pragma once

#include <QString>

namespace pelio::core {

// The number of user-perceived characters (extended grapheme clusters): an emoji made of several code
// points, or a letter with combining marks, counts as one.
qsizetype characterCount(const QString& text);

} // namespace pelio::core
