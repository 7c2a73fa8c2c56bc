/*
 * Builds service addresses and other settings from the information dictionary on every call, so
 * nothing is cached. Each value falls back to absent, empty or a fixed default when its key is
 * missing or empty.
 */
#include "AppConfiguration.h"

#include <QDir>

using namespace Qt::StringLiterals;

namespace pelio {

namespace {
std::optional<QString> joined(const InfoDictionary& info, const QString& schemeKey, const QString& hostKey) {
    const auto scheme = info.nonEmptyString(schemeKey);
    const auto host = info.nonEmptyString(hostKey);
    if (!scheme || !host)
        return std::nullopt;
    return *scheme + u"://"_s + *host;
}
} // namespace

std::optional<QString> AppConfiguration::serviceURL() const {
    return joined(m_info, u"SupabaseScheme"_s, u"SupabaseURL"_s);
}

std::optional<QString> AppConfiguration::serviceAnonKey() const { return m_info.nonEmptyString(u"SupabaseAnonKey"_s); }

QString AppConfiguration::backendBaseURL() const {
    // Unlike serviceURL, a missing part yields an empty string rather than absent.
    return joined(m_info, u"PelioAPIScheme"_s, u"PelioAPIBaseURL"_s).value_or(QString());
}

QString AppConfiguration::urlScheme() const { return m_info.nonEmptyString(u"PelioURLScheme"_s).value_or(u"pelio"_s); }

QString AppConfiguration::signInCallbackURL() const { return urlScheme() + u"://auth-callback"_s; }

std::optional<QString> AppConfiguration::authRedirectURL() const {
    return m_info.nonEmptyString(u"PelioAuthRedirectURL"_s);
}

QString AppConfiguration::realtimeCAFile() const {
    const QString path = m_info.nonEmptyString(u"PelioRealtimeCAFile"_s).value_or(QString());
    // Only a leading "~/" is expanded: "~/certs/ca.pem" becomes the home path followed by
    // "/certs/ca.pem", because mid(1) keeps the slash; "~other/x" is returned unchanged.
    if (path.startsWith(u"~/"_s))
        return QDir::homePath() + path.mid(1);
    return path;
}

QString AppConfiguration::appVersion() const {
    return m_info.nonEmptyString(u"CFBundleShortVersionString"_s).value_or(u"0.0.0"_s);
}

} // namespace pelio
