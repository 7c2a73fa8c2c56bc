# The Qwen recogniser's reading of the relay's events while streaming (JSON text or binary messages).
pelio_add_fuzzer(qwen_asr_events ${CMAKE_CURRENT_SOURCE_DIR}/qwen_asr_events.cpp
                 providers/QwenEvents.cpp providers/QwenTranscript.cpp app/PelioError.cpp app/Localization.cpp)
