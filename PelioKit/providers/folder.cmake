# Voice providers: WebSocket connections to the relay and gzip of the Doubao frames.
find_package(Qt6 REQUIRED COMPONENTS WebSockets)
find_package(ZLIB REQUIRED)
target_link_libraries(PelioKit PUBLIC Qt6::WebSockets ZLIB::ZLIB)
