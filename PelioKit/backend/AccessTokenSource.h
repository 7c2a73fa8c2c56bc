#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace pelio {

// The signed-in user's tokens, as the backend clients need them. Implemented by the account layer; the
// backend only depends on this interface. Both are called on the main thread and never throw.
class AccessTokenSource {
public:
    virtual ~AccessTokenSource() = default;
    // The stored session's access token, refreshed first when it expires in less than 30 seconds.
    // Absent when nobody is signed in, sign-in is not configured, or reading or refreshing fails.
    virtual QCoro::Task<std::optional<QString>> currentAccessToken() = 0;
    // Forces a refresh of the stored session and returns the new access token; absent when there is no
    // session or the refresh fails.
    virtual QCoro::Task<std::optional<QString>> refreshAccessToken() = 0;
};

} // namespace pelio
