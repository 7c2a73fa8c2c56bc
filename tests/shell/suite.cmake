# The tray icon's tests need the test desktop's X server and session bus when they run inside it: the
# suite's main picks xcb there and offscreen elsewhere.
set_tests_properties(shell PROPERTIES ENVIRONMENT "")
