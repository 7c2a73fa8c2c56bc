// Feeds arbitrary bytes to the relay's Doubao frame reader: it must refuse or accept without crashing, never
// inflate past its limit, and an accepted frame written back uncompressed must read the same.
#include "DoubaoFrame.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr qsizetype limit = 1 << 20;
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    lb::doubao::ReadError error = lb::doubao::ReadError::none;
    const auto frame = lb::doubao::readClientFrame(bytes, limit, &error);
    if (!frame)
        return 0;
    if (frame->payload.size() > limit)
        std::abort();
    const QByteArray again = lb::doubao::clientFrame(frame->type, static_cast<quint8>(frame->flags & ~lb::doubao::flagSequence),
                                                     frame->serialization, 0, frame->payload);
    const auto reread = lb::doubao::readClientFrame(again, limit, &error);
    if (!reread || reread->payload != frame->payload || reread->type != frame->type)
        std::abort();
    return 0;
}
