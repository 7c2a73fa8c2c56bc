#pragma once

#include "core/Cancellation.h"
#include "providers/ASRProvider.h"
#include "providers/OmniProvider.h"

#include <QByteArray>
#include <QCoro/QCoroTask>

#include <utility>
#include <vector>

namespace pelio {

// Holds a session's microphone audio while its provider is being resolved and connected, then hands it
// over: every chunk reaches the provider exactly once, in the order it was captured, none is lost and none
// is copied (chunks are implicitly shared byte buffers, passed on as they came). Used on the main thread
// only; `handle` is called once per captured chunk, in capture order.
template <typename Provider, QCoro::Task<void> (Provider::*Send)(QByteArray, core::CancellationToken)>
class AudioFanout {
public:
    // One captured chunk: sent at once when the provider is bound, held otherwise (also while the held
    // chunks are being handed over, so that they keep their place in line).
    void handle(QByteArray chunk) {
        if (m_provider && !m_isBinding) {
            sendIgnoringFailure(m_provider, std::move(chunk));
            return;
        }
        m_buffered.push_back(std::move(chunk));
    }

    // Hands the held chunks to `provider`, one after another, each send awaited; chunks that arrive meanwhile
    // go in a following pass. When nothing is left, later chunks go directly. A failed send loses only its
    // chunk. Throws CancellationError when `token` is cancelled between two sends.
    QCoro::Task<void> bind(Provider& provider, core::CancellationToken token) {
        m_isBinding = true;
        std::vector<QByteArray> batch;
        while (!m_buffered.empty()) {
            batch.swap(m_buffered); // the emptied buffer keeps the batch's old capacity
            for (QByteArray& chunk : batch) {
                token.throwIfCancelled();
                try {
                    co_await (provider.*Send)(std::move(chunk), {});
                } catch (...) {
                    // The provider reports its own failures; the session goes on with the next chunk.
                }
            }
            batch.clear();
        }
        token.throwIfCancelled();
        // The emptiness check above, this assignment and the end of binding happen without a wait between
        // them, so no chunk can slip in between the last pass and the first direct send.
        m_provider = &provider;
        m_isBinding = false;
    }

    bool isBound() const { return m_provider != nullptr && !m_isBinding; }
    std::size_t bufferedCount() const { return m_buffered.size(); }

private:
    static QCoro::Task<void> sendIgnoringFailure(Provider* provider, QByteArray chunk) {
        try {
            co_await (provider->*Send)(std::move(chunk), {});
        } catch (...) {
            // A lost chunk does not end the session.
        }
    }

    std::vector<QByteArray> m_buffered;
    Provider* m_provider = nullptr;
    bool m_isBinding = false;
};

// The classic path's fan-out: audio to the streaming recogniser.
using ClassicASRFanout = AudioFanout<ASRProvider, &ASRProvider::sendAudio>;
// The Flow Mode path's fan-out: audio to the omni model.
using FlowModeAudioFanout = AudioFanout<OmniProvider, &OmniProvider::feedAudio>;

} // namespace pelio
