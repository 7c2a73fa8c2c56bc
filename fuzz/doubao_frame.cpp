// Feeds arbitrary bytes to the reader of the relay's Doubao frames: it must never crash, read out of
// bounds or throw.
#include "providers/DoubaoFrame.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray frame(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const pelio::doubao::ServerFrame reading = pelio::doubao::readServerFrame(frame);
    (void)reading;
    (void)pelio::doubao::messageType(frame);
    return 0;
}
