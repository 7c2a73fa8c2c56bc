# Inside scripts/desktop-for-tests the window tests run on its X server; elsewhere on the offscreen platform,
# where the tests of the X11 window skip.
set_tests_properties(ui PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=xcb\\;offscreen")
# The window probe reads input shapes with the X shape extension.
find_package(PkgConfig REQUIRED)
pkg_check_modules(PELIO_UI_XEXT REQUIRED IMPORTED_TARGET xext)
target_link_libraries(tst_ui PRIVATE PkgConfig::PELIO_UI_XEXT)
