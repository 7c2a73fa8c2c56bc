#pragma once

#include "AuthSession.h"
#include "HostedAuthClient.h"
#include "app/AppConfiguration.h"
#include "app/UserProfile.h"
#include "backend/AccessTokenSource.h"
#include "core/Clock.h"
#include "core/OneShot.h"
#include "core/TaskHandle.h"

#include <QList>
#include <QObject>
#include <QUrl>

#include <memory>
#include <optional>
#include <stdexcept>

class QNetworkAccessManager;

namespace pelio {

class SecretStore;
namespace platform {
class BrowserOpener;
}

enum class SignInProvider { google, apple };

// A sign-in was started while an account is signed in: a link never replaces the signed-in account, the
// user signs out first.
class AlreadySignedInError : public std::runtime_error {
public:
    AlreadySignedInError() : std::runtime_error("Already signed in: sign out first") {}
};

// The application's only gateway to the hosted auth/database service: restores the stored session at
// start-up, signs in with a provider or a one-time e-mail link, takes the session out of the link the browser
// hands back, signs out, hands bearer tokens to the backend, and reads and writes the user's profile row.
// Lives on the main thread.
//
// A link brings a session only while a sign-in started here waits for it (one at a time: a new sign-in ends
// the earlier one) and nobody is signed in. The session ends only when the service refuses its refresh
// token, at start-up or later; any other failure keeps it, to be refreshed again.
class AuthManager : public QObject, public AccessTokenSource {
    Q_OBJECT
    Q_PROPERTY(bool isAuthenticated READ isAuthenticated NOTIFY isAuthenticatedChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
public:
    static constexpr std::chrono::seconds signInWaitLimit{300};
    static constexpr qint64 refreshMarginSeconds = 30;
    // A profile that could not be read is asked for again, when tokens are handed out, after this long.
    static constexpr std::chrono::seconds profileRetryInterval{60};

    AuthManager(AppConfiguration configuration, QNetworkAccessManager& network, SecretStore& store,
                platform::BrowserOpener& browser, core::Clock& clock, QObject* parent = nullptr);
    ~AuthManager() override;

    bool isAuthenticated() const { return m_isAuthenticated; }
    bool isLoading() const { return m_isLoading; }
    const std::optional<QString>& currentUserId() const { return m_currentUserId; }
    const std::optional<QString>& userEmail() const { return m_userEmail; }
    const std::optional<QString>& displayName() const { return m_displayName; }
    const std::optional<QString>& nativeLanguage() const { return m_nativeLanguage; }
    const std::optional<QString>& country() const { return m_country; }
    const std::optional<UserProfile>& cachedProfile() const { return m_cachedProfile; }

    // Re-establishes the stored session at start-up. Never fails.
    QCoro::Task<void> restoreSession();
    // Opens the provider's sign-in in the browser and returns when its callback link has been handled.
    // Throws CancellationError when no link came within 300 seconds or a later sign-in took its place,
    // AlreadySignedInError while signed in.
    QCoro::Task<void> signInWithOAuth(SignInProvider provider, QList<QPair<QString, QString>> queryParams);
    // Throws AlreadySignedInError while signed in.
    QCoro::Task<void> sendMagicLink(QString email);
    // Handles a link of the application's scheme that the browser handed back. Never fails.
    QCoro::Task<void> handleCallback(QUrl link);
    QCoro::Task<void> signOut();
    // Saves the profile fields. While the profile has never been read, an absent field is left as the
    // service has it instead of being cleared.
    QCoro::Task<void> updateProfile(std::optional<QString> displayName, std::optional<QString> nativeLanguage,
                                    std::optional<QString> country);

    QCoro::Task<std::optional<QString>> currentAccessToken() override;
    QCoro::Task<std::optional<QString>> refreshAccessToken() override;

Q_SIGNALS:
    void isAuthenticatedChanged();
    void isLoadingChanged();
    void currentUserIdChanged();
    void userEmailChanged();
    void displayNameChanged();
    void nativeLanguageChanged();
    void countryChanged();

private:
    HostedAuthClient* client();
    // An account is signed in (at start-up or from a link): a new generation of the signed-in state.
    void startAccount(const AuthSession& session);
    void applySession(const AuthSession& session);
    QCoro::Task<std::optional<AuthSession>> refreshStoredSession();
    QCoro::Task<void> endRefusedSession();
    QCoro::Task<void> loadProfile();
    void loadProfileIfMissing();
    void clearState();
    void finishSignInWait(std::exception_ptr error);
    QCoro::Task<void> adoptLinkSession(HostedAuthClient& service, std::optional<AuthSession> session,
                                       std::exception_ptr failure, quint64 generation);
    void finishRestore();

    void setIsAuthenticated(bool value);
    void setIsLoading(bool value);
    void setCurrentUserId(std::optional<QString> value);
    void setUserEmail(std::optional<QString> value);
    void setDisplayName(std::optional<QString> value);
    void setNativeLanguage(std::optional<QString> value);
    void setCountry(std::optional<QString> value);

    AppConfiguration m_configuration;
    QNetworkAccessManager& m_network;
    SecretStore& m_store;
    platform::BrowserOpener& m_browser;
    core::Clock& m_clock;

    bool m_isAuthenticated = false;
    bool m_isLoading = false;
    std::optional<QString> m_currentUserId;
    std::optional<QString> m_userEmail;
    std::optional<QString> m_displayName;
    std::optional<QString> m_nativeLanguage;
    std::optional<QString> m_country;
    std::optional<UserProfile> m_cachedProfile;

    bool m_clientResolved = false;
    std::unique_ptr<HostedAuthClient> m_client;
    std::optional<core::OneShot<>> m_oauthContinuation;
    std::optional<core::TaskHandle<void>> m_oauthTimeoutTask;

    // Changes whenever an account is signed in or out, so that a task that resumes finds out whether the
    // account it worked for is still the signed-in one.
    quint64 m_generation = 0;
    // Counts sign-ins started (provider or e-mail); the latest one owns the loading state.
    quint64 m_signInAttempt = 0;
    bool m_restoring = false;
    QList<core::OneShot<>> m_afterRestore;
    bool m_linkInProgress = false;
    bool m_profileLoading = false;
    std::chrono::nanoseconds m_nextProfileAttempt{0};
};

} // namespace pelio
