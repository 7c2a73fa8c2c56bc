#include "shell/Application.h"

#include <QApplication>
#include <QTextStream>

int main(int argc, char** argv) {
    // Without a display the toolkit cannot start; say so plainly instead of aborting.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        QTextStream(stderr) << "pelio-flow: no display (DISPLAY is not set). Pelio Flow runs on an X11 desktop; "
                               "for a demonstration without one, run: bash scripts/run\n";
        return 69;
    }
    // Widgets for the status menu in the tray; the windows and the bubble are Qt Quick.
    QApplication app(argc, argv);
    return pelio::runApplication(app);
}
