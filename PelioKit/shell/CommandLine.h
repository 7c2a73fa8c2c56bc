#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace pelio {

// What the program was asked to do on its command line.
struct CommandLine {
    // --sign-in ADDRESS: send a one-time sign-in link to ADDRESS and finish signing in when it comes back.
    std::optional<QString> signInAddress;
    // --open-link URL: a sign-in link that came back (handed to the running instance when there is one).
    std::optional<QUrl> openLink;
    bool showHelp = false;
    bool showVersion = false;
    // Set when the arguments could not be understood; the text says why.
    std::optional<QString> error;

    static CommandLine parse(const QStringList& arguments);
    static QString usage();
};

} // namespace pelio
