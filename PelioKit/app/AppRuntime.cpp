#include "AppRuntime.h"

#include "AppConfiguration.h"
#include "AppState.h"

#include <QTextStream>

using namespace Qt::StringLiterals;

namespace pelio {

std::unique_ptr<QSettings> openUserSettings() {
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, u"Pelio"_s, u"Pelio Flow"_s);
}

int runApplication(QCoreApplication& app) {
    const AppConfiguration configuration;
    app.setOrganizationName(u"Pelio"_s);
    app.setApplicationName(u"Pelio Flow"_s);
    app.setApplicationVersion(configuration.appVersion());

    auto store = openUserSettings();
    AppState state(*store);
    state.applyFlowModeDefault();
    store->sync();

    QTextStream out(stdout);
    out << "Pelio Flow " << configuration.appVersion() << '\n'
        << "  status:           " << statusText(state.currentMode()) << '\n'
        << "  settings:         " << store->fileName() << '\n'
        << "  backend:          " << (configuration.backendBaseURL().isEmpty() ? u"(not configured)"_s
                                                                             : configuration.backendBaseURL())
        << '\n'
        << "  account service:  " << configuration.serviceURL().value_or(u"(not configured)"_s) << '\n'
        << "  hotkey:           " << displayLabel(state.hotkeyMode()) << '\n'
        << "  Flow Mode:        " << (state.flowModeEnabled() ? "on" : "off") << '\n'
        << "  output language:  " << displayName(state.outputLanguage()) << '\n'
        << "  show in taskbar:  " << (state.showInDock() ? "yes" : "no") << '\n';
    return 0;
}

} // namespace pelio
