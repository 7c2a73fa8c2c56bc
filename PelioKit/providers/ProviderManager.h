#pragma once

#include "ASRProvider.h"
#include "OmniProvider.h"
#include "RealtimeSocket.h"

#include "backend/LLMService.h"
#include "core/Cancellation.h"

#include <QObject>

#include <QCoro/QCoroTask>

#include <memory>

namespace pelio {

class APIClient;
namespace core {
class Clock;
}

// The one way the session paths reach the speech and text services. Owns the text service and the Flow Mode
// provider for its whole life, and the recogniser the backend chooses on first use, kept for the process.
// Lives on the main thread; every member is called there.
class ProviderManager final : public QObject {
    Q_OBJECT
public:
    // `api` and `clock` must outlive the manager.
    ProviderManager(APIClient& api, core::Clock& clock, RealtimeSocketOptions socketOptions = {},
                    QObject* parent = nullptr);
    ~ProviderManager() override;

    // The recogniser of the classic path. The first call asks the backend for a session
    // ({"purpose": "classic_asr", "supports": both recogniser protocols}), builds the recogniser the answer
    // names ("qwen" or "doubao", exactly; anything else fails with asrFailed "Unsupported realtime
    // provider") and seeds it with that session; callers arriving meanwhile share that one resolution. A
    // failure (the API client's error unchanged) is not remembered: the next call asks again. A cancelled
    // `token` ends only this caller's wait.
    QCoro::Task<ASRProvider*> activeASR(core::CancellationToken token = {});

    // The recogniser once resolved, without resolving it.
    ASRProvider* resolvedASR() const { return m_activeASR.get(); }
    bool isResolving() const { return m_inFlightResolve != nullptr; }

    LLMService& llmService() { return m_llmService; }
    OmniProvider& omniProvider() { return *m_omniProvider; }

private:
    struct Resolution;
    QCoro::Task<void> resolve(std::shared_ptr<Resolution> resolution);
    std::unique_ptr<ASRProvider> buildRecogniser(const QString& provider);

    APIClient& m_api;
    core::Clock& m_clock;
    RealtimeSocketOptions m_socketOptions;
    LLMService m_llmService;
    std::unique_ptr<OmniProvider> m_omniProvider;
    std::unique_ptr<ASRProvider> m_activeASR;
    std::shared_ptr<Resolution> m_inFlightResolve;
    // Cancelled when the manager goes, which ends a running resolution.
    core::CancellationSource m_lifetime;
};

} // namespace pelio
