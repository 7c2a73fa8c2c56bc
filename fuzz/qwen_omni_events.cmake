# The Flow Mode client's handling of the relay's realtime events: the JSON reader shared with the Qwen
# recogniser, and the turn that applies each event.
pelio_add_fuzzer(qwen_omni_events ${CMAKE_CURRENT_SOURCE_DIR}/qwen_omni_events.cpp
                 providers/OmniTurn.cpp providers/QwenEvents.cpp core/TextMetrics.cpp
                 app/PelioError.cpp app/Localization.cpp)
