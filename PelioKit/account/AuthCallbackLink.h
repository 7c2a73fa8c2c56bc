#pragma once

#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <optional>
#include <variant>

namespace pelio {

// What a link handed back by the browser after a sign-in carries. Only `<scheme>://auth-callback` is a
// callback link (the application's own scheme, exactly that host, no user, port or further path); any
// other link is Foreign, whatever it carries.
struct AuthCallbackLink {
    // Longer links are not read at all: a real callback is a few kilobytes.
    static constexpr qsizetype maximumLength = 16 * 1024;
    // Error texts from a link are shown to the user: they are cut to this many characters.
    static constexpr qsizetype maximumErrorTextLength = 200;

    // An authorisation code to exchange with the pending sign-in's code verifier ("code" query item).
    struct Code {
        QString code;
    };
    // Tokens carried in the link itself (the fragment): "access_token", "refresh_token", "token_type" as
    // strings and "expires_in", "expires_at" as whole numbers, as the token endpoint would answer them.
    // Nothing else from the link is kept.
    struct Tokens {
        QJsonObject tokenResponse;
    };
    // The service refused ("error", "error_description", "error_code" in the query or the fragment).
    struct Error {
        QString description;
        QString code;
    };
    // A callback link that carries none of the above, or carries something twice.
    struct Nothing {};
    // Not a callback link of this application.
    struct Foreign {};

    using Content = std::variant<Code, Tokens, Error, Nothing, Foreign>;

    // `scheme` is the application's link scheme (the configuration's; "pelio" unless configured).
    static Content parse(const QUrl& link, const QString& scheme = QStringLiteral("pelio"));
    static bool isCallback(const QUrl& link, const QString& scheme);
};

} // namespace pelio
