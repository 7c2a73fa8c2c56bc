// Links handed back by the browser after a sign-in come from outside: any text must parse without harm.
#include "account/AuthCallbackLink.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto content = pelio::AuthCallbackLink::parse(QUrl(text), QStringLiteral("pelio"));
    if (const auto* tokens = std::get_if<pelio::AuthCallbackLink::Tokens>(&content))
        (void)tokens->tokenResponse.size();
    return 0;
}
