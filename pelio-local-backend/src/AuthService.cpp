/*
 * Serves the auth and profile HTTP endpoints on top of AuthStore. handle wraps route so that a
 * StoreError becomes a 500 answer; route lets the two browser pages through without a key, checks
 * the apikey header on every other API path, and hands each request to one handler. Sign-in takes
 * two steps joined by a PendingSignIn record kept in the store: otp or the authorize page records
 * the PKCE challenge and redirect target, then verify or the form submission turns it into a
 * one-time code sent to that target, which token exchanges for a session. An address that already
 * has an account is reached only through a link written to the log and an optional outbox file.
 * profiles answers GET, HEAD and PATCH on the caller's own row, with database-style error bodies.
 */
#include "AuthService.h"

#include "Secrets.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUrl>

using namespace Qt::StringLiterals;

namespace lb {
namespace {

// Auth-style error body: "code" repeats the HTTP status as a number, "error_code" is the
// machine-readable word and "msg" the human text.
HttpResponse authError(int status, const QString& errorCode, const QString& message) {
    return HttpResponse::json(status, QJsonObject{{u"code"_s, status}, {u"error_code"_s, errorCode}, {u"msg"_s, message}});
}

// REST-style error body with a string code; "details" and "hint" are always present, and both are
// null unless details is passed.
HttpResponse restError(int status, const QString& code, const QString& message, const QJsonValue& details = {}) {
    return HttpResponse::json(status, QJsonObject{{u"code"_s, code},
                                                  {u"details"_s, details.isUndefined() ? QJsonValue() : details},
                                                  {u"hint"_s, QJsonValue()},
                                                  {u"message"_s, message}});
}

bool validEmail(const QString& email) {
    static const QRegularExpression pattern(u"^[^@\\s<>\"]+@[^@\\s<>\"]+\\.[^@\\s<>\"]+$"_s);
    return email.size() <= 254 && pattern.match(email).hasMatch();
}

// toHtmlEscaped covers &, <, > and the double quote; the apostrophe is added so that values can
// also sit inside single-quoted attributes.
QString htmlEscape(const QString& text) { return text.toHtmlEscaped().replace(u'\'', u"&#39;"_s); }

// Appends query items (or a fragment) to a redirect target.
QString withQuery(const QString& target, const QList<QPair<QString, QString>>& items, bool fragment) {
    QUrlQuery query;
    for (const auto& [k, v] : items)
        query.addQueryItem(k, QString::fromLatin1(QUrl::toPercentEncoding(v)));
    const QString encoded = query.toString(QUrl::FullyEncoded);
    if (fragment)
        return target + u"#"_s + encoded;
    // A target that already has a query gets "&", otherwise "?", so existing parameters are kept.
    return target + (target.contains(u'?') ? u"&"_s : u"?"_s) + encoded;
}

HttpResponse tooSoon(qint64 waitSeconds) {
    // A wait of 42 gives the message "after 42 seconds" and the header "Retry-After: 42", so the
    // client can read the delay either way.
    HttpResponse response = authError(
        429, u"over_email_send_rate_limit"_s,
        u"For security purposes, you can only request this after %1 seconds."_s.arg(waitSeconds));
    response.headers.append(qMakePair(QByteArray("Retry-After"), QByteArray::number(waitSeconds)));
    return response;
}

// Sign-in here always uses PKCE: a session never travels in a redirect, where any program that handles the
// callback link could read it, and a code is worth nothing without the verifier its requester kept.
std::optional<HttpResponse> pkceProblem(const QString& challenge, const QString& method) {
    // An empty challenge is checked first, so a request with neither field gets the "PKCE is
    // required" message rather than the one about the method.
    if (challenge.isEmpty()) {
        return authError(400, u"validation_failed"_s,
                         u"PKCE is required: send code_challenge and code_challenge_method (s256)"_s);
    }
    // Both callers lowercase the method before this check, so "S256" is accepted as "s256"; an
    // empty or absent method is rejected.
    if (method != u"s256"_s && method != u"plain"_s)
        return authError(400, u"validation_failed"_s, u"Unsupported code challenge method"_s);
    if (challenge.size() > 128)
        return authError(400, u"validation_failed"_s, u"Code challenge too long"_s);
    return std::nullopt;
}

HttpResponse noticePage(int status, const QString& title, const QString& text) {
    // The title fills %1 twice, once in <title> and once in <h1>; both strings are escaped before
    // they are inserted.
    return HttpResponse::html(
        status, u"<!doctype html><html><head><meta charset=\"utf-8\"><title>%1</title>"
                "<style>body{font-family:sans-serif;max-width:28em;margin:4em auto}</style></head>"
                "<body><h1>%1</h1><p>%2</p></body></html>"_s.arg(htmlEscape(title), htmlEscape(text)));
}

// An RFC 3339 date-time (the ISO 8601 profile the client writes): date, time and zone all present.
bool isTimestamp(const QString& text) {
    static const QRegularExpression pattern(
        u"^([0-9]{4})-([0-9]{2})-([0-9]{2})[Tt ]([0-9]{2}):([0-9]{2}):([0-9]{2})(\\.[0-9]{1,9})?"
        "(?:[Zz]|[+-]([0-9]{2}):([0-9]{2}))$"_s);
    const QRegularExpressionMatch m = pattern.match(text);
    if (!m.hasMatch())
        return false;
    // Groups 1-3 are the date and 4-6 the time; 7 is the fraction and is not checked. Groups 8-9
    // are the offset and stay empty for "Z", which counts as 0.
    auto number = [&m](int group) { return m.captured(group).isEmpty() ? 0 : m.captured(group).toInt(); };
    // QDate rejects month 13 or day 31 of a 30-day month. A seconds value of 60 is let through for
    // a leap second.
    return QDate(number(1), number(2), number(3)).isValid() && number(4) <= 23 && number(5) <= 59 &&
           number(6) <= 60 && number(8) <= 23 && number(9) <= 59;
}

HttpResponse timestampError(const QString& value) {
    // At most 64 characters of the rejected value are quoted back in the message.
    return restError(400, u"22007"_s,
                     u"invalid input syntax for type timestamp with time zone: \"%1\""_s.arg(value.left(64)));
}

// The only names that select and filters accept; when there is no select, it is also the order in
// which the columns are projected.
const QStringList profileColumns{u"id"_s, u"display_name"_s, u"avatar_url"_s, u"native_language"_s, u"country"_s,
                                 u"updated_at"_s};
// Every profile column except "id", which PATCH treats on its own.
const QStringList updatableColumns{u"display_name"_s, u"avatar_url"_s, u"native_language"_s, u"country"_s,
                                   u"updated_at"_s};
// Columns whose filter values and PATCH values must pass isTimestamp.
const QStringList timestampColumns{u"updated_at"_s};
// Counted in QString units (UTF-16), not in bytes.
constexpr qsizetype maxProfileValueLength = 2000;

} // namespace

// Holds the store by reference, so the store must outlive this service.
AuthService::AuthService(AuthStore& store, AuthServiceSettings settings, LogLine log)
    : m_store(store), m_settings(std::move(settings)), m_log(std::move(log)) {}

HttpResponse AuthService::handle(const HttpRequest& request) {
    try {
        // Only StoreError is caught here. The log line truncates the method to 16 bytes and the
        // path to 64 characters, and /rest/v1/ paths get the REST-style body so that a database
        // client can parse it.
        return route(request);
    } catch (const StoreError& error) {
        m_log(u"[Auth] %1 %2 failed in the store: %3"_s.arg(QString::fromLatin1(request.method.left(16)),
                                                           request.path.left(64), QString::fromUtf8(error.what())));
        if (request.path.startsWith(u"/rest/v1/"_s))
            return restError(500, u"XX000"_s, u"The database could not complete the request"_s);
        return authError(500, u"unexpected_failure"_s, u"The account store could not complete the request"_s);
    }
}

HttpResponse AuthService::route(const HttpRequest& request) {
    const QString& path = request.path;
    // Pages a browser opens carry no key; everything else is an API call and must.
    if (path == u"/auth/v1/authorize"_s) {
        if (request.method == "GET")
            return authorizePage(request);
        if (request.method == "POST")
            return authorizeSubmit(request);
        return authError(405, u"method_not_allowed"_s, u"Method not allowed"_s);
    }
    // Only GET reaches verify without a key; any other method on this path falls through to the
    // key check and then to the 404 at the end.
    if (path == u"/auth/v1/verify"_s && request.method == "GET")
        return verify(request);

    const bool known = path.startsWith(u"/auth/v1/"_s) || path.startsWith(u"/rest/v1/"_s);
    // Paths outside both prefixes get 404 before any key check, so this answer does not depend on
    // the key.
    if (!known)
        return HttpResponse::json(404, QJsonObject{{u"message"_s, u"no route matched with those values"_s}});
    const QByteArray apikey = request.header("apikey");
    if (apikey.isEmpty())
        return HttpResponse::json(401, QJsonObject{{u"message"_s, u"No API key found in request"_s}});
    // The key is compared with constantTimeEquals; a missing key and a wrong key get different
    // messages.
    if (!constantTimeEquals(apikey, m_settings.anonKey.toUtf8()))
        return HttpResponse::json(401, QJsonObject{{u"message"_s, u"Invalid API key"_s}});

    // Every /rest/v1/ path and method goes to profiles, which answers unknown tables and methods
    // itself.
    if (path.startsWith(u"/rest/v1/"_s))
        return profiles(request);
    if (path == u"/auth/v1/otp"_s && request.method == "POST")
        return otp(request);
    if (path == u"/auth/v1/token"_s && request.method == "POST")
        return token(request);
    if (path == u"/auth/v1/logout"_s && request.method == "POST")
        return logout(request);
    if (path == u"/auth/v1/user"_s && request.method == "GET")
        return user(request);
    return authError(404, u"not_found"_s, u"Not found"_s);
}

QString AuthService::allowedRedirect(const QString& requested) const {
    if (requested.isEmpty())
        return m_settings.siteUrl;
    for (const QString& allowed : m_settings.allowedRedirects) {
        if (allowed.endsWith(u'*') ? requested.startsWith(allowed.chopped(1)) : requested == allowed)
            return requested;
    }
    // Not on the list: never send a code to an unknown place.
    return m_settings.siteUrl;
}

void AuthService::sendLink(const PendingSignIn& pending) {
    // The store creates the token that the link carries; verify later gives it back to
    // consumeOneTimeLink.
    const QString tokenValue = m_store.createOneTimeLink(pending);
    QUrlQuery linkQuery;
    linkQuery.addQueryItem(u"token"_s, tokenValue);
    linkQuery.addQueryItem(u"type"_s, u"magiclink"_s);
    // The redirect target is percent-encoded before it is added, so its own query and fragment
    // characters stay inside the single redirect_to value.
    linkQuery.addQueryItem(u"redirect_to"_s, QString::fromLatin1(QUrl::toPercentEncoding(pending.redirectTo)));
    deliverLink(pending.email, m_settings.publicUrl + u"/auth/v1/verify?"_s + linkQuery.toString(QUrl::FullyEncoded));
}

void AuthService::deliverLink(const QString& email, const QString& link) {
    // The link is always logged, so the console alone is enough to finish a sign-in when
    // outboxPath is empty.
    m_log(u"[Auth] One-time sign-in link for %1: %2"_s.arg(email, link));
    if (m_settings.outboxPath.isEmpty())
        return;
    QFile outbox(m_settings.outboxPath);
    // A failed open is only logged: the caller has already answered success and nothing is rolled
    // back.
    if (!outbox.open(QIODevice::Append | QIODevice::Text)) {
        m_log(u"[Auth] Cannot write the outbox %1"_s.arg(m_settings.outboxPath));
        return;
    }
    // Owner-only permissions are set after open, since open in append mode may create the file.
    outbox.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QJsonObject mail{{u"to"_s, email},
                           {u"subject"_s, u"Your Pelio sign-in link"_s},
                           {u"link"_s, link},
                           {u"sent_at"_s, QDateTime::currentDateTimeUtc().toString(Qt::ISODate)}};
    // One compact JSON object per line, so the outbox can be read line by line.
    outbox.write(QJsonDocument(mail).toJson(QJsonDocument::Compact) + '\n');
}

HttpResponse AuthService::otp(const HttpRequest& request) {
    const auto body = request.jsonObjectBody();
    if (!body)
        return authError(400, u"bad_json"_s, u"Could not parse request body as JSON"_s);
    const QJsonValue emailValue = body->value(u"email"_s);
    if (!emailValue.isString())
        return authError(400, u"validation_failed"_s, u"An email address is required"_s);
    const QString email = emailValue.toString().trimmed().toLower();
    if (!validEmail(email))
        return authError(400, u"email_address_invalid"_s, u"Unable to validate email address: invalid format"_s);
    const QJsonValue createUser = body->value(u"create_user"_s);
    // create_user may be absent, but if present it must be a boolean; a string such as "false" is
    // rejected.
    if (!createUser.isUndefined() && !createUser.isBool())
        return authError(400, u"validation_failed"_s, u"create_user must be a boolean"_s);
    PendingSignIn pending;
    pending.email = email;
    pending.codeChallenge = body->value(u"code_challenge"_s).toString();
    pending.codeChallengeMethod = body->value(u"code_challenge_method"_s).toString().toLower();
    if (const auto problem = pkceProblem(pending.codeChallenge, pending.codeChallengeMethod))
        return *problem;
    // toBool(true) makes an absent create_user allow sign-up; only an explicit false blocks an
    // unknown address, with 422.
    if (!m_store.userByEmail(email) && !createUser.toBool(true))
        return authError(422, u"otp_disabled"_s, u"Signups not allowed for otp"_s);
    // The rate limit is checked only after every validation, so a malformed request never reports
    // a wait.
    if (const qint64 wait = m_store.linkWaitSeconds(email); wait > 0)
        return tooSoon(wait);
    // redirect_to comes from the URL query, not the JSON body, and is filtered through
    // allowedRedirect.
    pending.redirectTo = allowedRedirect(request.query.queryItemValue(u"redirect_to"_s, QUrl::FullyDecoded));
    sendLink(pending);
    return HttpResponse::json(200, QJsonObject{});
}

HttpResponse AuthService::verify(const HttpRequest& request) {
    const QString type = request.query.queryItemValue(u"type"_s);
    const QString tokenValue = request.query.queryItemValue(u"token"_s);
    const QString fallback = allowedRedirect(request.query.queryItemValue(u"redirect_to"_s, QUrl::FullyDecoded));
    // Only these three type values are looked up; any other type or an empty token skips the store
    // and is treated as an invalid link.
    const auto pending = (type == u"magiclink"_s || type == u"signup"_s || type == u"email"_s) && !tokenValue.isEmpty()
                             ? m_store.consumeOneTimeLink(tokenValue)
                             : std::nullopt;
    if (!pending) {
        // Every failure gives the same error, in the fragment, at the fallback target, because no
        // pending record is known to supply its own target.
        return HttpResponse::redirect(withQuery(fallback,
                                                {{u"error"_s, u"access_denied"_s},
                                                 {u"error_code"_s, u"otp_expired"_s},
                                                 {u"error_description"_s, u"Email link is invalid or has expired"_s}},
                                                true));
    }
    std::optional<UserRecord> account = m_store.userByEmail(pending->email);
    // A link can reach an address with no account yet (otp with sign-up allowed); the account is
    // created here with empty metadata.
    if (!account)
        account = m_store.createUser(pending->email, QJsonObject{});
    return completeSignIn(*account, *pending);
}

HttpResponse AuthService::completeSignIn(const UserRecord& account, const PendingSignIn& pending) {
    // Errors go in the fragment, but the code below goes in the query, where the receiving page or
    // app reads it.
    if (pending.codeChallenge.isEmpty()) {
        // Only a sign-in begun before PKCE was required can get here; it is not completed.
        return HttpResponse::redirect(withQuery(pending.redirectTo,
                                                {{u"error"_s, u"invalid_request"_s},
                                                 {u"error_code"_s, u"validation_failed"_s},
                                                 {u"error_description"_s, u"PKCE is required; sign in again"_s}},
                                                true));
    }
    // The code is bound to the challenge and method, so token can later check the verifier against
    // them.
    const QString code =
        m_store.createAuthCode(account.id, pending.codeChallenge, pending.codeChallengeMethod, pending.provider);
    m_log(u"[Auth] Signed in %1 (%2); code sent to %3"_s.arg(account.email, pending.provider, pending.redirectTo));
    return HttpResponse::redirect(withQuery(pending.redirectTo, {{u"code"_s, code}}, false));
}

HttpResponse AuthService::authorizePage(const HttpRequest& request) {
    // Only these two names are accepted and neither provider is contacted; the name only selects
    // the page wording and is stored in the pending record.
    const QString provider = request.query.queryItemValue(u"provider"_s).toLower();
    if (provider != u"google"_s && provider != u"apple"_s)
        return authError(400, u"validation_failed"_s, u"Unsupported provider: provider is not enabled"_s);
    PendingSignIn pending;
    pending.provider = provider;
    pending.redirectTo = allowedRedirect(request.query.queryItemValue(u"redirect_to"_s, QUrl::FullyDecoded));
    pending.codeChallenge = request.query.queryItemValue(u"code_challenge"_s, QUrl::FullyDecoded);
    pending.codeChallengeMethod = request.query.queryItemValue(u"code_challenge_method"_s).toLower();
    if (const auto problem = pkceProblem(pending.codeChallenge, pending.codeChallengeMethod))
        return *problem;
    // The pending record's id goes into the page as the hidden "request" field, which
    // authorizeSubmit uses to find the record again.
    const QString id = m_store.createPendingAuthorize(pending);
    const QString providerName = provider == u"google"_s ? u"Google"_s : u"Apple"_s;
    const QString page =
        u"<!doctype html><html><head><meta charset=\"utf-8\"><title>Pelio local sign-in</title>"
        "<style>body{font-family:sans-serif;max-width:28em;margin:4em auto}input{display:block;width:100%%;"
        "margin:.3em 0 1em;padding:.4em}button{padding:.5em 1.5em}</style></head><body>"
        "<h1>Sign in (local %1)</h1><p>No %1 account is contacted. A new e-mail address gets its account at "
        "once and you are sent back to <code>%2</code>; an address that already has an account is sent a "
        "one-time sign-in link instead (printed on the local backend's console and kept in its outbox).</p>"
        "<form method=\"post\" action=\"/auth/v1/authorize\">"
        "<input type=\"hidden\" name=\"request\" value=\"%3\">"
        "<label>E-mail<input type=\"email\" name=\"email\" required autofocus></label>"
        "<label>Name<input type=\"text\" name=\"name\"></label>"
        "<button type=\"submit\">Continue</button></form></body></html>"_s.arg(htmlEscape(providerName),
                                                                              htmlEscape(pending.redirectTo),
                                                                              htmlEscape(id));
    return HttpResponse::html(200, page);
}

HttpResponse AuthService::authorizeSubmit(const HttpRequest& request) {
    if (!request.header("Content-Type").startsWith("application/x-www-form-urlencoded"))
        return authError(415, u"validation_failed"_s, u"Expected a form submission"_s);
    // Form encoding writes spaces as "+", which QUrlQuery does not decode, so they are replaced
    // before parsing.
    const QUrlQuery form(QString::fromUtf8(request.body).replace(u'+', u' '));
    const QString email = form.queryItemValue(u"email"_s, QUrl::FullyDecoded).trimmed().toLower();
    const QString name = form.queryItemValue(u"name"_s, QUrl::FullyDecoded).trimmed().left(200);
    // The email is validated before the pending record is consumed, so a mistyped address does not
    // use up the request.
    if (!validEmail(email))
        return authError(400, u"email_address_invalid"_s, u"Unable to validate email address: invalid format"_s);
    const auto pending = m_store.consumePendingAuthorize(form.queryItemValue(u"request"_s, QUrl::FullyDecoded));
    if (!pending)
        return authError(400, u"flow_state_not_found"_s, u"Sign-in request expired or already used; start again"_s);
    // The account check comes after the record is consumed; both branches below work from this
    // copy of the record.
    if (m_store.userByEmail(email)) {
        // This page proves nothing about who submits it: an existing account is reached only through a link
        // sent to its address, which then completes this same sign-in.
        if (const qint64 wait = m_store.linkWaitSeconds(email); wait > 0) {
            return noticePage(429, u"Try again shortly"_s,
                              u"A sign-in link was sent to this address moments ago; a new one can be sent in %1 "
                              "seconds."_s.arg(wait));
        }
        // The link carries the authorize request's PKCE challenge, provider and redirect target,
        // so verify finishes the same sign-in through completeSignIn.
        PendingSignIn link = *pending;
        link.email = email;
        sendLink(link);
        return noticePage(200, u"Check your mail"_s,
                          u"This address already has an account, so a one-time sign-in link was sent to it. "
                          "Open that link to finish signing in."_s);
    }
    // A non-empty name, already capped at 200 characters, is stored under both "full_name" and
    // "name".
    QJsonObject metadata{{u"email"_s, email}, {u"provider"_s, pending->provider}};
    if (!name.isEmpty()) {
        metadata.insert(u"full_name"_s, name);
        metadata.insert(u"name"_s, name);
    }
    return completeSignIn(m_store.createUser(email, metadata), *pending);
}

HttpResponse AuthService::sessionResponse(const IssuedSession& session) const {
    // expires_in and expires_at come from the store unchanged; the user object uses the same
    // userJson form as the user endpoint.
    return HttpResponse::json(200, QJsonObject{{u"access_token"_s, session.accessToken},
                                               {u"token_type"_s, u"bearer"_s},
                                               {u"expires_in"_s, session.expiresIn},
                                               {u"expires_at"_s, session.expiresAt},
                                               {u"refresh_token"_s, session.refreshToken},
                                               {u"user"_s, m_store.userJson(session.user)}});
}

HttpResponse AuthService::token(const HttpRequest& request) {
    const auto body = request.jsonObjectBody();
    if (!body)
        return authError(400, u"bad_json"_s, u"Could not parse request body as JSON"_s);
    // The grant type is read from the URL query, while its fields come from the JSON body.
    const QString grant = request.query.queryItemValue(u"grant_type"_s);
    if (grant == u"pkce"_s) {
        const QJsonValue code = body->value(u"auth_code"_s);
        const QJsonValue verifier = body->value(u"code_verifier"_s);
        // An empty verifier passes this check and is left to the store's comparison.
        if (!code.isString() || !verifier.isString() || code.toString().isEmpty())
            return authError(400, u"validation_failed"_s, u"invalid request: both auth code and code verifier should be non-empty"_s);
        AuthStore::CodeError error = AuthStore::CodeError::none;
        const auto userId = m_store.consumeAuthCode(code.toString(), verifier.toString(), &error);
        if (!userId) {
            // expired gives 400, badVerifier 403, and none or any other error gives 404.
            switch (error) {
            case AuthStore::CodeError::expired:
                return authError(400, u"flow_state_expired"_s, u"Flow state has expired"_s);
            case AuthStore::CodeError::badVerifier:
                return authError(403, u"bad_code_verifier"_s, u"code challenge does not match previously saved code verifier"_s);
            default:
                return authError(404, u"flow_state_not_found"_s, u"invalid flow state, no valid flow state found"_s);
            }
        }
        const auto account = m_store.userById(*userId);
        if (!account)
            return authError(404, u"user_not_found"_s, u"User not found"_s);
        return sessionResponse(m_store.createSession(*account, u"pkce"_s));
    }
    if (grant == u"refresh_token"_s) {
        const QJsonValue refreshToken = body->value(u"refresh_token"_s);
        if (!refreshToken.isString() || refreshToken.toString().isEmpty())
            return authError(400, u"validation_failed"_s, u"Refresh token is required"_s);
        AuthStore::RefreshError error = AuthStore::RefreshError::none;
        const auto session = m_store.refresh(refreshToken.toString(), &error);
        if (!session) {
            if (error == AuthStore::RefreshError::alreadyUsed) {
                // This branch is logged because the store reports a reuse of a rotated refresh
                // token.
                m_log(u"[Auth] A rotated refresh token was used again; its session is revoked"_s);
                return authError(400, u"refresh_token_already_used"_s, u"Invalid Refresh Token: Already Used"_s);
            }
            return authError(400, u"refresh_token_not_found"_s, u"Invalid Refresh Token: Refresh Token Not Found"_s);
        }
        return sessionResponse(*session);
    }
    return authError(400, u"validation_failed"_s, u"unsupported_grant_type"_s);
}

HttpResponse AuthService::logout(const HttpRequest& request) {
    const auto claims = m_store.verifyAccessToken(request.bearerToken());
    if (!claims)
        return authError(401, u"no_authorization"_s, u"This endpoint requires a valid Bearer token"_s);
    const QString scope = request.query.queryItemValue(u"scope"_s);
    if (!scope.isEmpty() && scope != u"global"_s && scope != u"local"_s && scope != u"others"_s)
        return authError(400, u"validation_failed"_s, u"Unsupported logout scope"_s);
    // An empty scope counts as "global"; other values are passed on as given.
    m_store.signOut(*claims, scope.isEmpty() ? u"global"_s : scope);
    return HttpResponse::empty(204);
}

HttpResponse AuthService::user(const HttpRequest& request) {
    const auto claims = m_store.verifyAccessToken(request.bearerToken());
    if (!claims)
        return authError(401, u"no_authorization"_s, u"This endpoint requires a valid Bearer token"_s);
    const auto account = m_store.userById(claims->userId);
    if (!account)
        return authError(404, u"user_not_found"_s, u"User not found"_s);
    return HttpResponse::json(200, m_store.userJson(*account));
}

HttpResponse AuthService::profiles(const HttpRequest& request) {
    // mid(9) strips "/rest/v1/", so "/rest/v1/posts" reports the table "posts".
    if (request.path != u"/rest/v1/profiles"_s) {
        return restError(404, u"PGRST205"_s,
                         u"Could not find the table '%1' in the schema cache"_s.arg(request.path.mid(9).left(64)));
    }
    // Who is asking: the public key alone is the anonymous role, which sees no profile.
    const QString bearer = request.bearerToken();
    std::optional<AccessClaims> claims;
    // A bearer equal to the public key, or no bearer, stays anonymous with no claims, and so sees
    // no row; any other bearer must verify or gets 401.
    if (!bearer.isEmpty() && !constantTimeEquals(bearer.toUtf8(), m_settings.anonKey.toUtf8())) {
        claims = m_store.verifyAccessToken(bearer);
        if (!claims)
            return restError(401, u"PGRST301"_s, u"JWT expired or invalid"_s);
    }

    QStringList selected = profileColumns;
    QList<QPair<QString, QString>> filters;
    for (const auto& [key, value] : request.query.queryItems(QUrl::FullyDecoded)) {
        if (key == u"select"_s) {
            // "*" or an empty select keeps all columns. A list such as "id,country" projects only
            // those two, and any unknown name gives 42703.
            if (value.trimmed() == u"*"_s || value.isEmpty())
                continue;
            selected.clear();
            for (const QString& column : value.split(u',')) {
                const QString c = column.trimmed();
                if (!profileColumns.contains(c))
                    return restError(400, u"42703"_s, u"column profiles.%1 does not exist"_s.arg(c.left(64)));
                selected.append(c);
            }
        } else if (key == u"order"_s || key == u"limit"_s || key == u"offset"_s || key == u"columns"_s) {
            // Paging and column hints are accepted and ignored, since at most one row is ever
            // returned.
            continue;
        } else if (profileColumns.contains(key)) {
            // Only "eq." filters are supported. For example "id=eq.abc" becomes the pair (id,
            // abc), and an "updated_at" filter must also pass isTimestamp.
            if (!value.startsWith(u"eq."_s))
                return restError(400, u"PGRST100"_s, u"Only eq filters are supported on profiles"_s);
            if (timestampColumns.contains(key) && !isTimestamp(value.mid(3)))
                return timestampError(value.mid(3));
            filters.append({key, value.mid(3)});
        } else {
            return restError(400, u"42703"_s, u"column profiles.%1 does not exist"_s.arg(key.left(64)));
        }
    }

    // Row-level rule: a signed-in user sees and changes only the row whose id is their own.
    std::optional<QJsonObject> row = claims ? m_store.profile(claims->userId) : std::nullopt;
    auto matches = [&filters](const QJsonObject& r) {
        for (const auto& [column, value] : filters) {
            // A null column never matches, even "eq." with an empty value, although toString turns
            // null into "".
            if (r.value(column).toString() != value || r.value(column).isNull())
                return false;
        }
        return true;
    };
    // A row that fails any filter is dropped, and the answer is then empty rather than an error.
    if (row && !matches(*row))
        row.reset();

    if (request.method == "PATCH") {
        const auto body = request.jsonObjectBody();
        if (!body)
            return restError(400, u"PGRST102"_s, u"Empty or invalid json"_s);
        // Every key is checked before anything is written, so a rejected body changes nothing.
        for (auto it = body->begin(); it != body->end(); ++it) {
            if (it.key() == u"id"_s) {
                // "id" may appear only when it equals the caller's own id; it is then skipped, not
                // written.
                if (!claims || it.value().toString() != claims->userId)
                    return restError(403, u"42501"_s, u"new row violates row-level security policy for table \"profiles\""_s);
                continue;
            }
            if (!updatableColumns.contains(it.key()))
                return restError(400, u"PGRST204"_s,
                                 u"Could not find the '%1' column of 'profiles' in the schema cache"_s.arg(it.key().left(64)));
            // null is allowed and counts as length 0 in the size check below.
            if (!it.value().isString() && !it.value().isNull())
                return restError(400, u"22P02"_s, u"invalid input syntax for type text"_s);
            if (it.value().toString().size() > maxProfileValueLength)
                return restError(400, u"22001"_s, u"value too long for type text"_s);
            if (timestampColumns.contains(it.key()) && it.value().isString() && !isTimestamp(it.value().toString()))
                return timestampError(it.value().toString());
        }
        // The update is written only when a row was found, meaning the caller is signed in and all
        // filters matched; otherwise the answer is still 204 or an empty result.
        if (row) {
            m_store.updateProfile(claims->userId, *body);
            // The row is read again so that a representation shows the stored values after the
            // update.
            row = m_store.profile(claims->userId);
        }
        if (!request.header("Prefer").contains("return=representation"))
            return HttpResponse::empty(204);
    } else if (request.method != "GET" && request.method != "HEAD") {
        return restError(405, u"PGRST117"_s, u"Unsupported HTTP method"_s);
    }

    QJsonArray rows;
    if (row) {
        QJsonObject projected;
        // Columns are projected in the order of the select list.
        for (const QString& column : selected)
            projected.insert(column, row->value(column));
        rows.append(projected);
    }
    if (request.header("Accept").contains("application/vnd.pgrst.object+json")) {
        // With this Accept header, exactly one row is required; an anonymous caller gets 406 with
        // details "The result contains 0 rows".
        if (rows.size() != 1) {
            return restError(406, u"PGRST116"_s, u"Cannot coerce the result to a single JSON object"_s,
                             u"The result contains %1 rows"_s.arg(rows.size()));
        }
        HttpResponse response = HttpResponse::json(200, rows.first().toObject());
        response.contentType = "application/vnd.pgrst.object+json; charset=utf-8";
        return response;
    }
    HttpResponse response = HttpResponse::jsonBytes(200, QJsonDocument(rows).toJson(QJsonDocument::Compact));
    response.headers.append(qMakePair(QByteArray("Content-Range"), QByteArray(rows.isEmpty() ? "*/*" : "0-0/*")));
    return response;
}

} // namespace lb
