#pragma once

#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <optional>
#include <variant>

namespace pelio {

// What a link handed back by the browser after a sign-in carries.
struct AuthCallbackLink {
    // An authorisation code to exchange with the code verifier ("code" query item).
    struct Code {
        QString code;
    };
    // Tokens carried in the link itself (the fragment), as the token endpoint would answer them.
    struct Tokens {
        QJsonObject tokenResponse;
    };
    // The service refused ("error", "error_description", "error_code" in the query or the fragment).
    struct Error {
        QString description;
        QString code;
    };
    // None of the above.
    struct Nothing {};

    using Content = std::variant<Code, Tokens, Error, Nothing>;

    static Content parse(const QUrl& link);
};

} // namespace pelio
