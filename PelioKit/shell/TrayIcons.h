#pragma once

#include "app/AppEnums.h"

#include <QIcon>

namespace pelio {

// The tray icon for the session's state, drawn here so that it looks the same under every icon theme: a
// microphone, grey when idle, teal with a live dot while the microphone records, amber while the text is
// processed, red after an error. Drawn for the usual tray sizes.
QIcon trayIconFor(VoiceMode mode);

} // namespace pelio
