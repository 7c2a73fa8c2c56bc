pelio_add_fuzzer(auth_callback_link ${CMAKE_CURRENT_SOURCE_DIR}/auth_callback_link.cpp account/AuthCallbackLink.cpp)
