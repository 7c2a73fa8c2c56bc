# The hotkey and accessibility adapters talk to the real X server of scripts/desktop-for-tests; outside it
# the suite falls back to the offscreen platform and those tests skip.
set_tests_properties(system PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=xcb\\;offscreen")
add_dependencies(tst_system pelio-target-window)
target_compile_definitions(tst_system PRIVATE PELIO_TARGET_WINDOW="$<TARGET_FILE:pelio-target-window>")
add_dependencies(tst_system pelio-clipboard-owner)
target_compile_definitions(tst_system PRIVATE PELIO_CLIPBOARD_OWNER="$<TARGET_FILE:pelio-clipboard-owner>")
