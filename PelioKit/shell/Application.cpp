/*
 * Runs the program in a fixed order. It names the application, parses the command line and exits
 * early on an error, help or version, hands the arguments to a running instance if there is one,
 * and requires an X11 display before building the services. The services, shell, tray and signal
 * handling live in one inner scope around the event loop, so they are destroyed before the
 * settings are synced. The shell reports its exit status through a callback that stores it and
 * queues the quit.
 */
#include "Application.h"

#include "AppServices.h"
#include "CommandLine.h"
#include "ConsoleShell.h"
#include "SingleInstance.h"
#include "StatusMenuModel.h"
#include "TrayStatusMenu.h"
#include "TerminationSignals.h"

#include "app/AppConfiguration.h"
#include "app/AppRuntime.h"
#include "core/Log.h"
#include "platform/linux/X11Connection.h"

#include <QGuiApplication>
#include <QSystemTrayIcon>
#include <QTextStream>

using namespace Qt::StringLiterals;

namespace pelio {

int runApplication(QGuiApplication& app) {
    const AppConfiguration configuration;
    app.setOrganizationName(u"Pelio"_s);
    app.setApplicationName(u"Pelio Flow"_s);
    app.setApplicationVersion(configuration.appVersion());
    // The program runs with only a tray icon, so closing the last window must not end the event
    // loop.
    app.setQuitOnLastWindowClosed(false);

    const CommandLine commandLine = CommandLine::parse(app.arguments());
    QTextStream out(stdout);
    if (commandLine.error) {
        QTextStream(stderr) << "pelio-flow: " << *commandLine.error << "\n\n" << CommandLine::usage();
        return 64;
    }
    if (commandLine.showHelp) {
        out << CommandLine::usage();
        return 0;
    }
    if (commandLine.showVersion) {
        out << "Pelio Flow " << configuration.appVersion() << '\n';
        return 0;
    }

    SingleInstance instance;
    // Tried before any service is built, so a second launch does no other setup and exits with 0.
    if (instance.sendToRunning(app.arguments())) {
        out << "Pelio Flow is already running; handed over to it.\n";
        return 0;
    }
    if (!instance.listen())
        core::logLine(u"[Pelio] Could not claim this session's instance socket; a second launch will not find this one."_s);

    platform::X11Connection* x11 = platform::X11Connection::instance();
    if (!x11) {
        QTextStream(stderr) << "pelio-flow: no X11 display could be opened (is DISPLAY set?). Pelio Flow needs an "
                               "X11 session; Wayland sessions are not supported yet.\n";
        return 69;
    }

    auto settings = openUserSettings();
    int exitStatus = 0;
    {
        AppServices services(*settings, *x11);
        ConsoleShell shell(services, [&exitStatus](int status) {
            exitStatus = status;
            // Queued so that the exit takes effect from the running event loop, even when the
            // shell asks before app.exec() has started.
            QMetaObject::invokeMethod(qApp, [status] { QCoreApplication::exit(status); }, Qt::QueuedConnection);
        });
        QObject::connect(&instance, &SingleInstance::argumentsReceived, &shell, &ConsoleShell::handleArguments);
        auto quit = [] {
            core::logLine(u"[Pelio] Quitting"_s);
            QCoreApplication::quit();
        };
        TerminationSignals termination;
        QObject::connect(&termination, &TerminationSignals::terminationRequested, &app, [quit](int) { quit(); });
        StatusMenuModel menuModel(services.appState(), services.audioInputManager());
        UpdaterManager& updater = services.updaterManager();
        // The main window and settings tab actions are left empty here.
        TrayStatusMenu tray(services.appState(), menuModel,
                            {.openMainWindow = {},
                             .openSettingsTab = {},
                             .checkForUpdates = [&updater] { updater.checkForUpdates(); },
                             .quitApp = quit});
        tray.setCanCheckForUpdates(updater.canCheckForUpdates());
        QObject::connect(&updater, &UpdaterManager::canCheckForUpdatesChanged, &tray,
                         [&] { tray.setCanCheckForUpdates(updater.canCheckForUpdates()); });
        QObject::connect(&updater, &UpdaterManager::checkFinished, &tray, [&] {
            core::logLine(u"[Pelio] "_s + updater.lastCheckMessage());
            tray.trayIcon()->showMessage(u"Pelio Flow"_s, updater.lastCheckMessage());
        });
        if (!QSystemTrayIcon::isSystemTrayAvailable())
            core::logLine(u"[Pelio] This desktop shows no tray yet; the status menu appears when one starts."_s);
        tray.show();
        shell.start(commandLine);
        // exec() returns the status given to QCoreApplication::exit, or 0 after quit(), and that
        // value replaces whatever the callback stored.
        exitStatus = app.exec();
        // Leaving this scope cancels a running session and releases the hotkey before anything else goes.
    }
    // Synced after the scope closes, so anything written while the services are torn down also
    // reaches storage.
    settings->sync();
    return exitStatus;
}

} // namespace pelio
