#pragma once

class QGuiApplication;

namespace pelio {

// The program: hands its arguments to an instance already running, or builds the services, restores the
// sign-in and runs until it is told to quit. Returns the exit status.
int runApplication(QGuiApplication& app);

} // namespace pelio
