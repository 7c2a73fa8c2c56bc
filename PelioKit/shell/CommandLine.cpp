/*
 * Reads the arguments one by one after the program name and stops at the first error. An option's
 * value is taken from the next argument, and a lone argument that looks like a link is accepted as
 * one to open.
 */
#include "CommandLine.h"

using namespace Qt::StringLiterals;

namespace pelio {

CommandLine CommandLine::parse(const QStringList& arguments) {
    CommandLine result;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        // Consumes the following argument by advancing i, so the loop skips it; at the end of the
        // list it records an error instead.
        auto value = [&]() -> std::optional<QString> {
            if (i + 1 < arguments.size())
                return arguments[++i];
            result.error = argument + u" needs a value"_s;
            return std::nullopt;
        };
        if (argument == u"--help"_s || argument == u"-h"_s) {
            result.showHelp = true;
        } else if (argument == u"--version"_s) {
            result.showVersion = true;
        } else if (argument == u"--sign-in"_s) {
            const auto address = value();
            // Only the presence of "@" is checked: "--sign-in x" fails, while "--sign-in a@b"
            // passes.
            if (address && !address->contains(u'@'))
                result.error = u"--sign-in needs an e-mail address, not \"%1\""_s.arg(*address);
            else
                result.signInAddress = address;
        } else if (argument == u"--open-link"_s) {
            if (const auto link = value()) {
                const QUrl url(link->trimmed(), QUrl::StrictMode);
                // A scheme is required, so a bare word such as "abc" is refused even though QUrl
                // accepts it as a relative URL.
                if (!url.isValid() || url.scheme().isEmpty())
                    result.error = u"--open-link needs a link, not \"%1\""_s.arg(*link);
                else
                    result.openLink = url;
            }
        } else if (const QUrl url(argument, QUrl::StrictMode);
                   argument.contains(u"://"_s) && url.isValid() && !url.scheme().isEmpty()) {
            // The desktop's link handler passes the link on its own.
            result.openLink = url;
        } else {
            result.error = u"unknown argument \"%1\""_s.arg(argument);
        }
        // No later argument is read once an error is set, so only the first error is reported.
        if (result.error)
            break;
    }
    return result;
}

QString CommandLine::usage() {
    return u"Usage: pelio-flow [--sign-in ADDRESS] [--open-link LINK]\n"
           u"\n"
           u"Hold the hotkey in any application, speak, and let go: the text is typed where you were typing.\n"
           u"\n"
           u"  --sign-in ADDRESS   send a one-time sign-in link to ADDRESS; paste the link here when it arrives\n"
           u"                      (or open it, or run pelio-flow --open-link LINK)\n"
           u"  --open-link LINK    finish a sign-in with the link that came back\n"
           u"  --version           print the version\n"
           u"  --help              print this text\n"_s;
}

} // namespace pelio
