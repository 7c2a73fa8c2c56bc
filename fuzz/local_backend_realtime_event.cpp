// Feeds arbitrary messages to the relay's realtime event reader, as text and as binary, in both dialects:
// every message is either refused with a code or read into an event whose audio is whole samples.
#include "RealtimeEvent.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArrayView message(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    for (const bool binary : {false, true}) {
        for (const auto dialect : {lb::realtime::Dialect::asr, lb::realtime::Dialect::omni}) {
            const lb::realtime::ReadResult result = lb::realtime::readClientEvent(message, binary, dialect, 1 << 16);
            if (!result.event) {
                if (result.errorCode.isEmpty())
                    std::abort();
                continue;
            }
            if (result.event->type.isEmpty() || result.event->audio.size() % 2 != 0 || result.event->audio.size() > (1 << 16))
                std::abort();
        }
    }
    return 0;
}
