# Whole dictations against the local stand-in on loopback: release → end of audio sent, the stand-in's share,
# result → text in the field, release → text, and pelio-flow's CPU per second of audio. A plain program (each
# sample is a real dictation); it drives the real programs through the test support. Run on demand:
#   bash scripts/desktop-for-tests ./build/bench/pelio-bench-dictation [--dictations N] [--mode classic|doubao|flow|all]
if(TARGET pelio_test_support)
    add_executable(pelio-bench-dictation ${CMAKE_CURRENT_LIST_DIR}/bench_dictation.cpp)
    target_link_libraries(pelio-bench-dictation PRIVATE pelio_test_support pelio_options)
    add_dependencies(pelio-bench-dictation pelio_dictation_programs)
endif()
