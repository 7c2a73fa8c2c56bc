/*
 * Opens the per-user settings store under the application's fixed organization and name.
 */
#include "AppRuntime.h"


using namespace Qt::StringLiterals;

namespace pelio {

std::unique_ptr<QSettings> openUserSettings() {
    // Both names fix where the native format keeps the file, so changing either hides all settings
    // saved before.
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, u"Pelio"_s, u"Pelio Flow"_s);
}

} // namespace pelio
