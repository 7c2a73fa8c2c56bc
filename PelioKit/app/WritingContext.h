#pragma once

#include <QMap>
#include <QString>

namespace pelio {

// Where the user is typing: "appName", "windowTitle", "role", "existingText", "field:<label>", … → value.
// Ordered by key, which is also the order in which summaries list its fields.
using WritingContext = QMap<QString, QString>;

} // namespace pelio
