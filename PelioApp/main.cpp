#include "app/AppRuntime.h"

#include <QCoreApplication>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    return pelio::runApplication(app);
}
