/*
 * Turns SIGTERM, SIGINT and SIGHUP into terminationRequested on the main thread through a
 * self-pipe. The handler writes the signal number as one byte into a non-blocking pipe, and a
 * socket notifier on the read end emits it. The pipe is one static pair, so only one instance can
 * be served at a time.
 */
#include "TerminationSignals.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace pelio {

namespace {
int signalPipe[2] = {-1, -1};

void onSignal(int signalNumber) {
    // Only async-signal-safe work here: the number goes through the pipe to the main thread.
    const unsigned char number = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &number, 1);
}
} // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
    // If the pipe cannot be created, no handlers are installed and the signals keep their previous
    // behaviour.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] {
        unsigned char number = 0;
        // Drains every queued byte until the non-blocking read comes up empty, emitting once per
        // signal received.
        while (::read(signalPipe[0], &number, 1) == 1)
            Q_EMIT terminationRequested(number);
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes system calls interrupted by these signals resume.
    action.sa_flags = SA_RESTART;
    for (int signalNumber : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signalNumber, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
    // The default handlers are restored before the pipe is closed, so a late signal does not write
    // to a closed descriptor.
    for (int signalNumber : {SIGTERM, SIGINT, SIGHUP})
        std::signal(signalNumber, SIG_DFL);
    ::close(signalPipe[0]);
    ::close(signalPipe[1]);
    signalPipe[0] = signalPipe[1] = -1;
}

} // namespace pelio
