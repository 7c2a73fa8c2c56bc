#pragma once

#include "TranscriptStream.h"
#include "core/Cancellation.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <functional>

namespace pelio {

// A streaming speech recogniser of the classic path. Each recogniser is a serial unit: its state is touched
// only on its own thread, and its operations interleave only where they wait.
class ASRProvider {
public:
    // Receives the whole text recognised so far, on the recogniser's thread.
    using PartialCallback = std::function<void(const QString&)>;

    virtual ~ASRProvider() = default;

    // "doubao" or "qwen".
    virtual QString name() const = 0;

    // Closes any earlier stream, obtains a realtime session, connects (the opening bounded by 60 seconds),
    // performs the handshake, flushes the audio that arrived meanwhile, and returns the live transcript (each
    // element the whole text so far, from the first result received). Fails with the connection or handshake
    // error, the recogniser then idle again; CancellationError when `token` is cancelled, when a cleanup or
    // another start comes first (while the session is being obtained too), or when the recogniser is
    // destroyed meanwhile. When the consumer stops listening, the recogniser cleans up.
    virtual QCoro::Task<TranscriptStream> startStreaming(PartialCallback partialCallback,
                                                         core::CancellationToken token = {}) = 0;

    // One chunk of 16 kHz mono signed 16-bit little-endian PCM: buffered while connecting, sent at once
    // while streaming (a send failure reaches the caller), dropped otherwise.
    virtual QCoro::Task<void> sendAudio(QByteArray chunk, core::CancellationToken token = {}) = 0;

    // Ends the audio, waits up to 8 seconds for the final result, closes, and returns the final transcript
    // trimmed of white space at both ends (the text known so far when nothing more arrives; empty when
    // nothing was recognised). While connecting, the end of the audio goes out once the start has sent the
    // audio buffered meanwhile; the 8 seconds count from the stop either way. In any state it returns the
    // text held and closes, with one failure: asrFailed when the relay dropped the connection while the audio
    // was still going out (before the stop), since the rest of the speech never arrived. A stop still waiting
    // when the recogniser is destroyed ends with CancellationError (there is no text left to return).
    virtual QCoro::Task<QString> stopStreaming() = 0;

    // Closes the connection (close code 1000, no reason), returns to idle, drops buffered audio and the
    // callback, ends the live transcript and releases any waiter. Never fails; safe in any state and twice.
    virtual QCoro::Task<void> cleanup() = 0;
};

} // namespace pelio
