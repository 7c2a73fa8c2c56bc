# AddressSanitizer + UndefinedBehaviorSanitizer, for the separate build that scripts/sanitize makes and runs.
# The flags go on pelio_options, which every target of the project links (PelioKit, the application,
# pelio-local-backend, the test support, the suites and their helper programs), at compile and link time.
# Undefined behaviour stops the program at the first report, as a memory fault does, so a test cannot
# pass over one.
option(PELIO_SANITIZE "Build every target with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(PELIO_SANITIZE)
    set(PELIO_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_compile_options(pelio_options INTERFACE ${PELIO_SANITIZER_FLAGS})
    target_link_options(pelio_options INTERFACE ${PELIO_SANITIZER_FLAGS})
endif()
