#include "TestRegistry.h"

#include <QApplication>
#include <QTest>

#include <cstring>

namespace pelio::test {
std::vector<RegisteredTest>& testRegistry() {
    static std::vector<RegisteredTest> registry;
    return registry;
}
} // namespace pelio::test

// Runs every registered test class but those registered to run on request only. `-class Name` (first
// arguments) runs only that class; the remaining arguments go to Qt Test as usual.
int main(int argc, char** argv) {
    // Inside the test desktop the tests of real adapters need the X server, whether ctest or a person
    // started them; elsewhere no display is needed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", qgetenv("PELIO_TEST_DESKTOP") == "1" ? "xcb" : "offscreen");
    // Widgets too: the status menu is a QMenu.
    QApplication app(argc, argv);
    const char* only = nullptr;
    if (argc >= 3 && std::strcmp(argv[1], "-class") == 0) {
        only = argv[2];
        argv[2] = argv[0];
        argv += 2;
        argc -= 2;
    }
    int failures = 0;
    for (auto& registered : pelio::test::testRegistry()) {
        if (only ? std::strcmp(only, registered.name) != 0 : registered.onRequestOnly)
            continue;
        auto test = registered.factory();
        failures += QTest::qExec(test.get(), argc, argv);
    }
    return failures == 0 ? 0 : 1;
}
