/*
 * Converts a profile row between JSON and UserProfile. fromJson needs a string "id" and reads the
 * four other keys through readOptionalString, giving up on the first that is neither missing, null
 * nor a string. toJson writes "id" and only the members that hold a value, so a field read as null
 * comes back out as a missing key, not as null.
 */
#include "UserProfile.h"

#include <QJsonValue>

using namespace Qt::StringLiterals;

namespace pelio {

namespace {
// A member that may be missing or null: true and the value (or nothing) when it fits, false otherwise.
bool readOptionalString(const QJsonObject& object, const QString& key, std::optional<QString>& out) {
    const QJsonValue value = object.value(key);
    // Missing and null both leave the member empty, so after reading the two cannot be told apart.
    if (value.isUndefined() || value.isNull()) {
        out.reset();
        return true;
    }
    if (!value.isString())
        return false;
    out = value.toString();
    return true;
}
} // namespace

std::optional<UserProfile> UserProfile::fromJson(const QJsonObject& object) {
    const QJsonValue id = object.value(u"id"_s);
    if (!id.isString())
        return std::nullopt;
    UserProfile profile;
    profile.id = id.toString();
    if (!readOptionalString(object, u"display_name"_s, profile.displayName)
        || !readOptionalString(object, u"avatar_url"_s, profile.avatarUrl)
        || !readOptionalString(object, u"native_language"_s, profile.nativeLanguage)
        || !readOptionalString(object, u"country"_s, profile.country))
        return std::nullopt;
    return profile;
}

QJsonObject UserProfile::toJson() const {
    QJsonObject object{{u"id"_s, id}};
    if (displayName)
        object.insert(u"display_name"_s, *displayName);
    if (avatarUrl)
        object.insert(u"avatar_url"_s, *avatarUrl);
    if (nativeLanguage)
        object.insert(u"native_language"_s, *nativeLanguage);
    if (country)
        object.insert(u"country"_s, *country);
    return object;
}

} // namespace pelio
