# The readers of the backend's HTTP answers: the realtime session (and the checks of its URL) and the
# text-processing response object.
pelio_add_fuzzer(backend_responses ${CMAKE_CURRENT_SOURCE_DIR}/backend_responses.cpp
    app/RealtimeSessionResponse.cpp
    app/PelioError.cpp
    app/Localization.cpp
    backend/LLMResponse.cpp
    providers/RealtimeSessionURL.cpp)
