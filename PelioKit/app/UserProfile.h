#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace pelio {

// The user's row of the account service's table "profiles". JSON keys: "id", "display_name", "avatar_url",
// "native_language", "country".
struct UserProfile {
    QString id;
    std::optional<QString> displayName;
    std::optional<QString> avatarUrl;
    // The raw value of an output language ("mandarin", "english", "cantonese", …).
    std::optional<QString> nativeLanguage;
    // A region code such as "HK".
    std::optional<QString> country;

    // Reads a row: "id" must be a string; each other member may be missing or null, and is otherwise a
    // string. Nothing when the object does not fit.
    static std::optional<UserProfile> fromJson(const QJsonObject& object);
    // The row as JSON; absent fields are left out.
    QJsonObject toJson() const;

    bool operator==(const UserProfile&) const = default;
};

} // namespace pelio
