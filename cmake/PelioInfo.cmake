# The application's information dictionary: build-time configuration read by the program at run time.
# Each key is a CMake cache variable of the same name; override with -D<Key>=<value> when configuring.
set(SupabaseScheme "http" CACHE STRING "URL scheme of the hosted auth/database service, without ://")
set(SupabaseURL "127.0.0.1:54321" CACHE STRING "Host (and optional port and path) of the hosted auth/database service")
set(SupabaseAnonKey "pelio-local-anon-key" CACHE STRING "Public client key of the hosted auth/database service (public by design; the default is pelio-local-backend's)")
set(PelioAPIScheme "http" CACHE STRING "URL scheme of the product backend, without ://")
set(PelioAPIBaseURL "127.0.0.1:8787" CACHE STRING "Host (and optional port) of the product backend")
set(PelioURLScheme "pelio" CACHE STRING "The application's own URL scheme")
set(PelioAuthRedirectURL "pelio://auth-callback" CACHE STRING "Redirect URL handed to the auth service for provider sign-in")
set(PelioRealtimeCAFile "~/.local/share/pelio-local-backend/tls/ca.pem" CACHE STRING "PEM file of certificate authorities trusted for the speech relays in addition to the system's (a leading ~/ is the user's home; empty: the system's only; the default is pelio-local-backend's local CA)")
set(CFBundleShortVersionString "${PROJECT_VERSION}" CACHE STRING "The application's version")
set(PelioUpdateFeedURL "" CACHE STRING "Address (http or https) of the update feed, an RSS appcast listing the releases; empty: no feed, and checking for updates is unavailable")

set(PELIO_INFO_KEYS SupabaseScheme SupabaseURL SupabaseAnonKey PelioAPIScheme PelioAPIBaseURL
    PelioURLScheme PelioAuthRedirectURL PelioRealtimeCAFile CFBundleShortVersionString PelioUpdateFeedURL)

function(pelio_json_escape out value)
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "\"" "\\\"" value "${value}")
    string(REPLACE "\n" "\\n" value "${value}")
    string(REPLACE "\t" "\\t" value "${value}")
    set(${out} "${value}" PARENT_SCOPE)
endfunction()

# Writes the dictionary as a JSON object into `path`.
function(pelio_generate_info path)
    set(members "")
    foreach(key IN LISTS PELIO_INFO_KEYS)
        pelio_json_escape(escaped "${${key}}")
        list(APPEND members "  \"${key}\": \"${escaped}\"")
    endforeach()
    list(JOIN members ",\n" body)
    file(CONFIGURE OUTPUT "${path}" CONTENT "{\n${body}\n}\n" @ONLY)
endfunction()
