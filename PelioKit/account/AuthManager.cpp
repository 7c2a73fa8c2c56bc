#include "AuthManager.h"

#include "app/PelioError.h"
#include "core/Cancellation.h"
#include "core/Log.h"
#include "platform/BrowserOpener.h"

#include <QJsonValue>

using namespace Qt::StringLiterals;

namespace pelio {

namespace {
QString providerName(SignInProvider provider) { return provider == SignInProvider::google ? u"google"_s : u"apple"_s; }

QJsonValue jsonOrNull(const std::optional<QString>& value) { return value ? QJsonValue(*value) : QJsonValue(); }
} // namespace

AuthManager::AuthManager(AppConfiguration configuration, QNetworkAccessManager& network, SecretStore& store,
                         platform::BrowserOpener& browser, core::Clock& clock, QObject* parent)
    : QObject(parent), m_configuration(std::move(configuration)), m_network(network), m_store(store),
      m_browser(browser), m_clock(clock) {}

AuthManager::~AuthManager() {
    if (m_oauthTimeoutTask)
        m_oauthTimeoutTask->cancel();
}

HostedAuthClient* AuthManager::client() {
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
    setIsLoading(true);
    std::optional<AuthSession> refreshed;
    bool unreachable = false;
    try {
        refreshed = co_await service->refreshSession();
    } catch (const HostedServiceError& error) {
        unreachable = error.isUnreachable();
    } catch (...) {
    }
    if (refreshed) {
        applySession(*refreshed);
        co_await loadProfile();
    } else if (unreachable) {
        // Offline at start-up is no reason to end the session on every device: keep the stored one; the next
        // token request refreshes it.
        try {
            applySession(co_await service->currentSession());
        } catch (...) {
            clearState();
        }
    } else {
        try {
            co_await service->signOut();
        } catch (...) {
        }
        clearState();
    }
    setIsLoading(false);
}

void AuthManager::applySession(const AuthSession& session) {
    setIsAuthenticated(true);
    setCurrentUserId(session.user.id.toLower());
    setUserEmail(session.user.email);
    if (const QJsonValue fullName = session.user.userMetadata.value(u"full_name"_s); fullName.isString())
        setDisplayName(fullName.toString());
}

QCoro::Task<void> AuthManager::loadProfile() {
    HostedAuthClient* service = client();
    if (!service || !m_currentUserId)
        co_return;
    try {
        const UserProfile profile = co_await service->selectProfile(*m_currentUserId);
        m_cachedProfile = profile;
        setDisplayName(profile.displayName);
        setNativeLanguage(profile.nativeLanguage);
        setCountry(profile.country);
    } catch (...) {
        // The user keeps the name of the account's metadata.
    }
}

void AuthManager::clearState() {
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
    setIsLoading(true);

    QUrl url;
    try {
        url = co_await service->providerSignInURL(providerName(provider), m_configuration.authRedirectURL(),
                                                  queryParams);
    } catch (...) {
        setIsLoading(false);
        throw;
    }
    m_browser.openURL(url);

    core::OneShot<> callback;
    m_oauthContinuation = callback;
    if (m_oauthTimeoutTask)
        m_oauthTimeoutTask->cancel();
    m_oauthTimeoutTask = core::startTask(this, [this, callback](core::CancellationToken token) -> QCoro::Task<void> {
        co_await m_clock.sleep(signInWaitLimit, token);
        // Only this sign-in's wait, and only while it still waits.
        if (!m_oauthContinuation || m_oauthContinuation->isResumed() || callback.isResumed())
            co_return;
        m_oauthContinuation.reset();
        setIsLoading(false);
        core::OneShot<> waiting = callback;
        waiting.fail(core::CancellationError());
    });

    try {
        co_await callback.wait();
    } catch (const core::CancellationError&) {
        throw;
    } catch (...) {
        setIsLoading(false);
        throw;
    }
}

QCoro::Task<void> AuthManager::sendMagicLink(QString email) {
    HostedAuthClient* service = client();
    if (!service)
        throw PelioError::configMissing(u"Supabase not configured"_s);
    setIsLoading(true);
    try {
        co_await service->sendEmailLink(email, m_configuration.signInCallbackURL());
    } catch (...) {
        setIsLoading(false);
        throw;
    }
    setIsLoading(false);
}

void AuthManager::finishSignInWait(std::exception_ptr error) {
    if (!m_oauthContinuation)
        return;
    core::OneShot<> waiting = *m_oauthContinuation;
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
    std::optional<AuthSession> session;
    std::exception_ptr failure;
    try {
        session = co_await service->sessionFromLink(link);
    } catch (...) {
        failure = std::current_exception();
    }
    if (session) {
        applySession(*session);
        co_await loadProfile();
    }
    // A magic link finds nobody waiting: its failure is dropped.
    finishSignInWait(failure);
}

QCoro::Task<void> AuthManager::signOut() {
    HostedAuthClient* service = client();
    if (!service)
        co_return;
    co_await service->signOut();
    clearState();
}

QCoro::Task<void> AuthManager::updateProfile(std::optional<QString> displayName,
                                             std::optional<QString> nativeLanguage, std::optional<QString> country) {
    HostedAuthClient* service = client();
    if (!service || !m_currentUserId)
        co_return;
    const QJsonObject values{
        {u"display_name"_s, jsonOrNull(displayName)},
        {u"native_language"_s, jsonOrNull(nativeLanguage)},
        {u"country"_s, jsonOrNull(country)},
        {u"updated_at"_s, m_clock.now().toUTC().toString(Qt::ISODate)},
    };
    co_await service->updateProfile(*m_currentUserId, values);
    setDisplayName(displayName);
    setNativeLanguage(nativeLanguage);
    setCountry(country);
    co_await loadProfile();
}

// MARK: tokens

QCoro::Task<std::optional<QString>> AuthManager::currentAccessToken() {
    HostedAuthClient* service = client();
    if (!service)
        co_return std::nullopt;
    try {
        const AuthSession session = co_await service->currentSession();
        if (session.expiresAt - m_clock.now().toSecsSinceEpoch() >= refreshMarginSeconds)
            co_return session.accessToken;
        const AuthSession refreshed = co_await service->refreshSession();
        co_return refreshed.accessToken;
    } catch (...) {
        co_return std::nullopt;
    }
}

QCoro::Task<std::optional<QString>> AuthManager::refreshAccessToken() {
    HostedAuthClient* service = client();
    if (!service)
        co_return std::nullopt;
    try {
        const AuthSession refreshed = co_await service->refreshSession();
        applySession(refreshed);
        co_return refreshed.accessToken;
    } catch (...) {
        co_return std::nullopt;
    }
}

// MARK: observable fields

void AuthManager::setIsAuthenticated(bool value) {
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
