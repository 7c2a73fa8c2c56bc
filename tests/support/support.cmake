# ---- Desktop integration (hotkeys, accessibility, text insertion) -------------------------------------
# The target window that the accessibility and insertion tests read from and paste into. Tests find it
# through PELIO_TARGET_WINDOW.
find_package(Qt6 REQUIRED COMPONENTS Widgets)
add_executable(pelio-target-window support/target-window/main.cpp)
target_link_libraries(pelio-target-window PRIVATE Qt6::Widgets pelio_options)
# ---- end of desktop integration ------------------------------------------------------------------------

# ---- Dictation desktop ---------------------------------------------------------------------------------
# DictationDesktop (in the support library) drives the real programs of this build tree: the stand-in, the
# application, the target window, and scripts/speak for the test speech. The end-to-end suite, the
# demonstration and the dictation benchmark add a dependency on pelio_dictation_programs to have them built.
set(pelio_dictation_programs PelioApp pelio-target-window)
set(pelio_dictation_definitions
    PELIO_APP_PROGRAM="$<TARGET_FILE:PelioApp>"
    PELIO_TARGET_WINDOW_PROGRAM="$<TARGET_FILE:pelio-target-window>"
    PELIO_SPEAK_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/speak")
if(TARGET pelio-local-backend)
    list(APPEND pelio_dictation_programs pelio-local-backend)
    list(APPEND pelio_dictation_definitions PELIO_STAND_IN_PROGRAM="$<TARGET_FILE:pelio-local-backend>")
endif()
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/support/DictationDesktop.cpp PROPERTIES
    COMPILE_DEFINITIONS "${pelio_dictation_definitions}")
add_custom_target(pelio_dictation_programs)
add_dependencies(pelio_dictation_programs ${pelio_dictation_programs})

# The demonstration that scripts/run performs without a display, inside scripts/desktop-for-tests: a classic
# dictation, a Flow Mode dictation and a command on a selection, each printed as a "typed:" line.
add_executable(pelio-demo support/demo/main.cpp)
target_link_libraries(pelio-demo PRIVATE pelio_test_support pelio_options)
add_dependencies(pelio-demo pelio_dictation_programs)
# ---- end of dictation desktop --------------------------------------------------------------------------

# ---- Clipboard owner -----------------------------------------------------------------------------------
# A program owning the clipboard with a big image, text or a large format of its own, for the clipboard
# tests and the clipboard benchmark (they stop it to play an owner that hangs). It reports the conversions
# it is asked for, which it sees on the toolkit's own X connection.
find_package(PkgConfig REQUIRED)
pkg_check_modules(PELIO_OWNER_XCB REQUIRED IMPORTED_TARGET xcb)
add_executable(pelio-clipboard-owner support/clipboard-owner/main.cpp)
target_link_libraries(pelio-clipboard-owner PRIVATE Qt6::Gui PkgConfig::PELIO_OWNER_XCB pelio_options)
# ---- end of clipboard owner ----------------------------------------------------------------------------
