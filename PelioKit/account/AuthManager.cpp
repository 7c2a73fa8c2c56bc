/*
 * Runs AuthManager's session life cycle on top of the hosted auth client. Coroutines take
 * m_generation before an await and compare it afterwards, and hold a QPointer to notice the object
 * being destroyed while suspended; startAccount and clearState each advance the generation.
 * signInWithOAuth parks a OneShot in m_oauthContinuation, which finishSignInWait resolves from
 * handleCallback, adoptLinkSession, a newer sign-in or the timeout task; m_signInAttempt lets only
 * the newest sign-in clear the loading flag. While restoreSession runs, handleCallback queues on
 * m_afterRestore, and token requests go through refreshStoredSession when the stored token is near
 * expiry.
 */
#include "AuthManager.h"

#include "AuthCallbackLink.h"
#include "app/PelioError.h"
#include "core/Cancellation.h"
#include "core/Log.h"
#include "platform/BrowserOpener.h"

#include <QJsonValue>
#include <QPointer>

using namespace Qt::StringLiterals;

namespace pelio {

namespace {
QString providerName(SignInProvider provider) { return provider == SignInProvider::google ? u"google"_s : u"apple"_s; }

QJsonValue jsonOrNull(const std::optional<QString>& value) { return value ? QJsonValue(*value) : QJsonValue(); }

// The service refused the session itself (not: could not be reached, or answered something else).
bool refusesSession(const std::exception_ptr& failure) {
    // A null pointer, from a refresh that returned without throwing, is not a refusal.
    if (!failure)
        return false;
    try {
        std::rethrow_exception(failure);
    } catch (const HostedServiceError& error) {
        return error.rejectsSession();
    } catch (...) {
        return false;
    }
}

// Only used for log text; any non-standard exception is reported as "unknown error".
QString reasonOf(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return u"unknown error"_s;
    }
}

void ignoreLink(const QString& why) { core::logLine(u"[AuthManager] Ignored a sign-in link: "_s + why); }
} // namespace

AuthManager::AuthManager(AppConfiguration configuration, QNetworkAccessManager& network, SecretStore& store,
                         platform::BrowserOpener& browser, core::Clock& clock, QObject* parent)
    : QObject(parent), m_configuration(std::move(configuration)), m_network(network), m_store(store),
      m_browser(browser), m_clock(clock) {}

AuthManager::~AuthManager() {
    // Stops the pending sign-in timeout, whose task captures this.
    if (m_oauthTimeoutTask)
        m_oauthTimeoutTask->cancel();
}

HostedAuthClient* AuthManager::client() {
    // Resolved once: a missing URL or key is logged a single time and every later call returns
    // null, which callers take as "not configured".
    if (!m_clientResolved) {
        m_clientResolved = true;
        const auto url = m_configuration.serviceURL();
        const auto key = m_configuration.serviceAnonKey();
        if (!url || !key)
            core::logLine(u"[AuthManager] Supabase not configured — check xcconfig"_s);
        else
            m_client = std::make_unique<HostedAuthClient>(*url, *key, m_network, m_store, m_clock);
    }
    return m_client.get();
}

// MARK: session

QCoro::Task<void> AuthManager::restoreSession() {
    HostedAuthClient* service = client();
    if (!service)
        co_return;
    QPointer<AuthManager> self(this);
    // While set, handleCallback waits for this restore and refreshStoredSession leaves session
    // decisions to it.
    m_restoring = true;
    setIsLoading(true);
    const quint64 generation = m_generation;
    std::optional<AuthSession> refreshed;
    std::exception_ptr failure;
    try {
        refreshed = co_await service->refreshSession();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (generation != m_generation) {
        // Signed in or out while the service answered: that stands.
    } else if (refreshed) {
        startAccount(*refreshed);
        // The profile is read after startAccount so loadProfile sees the new user id and
        // generation.
        co_await loadProfile();
    } else if (refusesSession(failure)) {
        co_await endRefusedSession();
    } else {
        // Offline, or an answer that is not the service's: no reason to end the session. Keep the stored one;
        // the next token request refreshes it.
        std::optional<AuthSession> stored;
        try {
            stored = co_await service->currentSession();
        } catch (const SecretStoreError& error) {
            core::logLine(u"[AuthManager] The stored session cannot be read (%1); it is kept for the next start"_s
                              .arg(QString::fromUtf8(error.what())));
        } catch (...) {
        }
        if (!self)
            co_return;
        if (generation == m_generation) {
            if (stored)
                startAccount(*stored);
            else
                clearState();
        }
    }
    // Reached on every path where the object still exists, including a changed generation, so
    // queued links always resume.
    if (self)
        finishRestore();
}

void AuthManager::finishRestore() {
    m_restoring = false;
    QList<core::OneShot<>> waiting;
    // Swapped out before resuming, so the member list is already empty when waiters run.
    waiting.swap(m_afterRestore);
    for (auto& waiter : waiting)
        waiter.resume();
    setIsLoading(false);
}

void AuthManager::startAccount(const AuthSession& session) {
    // The new generation makes tasks started for the previous account drop their results;
    // resetting the retry time lets loadProfileIfMissing try at once.
    ++m_generation;
    m_cachedProfile.reset();
    m_nextProfileAttempt = std::chrono::nanoseconds(0);
    applySession(session);
}

void AuthManager::applySession(const AuthSession& session) {
    setIsAuthenticated(true);
    // The id is lowercased so the profile row is always looked up with one spelling.
    setCurrentUserId(session.user.id.toLower());
    setUserEmail(session.user.email);
    // Only a string full_name replaces the display name; otherwise the current one stays until
    // loadProfile sets it.
    if (const QJsonValue fullName = session.user.userMetadata.value(u"full_name"_s); fullName.isString())
        setDisplayName(fullName.toString());
}

// Refreshes the stored session for whoever asks for a token. A refusal of the session ends it here, once,
// for the account it was asked for; anything else keeps it.
QCoro::Task<std::optional<AuthSession>> AuthManager::refreshStoredSession() {
    HostedAuthClient* service = client();
    QPointer<AuthManager> self(this);
    const quint64 generation = m_generation;
    std::optional<AuthSession> refreshed;
    std::exception_ptr failure;
    try {
        refreshed = co_await service->refreshSession();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return std::nullopt;
    // The restore in progress decides about the session it refreshes.
    const bool stillThisAccount = generation == m_generation && !m_restoring;
    if (!refreshed) {
        if (stillThisAccount && m_isAuthenticated && refusesSession(failure))
            co_await endRefusedSession();
        co_return std::nullopt;
    }
    // A refresh for an account that has since changed is still returned to the caller but not
    // applied to the observable fields.
    if (stillThisAccount && m_isAuthenticated) {
        applySession(*refreshed);
        loadProfileIfMissing();
    }
    co_return refreshed;
}

QCoro::Task<void> AuthManager::endRefusedSession() {
    HostedAuthClient* service = client();
    core::logLine(u"[AuthManager] The account service refused the session; signed out"_s);
    // Signed out at once: the session is over whatever happens to the stored copy.
    clearState();
    try {
        co_await service->discardRefusedSession();
    } catch (const SecretStoreError& error) {
        core::logLine(u"[AuthManager] The refused session could not be removed from the secret store (%1)"_s.arg(
            QString::fromUtf8(error.what())));
    }
}

QCoro::Task<void> AuthManager::loadProfile() {
    HostedAuthClient* service = client();
    // m_profileLoading is cleared here too because loadProfileIfMissing sets it before this task
    // starts.
    if (!service || !m_currentUserId) {
        m_profileLoading = false;
        co_return;
    }
    QPointer<AuthManager> self(this);
    const quint64 generation = m_generation;
    m_profileLoading = true;
    std::optional<UserProfile> profile;
    try {
        profile = co_await service->selectProfile(*m_currentUserId);
    } catch (...) {
        // The user keeps the name of the account's metadata.
    }
    if (!self)
        co_return;
    // Cleared before the generation check, so a later account can still start its own read.
    m_profileLoading = false;
    // Signed out, or another account, while the row was read: it is not theirs.
    if (generation != m_generation)
        co_return;
    if (!profile) {
        // A failed read defers the next try: failing at 100 s monotonic blocks retries until 160 s
        // with the 60-second interval.
        m_nextProfileAttempt = m_clock.monotonic() + profileRetryInterval;
        co_return;
    }
    m_cachedProfile = profile;
    setDisplayName(profile->displayName);
    setNativeLanguage(profile->nativeLanguage);
    setCountry(profile->country);
}

// The profile is read at start-up; when that could not happen (offline start, a failed read) it is read
// when the service is reachable again, as tokens are handed out.
void AuthManager::loadProfileIfMissing() {
    if (!m_isAuthenticated || m_cachedProfile || m_profileLoading || m_clock.monotonic() < m_nextProfileAttempt)
        return;
    // Set before the task starts so several token requests in a row start only one read.
    m_profileLoading = true;
    core::startTask(this, [this](core::CancellationToken) -> QCoro::Task<void> { co_await loadProfile(); });
}

void AuthManager::clearState() {
    ++m_generation;
    setIsAuthenticated(false);
    setCurrentUserId(std::nullopt);
    setUserEmail(std::nullopt);
    setDisplayName(std::nullopt);
    setNativeLanguage(std::nullopt);
    setCountry(std::nullopt);
    m_cachedProfile.reset();
}

// MARK: sign-in

QCoro::Task<void> AuthManager::signInWithOAuth(SignInProvider provider, QList<QPair<QString, QString>> queryParams) {
    HostedAuthClient* service = client();
    if (!service)
        throw PelioError::configMissing(u"Supabase not configured"_s);
    if (m_isAuthenticated)
        throw AlreadySignedInError();
    QPointer<AuthManager> self(this);
    // One sign-in waits at a time: the one waiting before ends as if its wait ran out.
    const quint64 attempt = ++m_signInAttempt;
    // Fails the previous waiter with CancellationError and stops its timeout before this sign-in
    // starts waiting.
    finishSignInWait(std::make_exception_ptr(core::CancellationError()));
    setIsLoading(true);

    QUrl url;
    try {
        url = co_await service->providerSignInURL(providerName(provider), m_configuration.authRedirectURL(),
                                                  queryParams);
    } catch (...) {
        // A failure of a superseded attempt leaves the newer attempt's loading flag alone.
        if (self && attempt == m_signInAttempt)
            setIsLoading(false);
        throw;
    }
    if (!self || attempt != m_signInAttempt)
        throw core::CancellationError(); // a later sign-in took this one's place
    m_browser.openURL(url);

    // The copy kept in m_oauthContinuation is what finishSignInWait and the timeout resolve; this
    // one only waits.
    core::OneShot<> callback;
    m_oauthContinuation = callback;
    if (m_oauthTimeoutTask)
        m_oauthTimeoutTask->cancel();
    // The timeout compares the attempt number so a stale timer never fails a newer sign-in.
    m_oauthTimeoutTask = core::startTask(this, [this, attempt](core::CancellationToken token) -> QCoro::Task<void> {
        co_await m_clock.sleep(signInWaitLimit, token);
        // Only this sign-in's wait, and only while it still waits.
        if (!m_oauthContinuation || attempt != m_signInAttempt)
            co_return;
        core::OneShot<> waiting = *m_oauthContinuation;
        m_oauthContinuation.reset();
        setIsLoading(false);
        waiting.fail(core::CancellationError());
    });

    try {
        co_await callback.wait();
    } catch (const core::CancellationError&) {
        throw;
    } catch (...) {
        if (self)
            setIsLoading(false);
        throw;
    }
}

QCoro::Task<void> AuthManager::sendMagicLink(QString email) {
    HostedAuthClient* service = client();
    if (!service)
        throw PelioError::configMissing(u"Supabase not configured"_s);
    if (m_isAuthenticated)
        throw AlreadySignedInError();
    QPointer<AuthManager> self(this);
    // The e-mail link becomes the one sign-in that waits; a provider sign-in that waited ends.
    const quint64 attempt = ++m_signInAttempt;
    finishSignInWait(std::make_exception_ptr(core::CancellationError()));
    setIsLoading(true);
    std::exception_ptr failure;
    try {
        // No waiter is parked: this returns once the mail is sent, and the link's session is
        // adopted later by handleCallback.
        co_await service->sendEmailLink(email, m_configuration.signInCallbackURL());
    } catch (...) {
        failure = std::current_exception();
    }
    if (self && attempt == m_signInAttempt)
        setIsLoading(false);
    if (failure)
        std::rethrow_exception(failure);
}

void AuthManager::finishSignInWait(std::exception_ptr error) {
    // With nothing waiting this leaves the loading flag as it is.
    if (!m_oauthContinuation)
        return;
    core::OneShot<> waiting = *m_oauthContinuation;
    // Cleared before resuming so the resumed sign-in and later links see no waiter.
    m_oauthContinuation.reset();
    if (m_oauthTimeoutTask) {
        m_oauthTimeoutTask->cancel();
        m_oauthTimeoutTask.reset();
    }
    setIsLoading(false);
    if (error)
        waiting.fail(error);
    else
        waiting.resume();
}

QCoro::Task<void> AuthManager::handleCallback(QUrl link) {
    HostedAuthClient* service = client();
    if (!service)
        co_return;
    QPointer<AuthManager> self(this);
    const AuthCallbackLink::Content content = AuthCallbackLink::parse(link, m_configuration.urlScheme());
    // A foreign link does not touch a waiting sign-in; an error or empty callback fails it.
    if (std::holds_alternative<AuthCallbackLink::Foreign>(content)) {
        ignoreLink(u"it is not the sign-in callback"_s);
        co_return;
    }
    if (const auto* error = std::get_if<AuthCallbackLink::Error>(&content)) {
        // A magic link finds nobody waiting: its failure is dropped.
        finishSignInWait(std::make_exception_ptr(
            HostedServiceError(error->description, HostedServiceError::Kind::refused, 0, error->code)));
        co_return;
    }
    if (std::holds_alternative<AuthCallbackLink::Nothing>(content)) {
        finishSignInWait(std::make_exception_ptr(
            HostedServiceError(u"The link carries no sign-in"_s, HostedServiceError::Kind::refused)));
        co_return;
    }

    // A session: only for a sign-in started here, and never in place of a signed-in account.
    if (m_restoring) {
        // Waits for the restore to decide on the stored session before judging whether someone is
        // signed in.
        core::OneShot<> restored;
        m_afterRestore.append(restored);
        co_await restored.wait();
        if (!self)
            co_return;
    }
    if (m_isAuthenticated) {
        ignoreLink(u"an account is signed in; sign out first"_s);
        co_return;
    }
    if (m_linkInProgress) {
        ignoreLink(u"another sign-in link is being handled"_s);
        co_return;
    }
    // One link is exchanged at a time; a second link arriving meanwhile is dropped.
    m_linkInProgress = true;
    const quint64 generation = m_generation;
    std::optional<AuthSession> session;
    std::exception_ptr failure;
    try {
        if (const auto* code = std::get_if<AuthCallbackLink::Code>(&content))
            session = co_await service->exchangeCode(code->code);
        else
            session = co_await service->sessionFromTokens(std::get<AuthCallbackLink::Tokens>(content).tokenResponse);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    co_await adoptLinkSession(*service, std::move(session), failure, generation);
    // Cleared only while the object exists; the failure and stale paths in adoptLinkSession also
    // end here.
    if (self)
        m_linkInProgress = false;
}

QCoro::Task<void> AuthManager::adoptLinkSession(HostedAuthClient& service, std::optional<AuthSession> session,
                                                std::exception_ptr failure, quint64 generation) {
    QPointer<AuthManager> self(this);
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const HostedServiceError& error) {
            // A session exchange with no pending sign-in state is logged; any failure then fails a
            // waiting sign-in.
            if (error.kind() == HostedServiceError::Kind::nothingStored)
                ignoreLink(u"no sign-in started here waits for it"_s);
        } catch (...) {
        }
        finishSignInWait(failure);
        co_return;
    }
    // The exchanged session is revoked at the service so it does not outlive the account change.
    if (generation != m_generation || m_isAuthenticated) {
        // Signed in or out while the link was exchanged: the link's session does not replace that.
        ignoreLink(u"the account changed while it was exchanged"_s);
        co_await service.revokeSession(*session);
        co_return;
    }
    try {
        // Stored before startAccount so the first token request after sign-in finds it.
        co_await service.adoptSession(*session);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        core::logLine(u"[AuthManager] The new session could not be stored: "_s + reasonOf(failure));
        finishSignInWait(failure);
        co_return;
    }
    if (generation != m_generation) {
        // Signed out while the session was stored: it goes again.
        try {
            co_await service.discardSession();
        } catch (const SecretStoreError& error) {
            core::logLine(u"[AuthManager] The link's session could not be removed from the secret store (%1)"_s.arg(
                QString::fromUtf8(error.what())));
        }
        co_await service.revokeSession(*session);
        co_return;
    }
    startAccount(*session);
    co_await loadProfile();
    // The waiting sign-in resumes only after the profile read, so it returns with the profile
    // loaded or its retry scheduled.
    if (self)
        finishSignInWait(nullptr);
}

QCoro::Task<void> AuthManager::signOut() {
    HostedAuthClient* service = client();
    if (!service)
        co_return;
    QPointer<AuthManager> self(this);
    // The local state is cleared only after the service call returns; if it throws, the error
    // propagates and the account stays signed in here.
    co_await service->signOut();
    if (self)
        clearState();
}

QCoro::Task<void> AuthManager::updateProfile(std::optional<QString> displayName,
                                             std::optional<QString> nativeLanguage, std::optional<QString> country) {
    HostedAuthClient* service = client();
    if (!service || !m_currentUserId)
        co_return;
    QPointer<AuthManager> self(this);
    // A field the caller could not have seen (the row was never read) is not cleared by leaving it out.
    const bool loaded = m_cachedProfile.has_value();
    QJsonObject values;
    if (displayName || loaded)
        values.insert(u"display_name"_s, jsonOrNull(displayName));
    if (nativeLanguage || loaded)
        values.insert(u"native_language"_s, jsonOrNull(nativeLanguage));
    if (country || loaded)
        values.insert(u"country"_s, jsonOrNull(country));
    // Written as a UTC ISO 8601 timestamp.
    values.insert(u"updated_at"_s, m_clock.now().toUTC().toString(Qt::ISODate));
    const quint64 generation = m_generation;
    co_await service->updateProfile(*m_currentUserId, values);
    if (!self || generation != m_generation)
        co_return;
    if (displayName || loaded)
        setDisplayName(displayName);
    if (nativeLanguage || loaded)
        setNativeLanguage(nativeLanguage);
    if (country || loaded)
        setCountry(country);
    // Read again so the cached profile matches what the service stored.
    co_await loadProfile();
}

// MARK: tokens

QCoro::Task<std::optional<QString>> AuthManager::currentAccessToken() {
    HostedAuthClient* service = client();
    if (!service)
        co_return std::nullopt;
    QPointer<AuthManager> self(this);
    std::optional<AuthSession> stored;
    try {
        stored = co_await service->currentSession();
    } catch (...) {
        co_return std::nullopt;
    }
    if (!self)
        co_return std::nullopt;
    // With a 30-second margin: expiresAt 1000 and now 960 leave 40, so the stored token is
    // returned; at now 975 only 25 remain and a refresh is made.
    if (stored->expiresAt - m_clock.now().toSecsSinceEpoch() >= refreshMarginSeconds) {
        loadProfileIfMissing();
        co_return stored->accessToken;
    }
    const std::optional<AuthSession> refreshed = co_await refreshStoredSession();
    if (!refreshed)
        co_return std::nullopt;
    co_return refreshed->accessToken;
}

QCoro::Task<std::optional<QString>> AuthManager::refreshAccessToken() {
    if (!client())
        co_return std::nullopt;
    const std::optional<AuthSession> refreshed = co_await refreshStoredSession();
    if (!refreshed)
        co_return std::nullopt;
    co_return refreshed->accessToken;
}

// MARK: observable fields

void AuthManager::setIsAuthenticated(bool value) {
    // Each setter emits its signal even when the value is unchanged.
    m_isAuthenticated = value;
    Q_EMIT isAuthenticatedChanged();
}
void AuthManager::setIsLoading(bool value) {
    m_isLoading = value;
    Q_EMIT isLoadingChanged();
}
void AuthManager::setCurrentUserId(std::optional<QString> value) {
    m_currentUserId = std::move(value);
    Q_EMIT currentUserIdChanged();
}
void AuthManager::setUserEmail(std::optional<QString> value) {
    m_userEmail = std::move(value);
    Q_EMIT userEmailChanged();
}
void AuthManager::setDisplayName(std::optional<QString> value) {
    m_displayName = std::move(value);
    Q_EMIT displayNameChanged();
}
void AuthManager::setNativeLanguage(std::optional<QString> value) {
    m_nativeLanguage = std::move(value);
    Q_EMIT nativeLanguageChanged();
}
void AuthManager::setCountry(std::optional<QString> value) {
    m_country = std::move(value);
    Q_EMIT countryChanged();
}

} // namespace pelio
