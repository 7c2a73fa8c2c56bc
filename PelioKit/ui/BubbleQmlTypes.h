#pragma once

#include <QUrl>

namespace pelio {

// Makes the bubble's drawn parts and its view model known to QML as the module "Pelio.Bubble" (once per
// process; later calls do nothing).
void registerBubbleQmlTypes();

// The bubble's view, compiled into the application's resources.
QUrl bubbleViewUrl();

} // namespace pelio
