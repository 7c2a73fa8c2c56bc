#pragma once

#include "InfoDictionary.h"

#include <QString>

#include <optional>

namespace pelio {

// The values derived from the information dictionary, built on every call from the dictionary it reads.
class AppConfiguration {
public:
    explicit AppConfiguration(InfoDictionary info = InfoDictionary::main()) : m_info(std::move(info)) {}

    // SupabaseScheme + "://" + SupabaseURL when both are non-empty; otherwise absent.
    std::optional<QString> serviceURL() const;
    // The auth service's public client key; absent when missing or empty.
    std::optional<QString> serviceAnonKey() const;
    // PelioAPIScheme + "://" + PelioAPIBaseURL when both are non-empty; otherwise empty.
    QString backendBaseURL() const;
    // PelioURLScheme, or "pelio" when missing or empty.
    QString urlScheme() const;
    // urlScheme() + "://auth-callback".
    QString signInCallbackURL() const;
    // PelioAuthRedirectURL; absent when missing or empty.
    std::optional<QString> authRedirectURL() const;
    // PelioRealtimeCAFile with a leading "~/" taken as the user's home folder; empty when missing or empty
    // (the speech relays are then trusted through the system's authorities only).
    QString realtimeCAFile() const;
    // CFBundleShortVersionString, or "0.0.0".
    QString appVersion() const;

private:
    InfoDictionary m_info; // a shared copy: its values are implicitly shared
};

} // namespace pelio
