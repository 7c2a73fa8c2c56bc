# ---- Desktop integration (hotkeys, accessibility, text insertion) -------------------------------------
# The target window that the accessibility and insertion tests read from and paste into. Tests find it
# through PELIO_TARGET_WINDOW.
find_package(Qt6 REQUIRED COMPONENTS Widgets)
add_executable(pelio-target-window support/target-window/main.cpp)
target_link_libraries(pelio-target-window PRIVATE Qt6::Widgets pelio_options)
# ---- end of desktop integration ------------------------------------------------------------------------
