# The desktop secret store (Secret Service over D-Bus) through QtKeychain; the session bus is asked
# directly whether a secret service runs at all.
find_package(Qt6Keychain REQUIRED)
find_package(Qt6 REQUIRED COMPONENTS DBus)
target_link_libraries(PelioKit PUBLIC qt6keychain Qt6::DBus)
target_include_directories(PelioKit SYSTEM PUBLIC /usr/include/qt6keychain)
