# The status menu sits in the desktop's tray: QSystemTrayIcon and QMenu are Qt Widgets.
target_link_libraries(PelioKit PUBLIC Qt6::Widgets)
