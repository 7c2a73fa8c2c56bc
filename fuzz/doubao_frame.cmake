# The reader of the relay's Doubao frames (results with gzip JSON payloads, error frames).
find_package(ZLIB REQUIRED)
pelio_add_fuzzer(doubao_frame ${CMAKE_CURRENT_SOURCE_DIR}/doubao_frame.cpp
                 providers/DoubaoFrame.cpp providers/Gzip.cpp app/PelioError.cpp app/Localization.cpp)
target_link_libraries(doubao_frame PRIVATE ZLIB::ZLIB)
