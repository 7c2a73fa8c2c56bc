/*
 * Runs the program without windows and talks to the user through log lines. start restores the
 * stored session, then acts on the command line: it opens a link, asks for a sign-in, or starts
 * dictation when someone is already signed in. signIn sends a one-time link and then reads
 * standard input, where each pasted line goes through openLink. callbackLink turns a pasted link
 * into one of the application's own scheme, fetching only a redirect from the service's origin.
 * Changes of the signed-in flag reach followSignIn, which starts or stops dictation, and
 * m_dictating keeps either from running twice.
 */
#include "ConsoleShell.h"

#include "AppServices.h"

#include "app/PelioError.h"
#include "core/Log.h"

#include <QCoroNetworkReply>
#include <QNetworkReply>
#include <QSocketNotifier>
#include <QTextStream>

#include <unistd.h>

using namespace Qt::StringLiterals;

namespace pelio {

namespace {
// How long a pasted sign-in page may take to answer with its redirect.
constexpr int linkLookupTimeoutMs = 15000;

// The keys to hold, as they are labelled on a PC keyboard.
QString keysToHold(HotkeyMode mode) {
    // Each mode gets its PC keyboard label; a value outside these cases falls through to
    // displayLabel below.
    switch (mode) {
    case HotkeyMode::fn:
        return u"the right Ctrl key"_s;
    case HotkeyMode::optionSpace:
        return u"Alt+Space"_s;
    case HotkeyMode::controlSpace:
        return u"Ctrl+Space"_s;
    case HotkeyMode::commandSpace:
        return u"Super+Space"_s;
    }
    return displayLabel(mode);
}

bool sameOrigin(const QUrl& a, const QUrl& b) {
    return a.scheme() == b.scheme() && a.host() == b.host() && a.port(a.scheme() == u"https"_s ? 443 : 80) ==
                                                                  b.port(b.scheme() == u"https"_s ? 443 : 80);
}
} // namespace

ConsoleShell::ConsoleShell(AppServices& services, std::function<void(int)> quit, QObject* parent)
    : QObject(parent), m_services(services), m_quit(std::move(quit)) {
    // Queued: the account's details are filled in after the signed-in flag changes.
    connect(&m_services.authManager(), &AuthManager::isAuthenticatedChanged, this, &ConsoleShell::followSignIn,
            Qt::QueuedConnection);
}

ConsoleShell::~ConsoleShell() = default;

void ConsoleShell::say(const QString& line) { core::logLine(u"[Pelio] "_s + line); }

QCoro::Task<void> ConsoleShell::start(CommandLine commandLine) {
    // The coroutine can resume after the shell has been destroyed, so the guard is checked after
    // each await before any member is touched.
    QPointer<ConsoleShell> self(this);
    co_await m_services.authManager().restoreSession();
    if (!self)
        co_return;
    // When both options are given, the link is tried first; the sign-in that follows then signs
    // out whatever account the link signed in.
    if (commandLine.openLink)
        co_await openLink(*commandLine.openLink);
    if (!self)
        co_return;
    // A sign-in request ends start here; dictation begins later, through followSignIn, once the
    // link has been opened.
    if (commandLine.signInAddress) {
        co_await signIn(*commandLine.signInAddress);
        co_return;
    }
    if (m_services.authManager().isAuthenticated()) {
        startDictation();
        co_return;
    }
    // Nobody is signed in and nothing was asked for, so the program prints how to sign in and ends
    // with status 2.
    say(u"Not signed in. Sign in with: pelio-flow --sign-in you@example.com"_s);
    m_quit(2);
}

QCoro::Task<void> ConsoleShell::signIn(QString address) {
    QPointer<ConsoleShell> self(this);
    // Asked on the command line to sign in as someone, the user means to leave the current account: that
    // is said and done first, since a link never replaces a signed-in account by itself.
    if (m_services.authManager().isAuthenticated()) {
        // An account whose address is not known is shown as "?".
        say(u"Signing out of %1 to sign in as %2."_s.arg(m_services.authManager().userEmail().value_or(u"?"_s),
                                                          address));
        // A failed sign-out ends the program with status 1, and no link is sent.
        try {
            co_await m_services.authManager().signOut();
        } catch (...) {
            if (!self)
                co_return;
            say(u"Could not sign out: "_s + describeError(std::current_exception()));
            m_quit(1);
            co_return;
        }
        if (!self)
            co_return;
    }
    try {
        // The address is passed on as given. Any failure to send the link ends the program with
        // status 1.
        co_await m_services.authManager().sendMagicLink(address);
    } catch (...) {
        if (!self)
            co_return;
        say(u"Could not send the sign-in link: "_s + describeError(std::current_exception()));
        m_quit(1);
        co_return;
    }
    if (!self)
        co_return;
    // Marks that a link is expected; startDictation clears it.
    m_awaitingLink = true;
    say(u"A sign-in link was sent to %1. Open it, paste it here and press Enter, or run: pelio-flow --open-link LINK"_s
            .arg(address));
    // The notifier on standard input is created only once, so a later sign-in finds it already in
    // place.
    if (!m_input) {
        m_input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
        connect(m_input, &QSocketNotifier::activated, this, &ConsoleShell::readStandardInput);
    }
}

void ConsoleShell::readStandardInput() {
    char buffer[4096];
    // Reads whatever is available, up to 4096 bytes, without waiting for a whole line; incomplete
    // lines build up in m_pendingInput.
    const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
    // Zero means end of input and a negative count means a read error; in both cases the notifier
    // is disabled so that it stops firing.
    if (count <= 0) {
        // The end of the input: links can still come through a second launch.
        m_input->setEnabled(false);
        return;
    }
    m_pendingInput.append(buffer, count);
    qsizetype newline;
    // Each complete line is taken off the front together with its newline. For example, "abc\ndef"
    // yields "abc" and leaves "def" waiting for the rest of its line.
    while ((newline = m_pendingInput.indexOf('\n')) >= 0) {
        const QString line = QString::fromUtf8(m_pendingInput.left(newline)).trimmed();
        m_pendingInput.remove(0, newline + 1);
        // Blank lines are skipped. Other lines are parsed in strict mode, so a malformed URL comes
        // out invalid and callbackLink rejects it.
        if (!line.isEmpty())
            openLink(QUrl(line, QUrl::StrictMode));
    }
    // Only the unfinished tail is checked: more than 8192 bytes without a newline are thrown away,
    // and whatever arrives after the cut counts as a new line.
    if (m_pendingInput.size() > maximumLinkLength) {
        say(u"That line is too long to be a sign-in link."_s);
        m_pendingInput.clear();
    }
}

void ConsoleShell::handleArguments(const QStringList& arguments) {
    // A link takes precedence over a sign-in address. Any other arguments, including help, version
    // or unreadable ones, only get the status line.
    const CommandLine commandLine = CommandLine::parse(arguments);
    if (commandLine.openLink)
        openLink(*commandLine.openLink);
    else if (commandLine.signInAddress)
        signIn(*commandLine.signInAddress);
    else
        say(m_dictating ? u"Pelio Flow is running."_s : u"Pelio Flow is running, not signed in."_s);
}

QCoro::Task<void> ConsoleShell::openLink(QUrl link) {
    QPointer<ConsoleShell> self(this);
    // For a link on the service's own origin, this wait can last up to 15 seconds.
    const std::optional<QUrl> callback = co_await callbackLink(link);
    if (!self)
        co_return;
    if (!callback) {
        say(u"That is not a sign-in link of Pelio Flow."_s);
        co_return;
    }
    // Success is read back from isAuthenticated. Starting dictation happens separately, through
    // the queued isAuthenticatedChanged connection.
    co_await m_services.authManager().handleCallback(*callback);
    if (!self)
        co_return;
    if (!m_services.authManager().isAuthenticated())
        say(u"That link did not sign you in: it may have expired or been used already. Ask for a new one with --sign-in."_s);
}

// The link of the application's scheme that `link` is or leads to. A pasted link of the account service's
// own sign-in page is asked (without following it) where it redirects; nothing else is fetched.
QCoro::Task<std::optional<QUrl>> ConsoleShell::callbackLink(QUrl link) {
    // The checks run in order: an invalid link is refused, and a link in the application's scheme
    // is returned as it is without any network use. Anything else must share the service URL's
    // origin.
    const AppConfiguration& configuration = m_services.configuration();
    if (!link.isValid())
        co_return std::nullopt;
    if (link.scheme() == configuration.urlScheme())
        co_return link;
    // With no service URL configured, only links in the application's scheme are accepted.
    const std::optional<QString> service = configuration.serviceURL();
    if (!service || !sameOrigin(link, QUrl(*service)))
        co_return std::nullopt;

    QNetworkRequest request(link);
    // With manual redirects, the reply finishes at the first redirect response, and its target is
    // read instead of followed.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(linkLookupTimeoutMs);
    QNetworkReply* reply = m_services.network().get(request);
    reply->setReadBufferSize(64 * 1024); // only the headers matter
    QPointer<QNetworkReply> guard(reply);
    // If the reply is destroyed during the wait, the link is treated as unrecognised.
    co_await reply;
    if (!guard)
        co_return std::nullopt;
    const QUrl location = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    reply->deleteLater();
    const QUrl target = link.resolved(location);
    if (location.isEmpty() || target.scheme() != configuration.urlScheme())
        co_return std::nullopt;
    co_return target;
}

// Runs after each change of the signed-in flag, queued by the constructor's connection.
void ConsoleShell::followSignIn() {
    if (m_services.authManager().isAuthenticated())
        startDictation();
    else
        stopDictation();
}

void ConsoleShell::startDictation() {
    // Both start and followSignIn can reach this after a session is restored; the flag makes the
    // second call do nothing.
    if (m_dictating)
        return;
    m_dictating = true;
    // Once someone is signed in, standard input is no longer read, so later links must come
    // through handleArguments.
    m_awaitingLink = false;
    if (m_input)
        m_input->setEnabled(false);
    AppState& state = m_services.appState();
    m_services.orchestrator().start();
    // The prompt template prefetch runs only in flow mode.
    if (state.flowModeEnabled())
        m_services.promptTemplateCache().prefetch(false);
    const QString who = m_services.authManager().userEmail().value_or(u"?"_s);
    const QString hotkey = keysToHold(state.hotkeyMode());
    // The registration state is read after the orchestrator has started, and the message reports
    // only that state.
    if (state.hotkeyRegistrationState() == HotkeyRegistrationState::registered)
        say(u"Signed in as %1. Hold %2 in any application, speak, and let go; Escape cancels."_s.arg(who, hotkey));
    else
        say(u"Signed in as %1, but the hotkey %2 could not be registered (another program may hold it)."_s.arg(
            who, hotkey));
}

void ConsoleShell::stopDictation() {
    // Does nothing unless dictation was started, so a sign-out seen twice prints one message.
    if (!m_dictating)
        return;
    m_dictating = false;
    m_services.orchestrator().cancelSession();
    // The session is cancelled and the hotkey is also released explicitly.
    m_services.hotkeyService().unregisterHotkey();
    say(u"Signed out. Sign in again with: pelio-flow --sign-in you@example.com"_s);
}

} // namespace pelio
