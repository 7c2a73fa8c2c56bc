// Update feeds come from a server: any bytes must read without harm. Whatever is read, no address other
// than an http(s) one is ever offered for opening, and the newest item is at least as new as every other
// (the version order is consistent: antisymmetric, and equal exactly when neither is lower).
#include "shell/Appcast.h"
#include "shell/AppcastVersion.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using pelio::AppcastVersion;

namespace {
void checkOrder(const AppcastVersion& a, const AppcastVersion& b) {
    const auto ab = a <=> b;
    const auto ba = b <=> a;
    if ((ab < 0) != (ba > 0) || (ab == 0) != (ba == 0) || (ab == 0) != (a == b))
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray feed(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const pelio::AppcastParseResult parsed = pelio::parseAppcast(feed);
    if (parsed.error && !parsed.items.isEmpty())
        std::abort();

    for (const pelio::AppcastItem& item : parsed.items) {
        const QUrl page = item.downloadPage();
        if (!page.isEmpty() && !pelio::isWebAddress(page))
            std::abort();
    }

    const auto newest = pelio::newestAppcastItem(parsed.items);
    if (!newest)
        return 0;
    const auto newestVersion = AppcastVersion::parse(newest->displayVersion());
    if (!newestVersion)
        std::abort();
    for (const pelio::AppcastItem& item : parsed.items) {
        if (const auto version = AppcastVersion::parse(item.displayVersion())) {
            checkOrder(*version, *newestVersion);
            if (*version > *newestVersion)
                std::abort();
        }
    }
    return 0;
}
