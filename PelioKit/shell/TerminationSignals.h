#pragma once

#include <QObject>

namespace pelio {

// SIGTERM, SIGINT and SIGHUP (the end of the user's session, Ctrl+C, a closed terminal) turned into a
// signal on the main thread, so that the program ends the way a quit from its menu does.
class TerminationSignals final : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

Q_SIGNALS:
    void terminationRequested(int signalNumber);
};

} // namespace pelio
