#pragma once

#include "AuthStore.h"
#include "HttpService.h"

#include <QStringList>

#include <functional>

namespace lb {

struct AuthServiceSettings {
    QString anonKey;           // the public client key every API call must carry as "apikey"
    QString publicUrl;         // where this service is reached, e.g. "http://127.0.0.1:54321"
    QString siteUrl;           // redirect used when a requested one is not allowed
    QStringList allowedRedirects; // exact URLs (or prefixes ending in "*") a sign-in may return to
    QString outboxPath;        // one JSON line per "sent" mail; empty: console only
};

// The hosted auth/database service's wire subset: /auth/v1 (authorize page, otp, verify, token, logout, user)
// and /rest/v1/profiles (select and update of the caller's own row).
class AuthService {
public:
    using LogLine = std::function<void(const QString&)>;
    AuthService(AuthStore& store, AuthServiceSettings settings, LogLine log);

    // Answers every request; a failed statement of the store becomes a 500 answer, never a success.
    HttpResponse handle(const HttpRequest& request);

private:
    HttpResponse route(const HttpRequest& request);
    HttpResponse otp(const HttpRequest& request);
    HttpResponse verify(const HttpRequest& request);
    HttpResponse authorizePage(const HttpRequest& request);
    HttpResponse authorizeSubmit(const HttpRequest& request);
    HttpResponse token(const HttpRequest& request);
    HttpResponse logout(const HttpRequest& request);
    HttpResponse user(const HttpRequest& request);
    HttpResponse profiles(const HttpRequest& request);

    QString allowedRedirect(const QString& requested) const;
    HttpResponse completeSignIn(const UserRecord& user, const PendingSignIn& pending);
    HttpResponse sessionResponse(const IssuedSession& session) const;
    void sendLink(const PendingSignIn& pending);
    void deliverLink(const QString& email, const QString& link);

    AuthStore& m_store;
    AuthServiceSettings m_settings;
    LogLine m_log;
};

} // namespace lb
