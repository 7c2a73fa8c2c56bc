/*
 * Runs an update check that the user asks for. The feed address is read and validated once, at
 * construction. checkForUpdates starts a cancellable coroutine that fetches the feed under a
 * timeout and a size cap, and actOnFeed turns the parsed feed into an Outcome. A generation
 * counter ties each running check to the latest request, so a result is dropped if it arrives
 * after a newer request or after cancellation. Only setChecking and setOutcome write the visible
 * state, and each emits its change signal; checkFinished follows once a check has a result.
 */
#include "UpdaterManager.h"

#include "Appcast.h"
#include "AppcastVersion.h"
#include "app/AppConfiguration.h"
#include "app/Localization.h"
#include "backend/HttpExchange.h"
#include "core/Log.h"
#include "core/Race.h"
#include "platform/BrowserOpener.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPointer>

using namespace Qt::StringLiterals;

namespace pelio {

namespace {

// Reads the feed address from the Info dictionary, where a missing or empty entry means no feed.
// The trimmed text is parsed in strict mode and kept only when isWebAddress accepts it. An address
// it rejects is logged and dropped, which leaves canCheckForUpdates false for the manager's whole
// life.
std::optional<QUrl> feedAddress(const InfoDictionary& info) {
    const std::optional<QString> text = info.nonEmptyString(u"PelioUpdateFeedURL"_s);
    if (!text)
        return std::nullopt;
    const QUrl url(text->trimmed(), QUrl::StrictMode);
    if (!isWebAddress(url)) {
        core::logLine(u"[UpdaterManager] Ignoring the update feed address \""_s + *text +
                      u"\": not an http or https address"_s);
        return std::nullopt;
    }
    return url;
}

// The feed's body, or why it could not be had (in words for the user).
struct FeedFetch {
    // Set when the fetch failed; body is then empty.
    std::optional<QString> failure;
    QByteArray body;
};

// Fetches the feed with caching disabled, racing the exchange against feedTimeout on the given
// clock. The result is mapped to a message for the user in a fixed order: no outcome means the
// timeout won, and a failure equal to bodyTooLargeText is reported as too large. Any other failure
// text passes through unchanged, and a status other than 200 is reported with its code.
QCoro::Task<FeedFetch> fetchFeed(QNetworkAccessManager& network, QUrl url, core::Clock& clock,
                                 core::CancellationToken token) {
    QNetworkRequest request(url);
    disableCaching(request);
    // The race is a named task before it is awaited (GCC 12 destroys a closure built inside a co_await
    // expression twice). The closure holds only the network manager, which outlives every check: the
    // exchange may still be winding down after a timeout.
    auto exchange = core::withTimeout(
        clock, UpdaterManager::feedTimeout,
        [network = &network, request](core::CancellationToken exchangeToken) {
            // The size limit is also handed to the exchange; an oversized body it reports comes
            // back as bodyTooLargeText and is matched below.
            return performExchange(*network, request, "GET", {}, std::move(exchangeToken),
                                   UpdaterManager::maximumFeedBytes);
        },
        token);
    const std::optional<HttpOutcome> outcome = co_await std::move(exchange);

    if (!outcome)
        co_return FeedFetch{localized(u"update.error.timedOut"_s), {}};
    if (outcome->failure == bodyTooLargeText())
        co_return FeedFetch{localized(u"update.error.tooLarge"_s), {}};
    if (outcome->failure)
        co_return FeedFetch{*outcome->failure, {}};
    if (outcome->status != 200) {
        // For example, a 404 reply gives the status message with "404", and a reply that carried
        // no status at all gives "?".
        const QString status = outcome->status ? QString::number(*outcome->status) : u"?"_s;
        co_return FeedFetch{localized(u"update.error.status"_s, std::nullopt, {status}), {}};
    }
    // Checked again here, so the returned body is never longer than maximumFeedBytes (1024 × 1024
    // bytes), whatever the exchange enforced.
    if (outcome->body.size() > UpdaterManager::maximumFeedBytes)
        co_return FeedFetch{localized(u"update.error.tooLarge"_s), {}};
    co_return FeedFetch{std::nullopt, outcome->body};
}

} // namespace

// The feed address and the current version are read once here; later changes to the Info
// dictionary do not reach this manager.
UpdaterManager::UpdaterManager(const InfoDictionary& info, QNetworkAccessManager& network,
                               platform::BrowserOpener& browser, core::Clock& clock, QObject* parent)
    : QObject(parent), m_feedURL(feedAddress(info)), m_currentVersion(AppConfiguration(info).appVersion()),
      m_network(network), m_browser(browser), m_clock(clock) {}

UpdaterManager::~UpdaterManager() {
    // Cancels any running check so it does not keep working on behalf of a destroyed manager.
    m_check.cancel();
}

void UpdaterManager::checkForUpdates() {
    if (!canCheckForUpdates())
        return;
    // Each request gets a fresh generation. runCheck compares it with m_generation after the fetch
    // and drops its result when a newer request has started since.
    const quint64 generation = ++m_generation;
    setChecking(true);
    // The checking state is published before the task starts, so anything bound to
    // lastCheckResultChanged shows progress at once.
    setOutcome({CheckState::checking, localized(u"update.checking"_s), {}, {}});
    m_check = core::startTask(this, [this, generation](core::CancellationToken token) {
        return runCheck(generation, std::move(token));
    });
}

QCoro::Task<void> UpdaterManager::runCheck(quint64 generation, core::CancellationToken token) {
    // Checked after the await: the manager may be destroyed while the fetch is pending, and then
    // none of its members may be touched.
    const QPointer<UpdaterManager> self(this);
    FeedFetch fetched;
    try {
        auto fetching = fetchFeed(m_network, *m_feedURL, m_clock, token);
        fetched = co_await std::move(fetching);
    } catch (const core::CancellationError&) {
        co_return; // the manager is going away
    } catch (const std::exception& error) {
        // Any other exception becomes an ordinary failure carrying its message, so the check still
        // ends in the failed state.
        fetched.failure = QString::fromUtf8(error.what());
    }
    // The result is dropped silently when the manager is gone, when a newer check owns the state,
    // or when this check was cancelled.
    if (!self || generation != m_generation || token.isCancelled())
        co_return;

    Outcome outcome;
    if (fetched.failure) {
        core::logLine(u"[UpdaterManager] Update check failed: "_s + *fetched.failure);
        outcome = {
            CheckState::failed, localized(u"update.failed"_s, std::nullopt, {*fetched.failure}), {}, {}};
    } else {
        outcome = actOnFeed(fetched.body);
    }
    setOutcome(std::move(outcome));
    // Checking ends only after the outcome is set, so once canCheckForUpdates turns true the new
    // result is already readable.
    setChecking(false);
    Q_EMIT checkFinished();
}

// An unparsable feed is a failure whose details go only to the log. No items, or a newest version
// not above ours, means up to date. Otherwise the newest item is announced and its page, if any,
// is handed to the browser. The message differs by whether there was no page, the browser refused
// it (the address is then spelled out), or it opened.
UpdaterManager::Outcome UpdaterManager::actOnFeed(const QByteArray& feed) {
    const AppcastParseResult parsed = parseAppcast(feed);
    if (parsed.error) {
        core::logLine(u"[UpdaterManager] Unreadable update feed: "_s + *parsed.error);
        const QString reason = localized(u"update.error.invalidFeed"_s);
        return {CheckState::failed, localized(u"update.failed"_s, std::nullopt, {reason}), {}, {}};
    }

    const std::optional<AppcastItem> newest = newestAppcastItem(parsed.items);
    // A version of our own that cannot be read is older than any release.
    const std::optional<AppcastVersion> current = AppcastVersion::parse(m_currentVersion);
    // Only a strictly newer item counts: with current 2.1, a feed offering 2.1 gives up to date
    // and one offering 2.2 gives update available. When our own version is unreadable, the
    // comparison is skipped.
    if (!newest || (current && *AppcastVersion::parse(newest->displayVersion()) <= *current))
        return {
            CheckState::upToDate, localized(u"update.upToDate"_s, std::nullopt, {m_currentVersion}), {}, {}};

    const QString version = newest->displayVersion();
    const QUrl page = newest->downloadPage();
    core::logLine(u"[UpdaterManager] Version "_s + version + u" is available"_s);
    if (page.isEmpty())
        return {CheckState::updateAvailable,
                localized(u"update.availableNoPage"_s, std::nullopt, {version}),
                version,
                {}};
    // The user asked: the page opens at once. The browser is all that acts on it; nothing is fetched here.
    if (!m_browser.openURL(page)) {
        // The address is spelled out in full encoding so the user can open it by hand.
        const QString address = page.toString(QUrl::FullyEncoded);
        return {CheckState::updateAvailable,
                localized(u"update.availableAt"_s, std::nullopt, {version, address}), version, page};
    }
    return {CheckState::updateAvailable, localized(u"update.available"_s, std::nullopt, {version}), version,
            page};
}

void UpdaterManager::setChecking(bool checking) {
    if (m_checking == checking)
        return;
    m_checking = checking;
    Q_EMIT canCheckForUpdatesChanged();
}

void UpdaterManager::setOutcome(Outcome outcome) {
    m_state = outcome.state;
    m_message = std::move(outcome.message);
    m_availableVersion = std::move(outcome.version);
    m_availablePage = std::move(outcome.page);
    Q_EMIT lastCheckResultChanged();
}

} // namespace pelio
