// Feeds arbitrary messages to the Qwen recogniser's event handling while it streams: the first byte says
// whether the message came as binary, the rest is the message. Unreadable messages must be refused with
// PelioError only; readable ones must leave a coherent transcript, whatever their members hold.
#include "app/PelioError.h"
#include "providers/QwenEvents.h"
#include "providers/QwenTranscript.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    static pelio::qwen::RecogniserTranscript transcript;
    const bool binary = (data[0] & 1) != 0;
    const QByteArray message(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    try {
        const QJsonObject event = pelio::qwen::parseServerMessage(message, binary);
        const auto outcome = transcript.apply(event);
        if (outcome.effect == pelio::qwen::RecogniserTranscript::Effect::failed && outcome.logLine.isEmpty())
            std::abort();
    } catch (const pelio::PelioError&) {
    }
    // The running text is always the completed utterances followed by the partial one.
    if (!transcript.text().endsWith(transcript.currentPartial()))
        std::abort();
    if (transcript.completedTranscripts().size() > 1000)
        transcript.reset();
    return 0;
}
