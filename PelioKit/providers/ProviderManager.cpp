/*
 * Hands out the classic-path recogniser, resolving it from the backend on first use and sharing
 * that resolution among concurrent callers. activeASR returns the kept recogniser at once;
 * otherwise it parks a one-shot waiter in the running Resolution and starts resolve() only when
 * none is running. resolve fetches a session, builds the named recogniser and seeds it when it is
 * SessionSeedable. It then clears m_inFlightResolve and resumes or fails every waiter with the
 * same outcome. The lifetime token, cancelled by the destructor, ends a running fetch.
 */
#include "ProviderManager.h"

#include "DoubaoASR.h"
#include "QwenASR.h"
#include "QwenOmni.h"
#include "RealtimeSessionCache.h"
#include "SessionSeedable.h"

#include "app/PelioError.h"
#include "core/OneShot.h"

#include <QPointer>

#include <exception>
#include <utility>
#include <vector>

using namespace Qt::StringLiterals;

namespace pelio {

// The resolution in progress and everyone waiting for it.
struct ProviderManager::Resolution {
    // Every caller that joined while this resolution ran; all of them receive the same recogniser
    // or the same failure.
    std::vector<core::OneShot<ASRProvider*>> waiters;
};

ProviderManager::ProviderManager(APIClient& api, core::Clock& clock, RealtimeSocketOptions socketOptions,
                                 QObject* parent)
    : QObject(parent), m_api(api), m_clock(clock), m_socketOptions(std::move(socketOptions)),
      m_llmService(api, u"llm"_s), m_omniProvider(std::make_unique<QwenOmni>(api, clock, m_socketOptions)) {}

// Cancelling the lifetime token makes a suspended fetch throw, so resolve() stops working for a
// manager that is gone.
ProviderManager::~ProviderManager() { m_lifetime.cancel(); }

QCoro::Task<ASRProvider*> ProviderManager::activeASR(core::CancellationToken token) {
    token.throwIfCancelled();
    if (m_activeASR)
        co_return m_activeASR.get();
    // No suspension between looking at the running resolution and starting one: callers share it.
    core::OneShot<ASRProvider*> waiter;
    if (!m_inFlightResolve) {
        m_inFlightResolve = std::make_shared<Resolution>();
        m_inFlightResolve->waiters.push_back(waiter);
        // resolve() is started but not awaited; it runs on its own and reports only through the
        // waiters.
        resolve(m_inFlightResolve);
    } else {
        m_inFlightResolve->waiters.push_back(waiter);
    }
    // Only this caller's token cuts this wait short; the resolution carries on for the other
    // waiters.
    co_return co_await waiter.wait(token);
}

QCoro::Task<void> ProviderManager::resolve(std::shared_ptr<Resolution> resolution) {
    // The fetch and the seeding suspend, and the manager may be destroyed meanwhile; every later
    // member access goes through this pointer.
    QPointer<ProviderManager> self(this);
    const core::CancellationToken lifetime = m_lifetime.token();
    std::exception_ptr failure;
    std::unique_ptr<ASRProvider> recogniser;
    try {
        RealtimeSessionResponse session;
        session = co_await fetchSession(m_api, recogniserChoiceRequest(), lifetime);
        if (!self)
            throw core::CancellationError();
        recogniser = buildRecogniser(session.provider);
        if (auto* seedable = dynamic_cast<SessionSeedable*>(recogniser.get()))
            co_await seedable->seedSession(session);
    } catch (...) {
        failure = std::current_exception();
    }

    ASRProvider* resolved = nullptr;
    if (ProviderManager* manager = self.data()) {
        // Compared with `resolution`, so that only this resolution's own entry is cleared.
        if (manager->m_inFlightResolve == resolution)
            manager->m_inFlightResolve.reset();
        if (!failure) {
            manager->m_activeASR = std::move(recogniser);
            resolved = manager->m_activeASR.get();
        }
    } else if (!failure) {
        // With the manager gone, a recogniser built successfully has no owner and is destroyed
        // with this frame, so the waiters get a cancellation instead.
        failure = std::make_exception_ptr(core::CancellationError());
    }
    for (auto& waiter : resolution->waiters) {
        if (failure)
            waiter.fail(failure);
        else
            waiter.resume(resolved);
    }
}

std::unique_ptr<ASRProvider> ProviderManager::buildRecogniser(const QString& provider) {
    if (provider == u"qwen"_s)
        return std::make_unique<QwenASR>(m_api, m_clock, m_socketOptions);
    if (provider == u"doubao"_s)
        return std::make_unique<DoubaoASR>(m_api, m_clock, m_socketOptions);
    throw PelioError::asrFailed(u"Unsupported realtime provider"_s);
}

} // namespace pelio
