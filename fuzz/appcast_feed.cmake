# The reader of the update feed and the version order it picks the newest release by.
pelio_add_fuzzer(appcast_feed ${CMAKE_CURRENT_SOURCE_DIR}/appcast_feed.cpp shell/Appcast.cpp shell/AppcastVersion.cpp)
