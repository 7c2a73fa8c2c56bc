#pragma once

#include <QString>

#include <functional>

namespace pelio::core {

// Writes one diagnostic line ("[Component] text") to standard output. Thread-safe.
void logLine(const QString& line);

// Receives every line written by logLine, in addition to standard output (tests read the log through it).
// Returns the observer that was installed before.
using LogObserver = std::function<void(const QString&)>;
LogObserver setLogObserver(LogObserver observer);

} // namespace pelio::core
