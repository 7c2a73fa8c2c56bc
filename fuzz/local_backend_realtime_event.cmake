# The relay's reader of Qwen realtime JSON client events (recogniser and omni dialects), in pelio-local-backend.
pelio_add_fuzzer(local_backend_realtime_event local_backend_realtime_event.cpp ../pelio-local-backend/src/RealtimeEvent.cpp)
target_include_directories(local_backend_realtime_event PRIVATE ${PELIO_ROOT}/pelio-local-backend/src)
