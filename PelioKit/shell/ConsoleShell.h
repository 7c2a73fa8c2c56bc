#pragma once

#include "CommandLine.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QUrl>

#include <functional>
#include <optional>

class QSocketNotifier;

namespace pelio {

class AppServices;

// The program without windows: restores the sign-in, signs in from the command line (the one-time link
// pasted on standard input or handed over by a second launch), starts the session controller while someone
// is signed in and stops it when they sign out. It talks to the user in plain lines on standard output.
class ConsoleShell final : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype maximumLinkLength = 8 * 1024;

    // `services` must outlive the shell. `quit` ends the program with an exit status.
    ConsoleShell(AppServices& services, std::function<void(int)> quit, QObject* parent = nullptr);
    ~ConsoleShell() override;

    // Restores the stored sign-in, then does what `commandLine` asks.
    QCoro::Task<void> start(CommandLine commandLine);
    // Arguments a later launch handed over.
    void handleArguments(const QStringList& arguments);

private:
    QCoro::Task<void> signIn(QString address);
    QCoro::Task<void> openLink(QUrl link);
    QCoro::Task<std::optional<QUrl>> callbackLink(QUrl link);
    void readStandardInput();
    void followSignIn();
    void startDictation();
    void stopDictation();
    void say(const QString& line);

    AppServices& m_services;
    std::function<void(int)> m_quit;
    QSocketNotifier* m_input = nullptr;
    QByteArray m_pendingInput;
    bool m_awaitingLink = false;
    bool m_dictating = false;
};

} // namespace pelio
