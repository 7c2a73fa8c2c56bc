# The relay's reader of Doubao binary client frames (with gzip inflate), in pelio-local-backend.
pelio_add_fuzzer(local_backend_doubao_frame local_backend_doubao_frame.cpp ../pelio-local-backend/src/DoubaoFrame.cpp)
target_include_directories(local_backend_doubao_frame PRIVATE ${PELIO_ROOT}/pelio-local-backend/src)
find_package(ZLIB REQUIRED)
target_link_libraries(local_backend_doubao_frame PRIVATE ZLIB::ZLIB)
