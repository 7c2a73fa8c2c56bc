# The desktop secret store (Secret Service over D-Bus) through QtKeychain.
find_package(Qt6Keychain REQUIRED)
target_link_libraries(PelioKit PUBLIC qt6keychain)
target_include_directories(PelioKit SYSTEM PUBLIC /usr/include/qt6keychain)
