#pragma once

#include <QCoreApplication>
#include <QSettings>

#include <memory>

namespace pelio {

// The user's settings store: the desktop's standard per-user configuration location
// (~/.config/Pelio/Pelio Flow.conf on Linux).
std::unique_ptr<QSettings> openUserSettings();

} // namespace pelio
