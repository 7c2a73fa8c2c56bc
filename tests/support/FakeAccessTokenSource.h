#pragma once

#include "backend/AccessTokenSource.h"

#include <QString>

#include <optional>

namespace pelio::test {

// Tokens as a test sets them; counts the calls.
class FakeAccessTokenSource final : public AccessTokenSource {
public:
    explicit FakeAccessTokenSource(std::optional<QString> currentToken = QStringLiteral("token-1"),
                                   std::optional<QString> refreshedToken = QStringLiteral("token-2"))
        : current(std::move(currentToken)), refreshed(std::move(refreshedToken)) {}

    QCoro::Task<std::optional<QString>> currentAccessToken() override {
        ++currentCalls;
        co_return std::optional<QString>(current); // a copy: QCoro moves from an lvalue given to co_return
    }
    QCoro::Task<std::optional<QString>> refreshAccessToken() override {
        ++refreshCalls;
        if (refreshed)
            current = refreshed;
        co_return std::optional<QString>(refreshed);
    }

    std::optional<QString> current;
    std::optional<QString> refreshed;
    int currentCalls = 0;
    int refreshCalls = 0;
};

} // namespace pelio::test
