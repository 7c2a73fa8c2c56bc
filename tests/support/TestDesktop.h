#pragma once

#include <QTest>

// Tests of real platform adapters run inside scripts/desktop-for-tests (X server, accessibility bus, audio
// server), which sets PELIO_TEST_DESKTOP=1. Run by hand outside it, they skip; inside it they must run.
namespace pelio::test {
inline bool insideTestDesktop() { return qEnvironmentVariable("PELIO_TEST_DESKTOP") == QLatin1String("1"); }
} // namespace pelio::test

#define PELIO_REQUIRE_TEST_DESKTOP()                                                                               \
    do {                                                                                                           \
        if (!::pelio::test::insideTestDesktop())                                                                   \
            QSKIP("needs the desktop of scripts/desktop-for-tests (X server, accessibility bus, audio server)");   \
    } while (false)
