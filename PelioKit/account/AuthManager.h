#pragma once

#include "AuthSession.h"
#include "HostedAuthClient.h"
#include "app/AppConfiguration.h"
#include "app/UserProfile.h"
#include "backend/AccessTokenSource.h"
#include "core/Clock.h"
#include "core/OneShot.h"
#include "core/TaskHandle.h"

#include <QObject>
#include <QUrl>

#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace pelio {

class SecretStore;
namespace platform {
class BrowserOpener;
}

enum class SignInProvider { google, apple };

// The application's only gateway to the hosted auth/database service: restores the stored session at
// start-up, signs in with a provider or a one-time e-mail link, takes the session out of the link the browser
// hands back, signs out, hands bearer tokens to the backend, and reads and writes the user's profile row.
// Lives on the main thread.
class AuthManager : public QObject, public AccessTokenSource {
    Q_OBJECT
    Q_PROPERTY(bool isAuthenticated READ isAuthenticated NOTIFY isAuthenticatedChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
public:
    static constexpr std::chrono::seconds signInWaitLimit{300};
    static constexpr qint64 refreshMarginSeconds = 30;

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
    // Throws CancellationError when no link came within 300 seconds.
    QCoro::Task<void> signInWithOAuth(SignInProvider provider, QList<QPair<QString, QString>> queryParams);
    QCoro::Task<void> sendMagicLink(QString email);
    // Handles a link of the application's scheme that the browser handed back. Never fails.
    QCoro::Task<void> handleCallback(QUrl link);
    QCoro::Task<void> signOut();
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
    void applySession(const AuthSession& session);
    QCoro::Task<void> loadProfile();
    void clearState();
    void finishSignInWait(std::exception_ptr error);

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
};

} // namespace pelio
