#pragma once

#include "app/AppEnums.h"
#include "app/RealtimeSessionResponse.h"
#include "core/Cancellation.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace pelio {

// The Flow Mode provider: speech in, polished text out, one turn per recording. A serial unit like the
// recognisers.
class OmniProvider {
public:
    virtual ~OmniProvider() = default;

    // "qwen-omni".
    virtual QString name() const = 0;

    // Opens a turn: connects (the opening bounded by 60 seconds) and configures the model with the writing
    // instructions, then flushes the buffered audio. Fails with the connection or setup error;
    // CancellationError when `token` is cancelled, when a cleanup or another start comes first, or when the
    // provider is destroyed meanwhile.
    virtual QCoro::Task<void> startSession(QString instructions, core::CancellationToken token = {}) = 0;

    // One PCM chunk: buffered while connecting, sent while streaming (a send failure reaches the caller),
    // dropped otherwise.
    virtual QCoro::Task<void> feedAudio(QByteArray chunk, core::CancellationToken token = {}) = 0;

    // Commits the audio, asks for the response (with a per-turn language instruction unless `language` is
    // absent or automatic) and returns the polished text.
    virtual QCoro::Task<QString> finishAndGetResult(std::optional<OutputLanguage> language,
                                                    core::CancellationToken token = {}) = 0;

    // Closes the turn and resets its state. Never fails.
    virtual QCoro::Task<void> cleanup() = 0;

    // A usable realtime session, from the cache or by fetching; called ahead of a turn to warm the cache.
    virtual QCoro::Task<RealtimeSessionResponse> resolveSessionURL(core::CancellationToken token = {}) = 0;
};

} // namespace pelio
