# The tray icon's tests need the test desktop's X server and session bus when they run inside it: the
# suite's main picks xcb there and offscreen elsewhere.
set_tests_properties(shell PROPERTIES ENVIRONMENT "")
# A link opened on the desktop reaches the running program through its desktop entry and the real program.
add_dependencies(tst_shell PelioApp)
target_compile_definitions(tst_shell PRIVATE PELIO_FLOW_PROGRAM="$<TARGET_FILE:PelioApp>"
                                             PELIO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
