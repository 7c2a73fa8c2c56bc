# Per-chunk costs of the voice providers' wire formats (one 100 ms chunk of 16 kHz PCM). Run on demand:
#   ./build/bench/pelio-bench-providers
add_executable(pelio-bench-providers ${CMAKE_CURRENT_LIST_DIR}/bench_providers.cpp)
target_link_libraries(pelio-bench-providers PRIVATE PelioKit benchmark::benchmark pelio_options)
