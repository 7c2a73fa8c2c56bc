# Warnings and strict Qt defines shared by every target of the project.
add_library(pelio_options INTERFACE)
target_compile_options(pelio_options INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
    -Woverloaded-virtual -Wconversion -Wsign-conversion -Wnull-dereference -Wdouble-promotion
    -Wformat=2 -Wimplicit-fallthrough)
target_compile_definitions(pelio_options INTERFACE
    QT_NO_CAST_FROM_ASCII QT_NO_CAST_TO_ASCII QT_NO_URL_CAST_FROM_STRING QT_NO_KEYWORDS
    QT_NO_CAST_FROM_BYTEARRAY QT_USE_QSTRINGBUILDER)
option(PELIO_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" ON)
if(PELIO_WARNINGS_AS_ERRORS)
    target_compile_options(pelio_options INTERFACE -Werror)
endif()
