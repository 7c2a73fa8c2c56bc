# The string-table coverage test scans the sources for the keys the code looks up.
target_compile_definitions(tst_app PRIVATE PELIO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
