# Desktop integration: reading a window's writing context, and one captured buffer's way to the handler.
# Run on demand inside the test desktop:
#   bash scripts/desktop-for-tests ./build/bench/pelio-bench-desktop
add_executable(pelio-bench-desktop bench_desktop.cpp)
target_link_libraries(pelio-bench-desktop PRIVATE PelioKit benchmark::benchmark pelio_options)
if(TARGET pelio-target-window)
    add_dependencies(pelio-bench-desktop pelio-target-window)
    target_compile_definitions(pelio-bench-desktop PRIVATE PELIO_TARGET_WINDOW="$<TARGET_FILE:pelio-target-window>")
else()
    target_compile_definitions(pelio-bench-desktop PRIVATE PELIO_TARGET_WINDOW="pelio-target-window")
endif()
