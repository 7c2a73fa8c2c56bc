# Linux desktop adapters: X11 (own Xlib connection with XInput2, XTest, XFixes, XKB), the accessibility bus
# (read with Qt D-Bus; libatspi only for the numbering and names of roles and states), the installed
# applications (GLib's desktop-entry index, gio-unix), the audio server (libpulse), Qt Multimedia capture with
# libsoxr conversion, and the Qt clipboard.
find_package(PkgConfig REQUIRED)
find_package(Qt6 REQUIRED COMPONENTS Multimedia)
pkg_check_modules(PELIO_X11 REQUIRED IMPORTED_TARGET x11 x11-xcb xcb xi xtst xfixes)
target_link_libraries(PelioKit PUBLIC PkgConfig::PELIO_X11)
find_package(Qt6 REQUIRED COMPONENTS DBus)
pkg_check_modules(PELIO_ATSPI REQUIRED IMPORTED_TARGET atspi-2 gio-unix-2.0 gobject-2.0 glib-2.0)
target_link_libraries(PelioKit PUBLIC Qt6::DBus PkgConfig::PELIO_ATSPI)
pkg_check_modules(PELIO_AUDIO REQUIRED IMPORTED_TARGET libpulse soxr)
target_link_libraries(PelioKit PUBLIC Qt6::Multimedia PkgConfig::PELIO_AUDIO)
