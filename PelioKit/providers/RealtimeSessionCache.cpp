/*
 * Resolves realtime sessions for one client: a cached session with enough time left is handed out
 * directly; otherwise each caller becomes a OneShot waiter on one shared InFlightFetch, and a
 * runFetch coroutine that nobody awaits stores the result and then wakes every waiter. The State
 * sits behind a shared_ptr so that runFetch holds it only weakly; destroying the cache cancels the
 * lifetime token, and a fetch that finishes after the State is gone hands its waiters
 * CancellationError. The cached session and its expiry are written only by store, which
 * seedSession and a successful fetch call.
 */
#include "RealtimeSessionCache.h"

#include "backend/APIClient.h"
#include "core/Clock.h"
#include "core/OneShot.h"

#include <exception>
#include <variant>
#include <vector>

using namespace Qt::StringLiterals;

namespace pelio {

RealtimeSessionConfig RealtimeSessionConfig::doubaoASR() {
    return {{u"classic_asr"_s, {u"doubao-binary-v1"_s}}, u"doubao"_s, u"/ws/asr/doubao"_s};
}

RealtimeSessionConfig RealtimeSessionConfig::qwenASR() {
    return {{u"classic_asr"_s, {u"qwen-realtime-v1"_s}}, u"qwen"_s, u"/ws/asr/qwen"_s};
}

RealtimeSessionConfig RealtimeSessionConfig::qwenOmni() {
    return {{u"flow_mode"_s, {u"qwen-omni-realtime-v1"_s}}, u"qwen"_s, u"/ws/omni"_s};
}

RealtimeSessionRequest recogniserChoiceRequest() {
    return {u"classic_asr"_s, {u"doubao-binary-v1"_s, u"qwen-realtime-v1"_s}};
}

QCoro::Task<RealtimeSessionResponse> fetchSession(APIClient& api, RealtimeSessionRequest request,
                                                  core::CancellationToken token) {
    APIRequest http = co_await api.makeRequest(u"/api/realtime/session"_s, "POST", true, token);
    http.setHeader("Content-Type", "application/json");
    http.body = request.toJson();
    co_return co_await api.sendDecodable<RealtimeSessionResponse>(std::move(http), token);
}

QString flowDebugResolveLine(const QString& turn, const SessionResolveTrace& trace) {
    const QString prefix = u"[FlowDebug] turn="_s + turn + u" resolveSessionURL "_s;
    // Every Outcome has its own case; the bare prefix after the switch is returned only for a
    // value outside the enum. For example, cacheHit with tail "abc123" and 42 seconds gives the
    // prefix followed by "cache=HIT token=abc123 expiresInSec=42".
    switch (trace.outcome) {
    case SessionResolveTrace::Outcome::cacheHit:
        return prefix + u"cache=HIT token="_s + trace.tokenTail + u" expiresInSec="_s +
               QString::number(trace.expiresInSeconds);
    case SessionResolveTrace::Outcome::joinedFetch:
        return prefix + u"cache=MISS inFlight=JOIN"_s;
    case SessionResolveTrace::Outcome::startedFetch:
        return prefix + u"cache=MISS fetching /api/realtime/session"_s;
    }
    return prefix;
}

// A running fetch and everyone waiting for it.
struct RealtimeSessionCache::InFlightFetch {
    // Each entry is a handle on the OneShot that one resolveSessionURL caller awaits; runFetch
    // resumes or fails them in the order they joined.
    std::vector<core::OneShot<RealtimeSessionResponse>> waiters;
};

struct RealtimeSessionCache::State {
    std::optional<RealtimeSessionResponse> cachedSession;
    // Kept beside the session as a double so it can be compared directly with the clock's
    // secondsSinceEpoch; resolve uses the cache only when both fields are set.
    std::optional<double> cachedExpiresAt;
    std::shared_ptr<InFlightFetch> inFlightFetch;
    // Cancelled when the cache goes, which ends a running fetch.
    core::CancellationSource lifetime;

    void store(const RealtimeSessionResponse& session) {
        cachedSession = session;
        cachedExpiresAt = static_cast<double>(session.expiresAt);
    }
};

RealtimeSessionCache::RealtimeSessionCache(APIClient& api, core::Clock& clock, RealtimeSessionConfig config)
    : m_api(api), m_clock(clock), m_config(std::move(config)), m_state(std::make_shared<State>()) {}

RealtimeSessionCache::~RealtimeSessionCache() {
    // The lifetime token is the one runFetch passed to fetchSession, so cancelling it aborts the
    // request that is still running.
    m_state->lifetime.cancel();
}

void RealtimeSessionCache::setTraceHook(std::function<void(const SessionResolveTrace&)> hook) {
    m_traceHook = std::move(hook);
}

void RealtimeSessionCache::forgetSession() {
    // Both fields are cleared together. A fetch that is still running will still store its session
    // when it succeeds.
    m_state->cachedSession.reset();
    m_state->cachedExpiresAt.reset();
}

std::optional<RealtimeSessionResponse> RealtimeSessionCache::cachedSession() const {
    return m_state->cachedSession;
}

std::optional<double> RealtimeSessionCache::cachedExpiresAt() const {
    return m_state->cachedExpiresAt;
}

bool RealtimeSessionCache::hasInFlightFetch() const {
    return m_state->inFlightFetch != nullptr;
}

void RealtimeSessionCache::seedSession(const RealtimeSessionResponse& session) {
    // Overwrites the cached session even when the seeded one expires sooner.
    m_state->store(session);
}

QUrl RealtimeSessionCache::validateSession(const RealtimeSessionResponse& session) const {
    return pelio::validateSession(session, m_config.expectedProvider, m_config.expectedPath);
}

QCoro::Task<RealtimeSessionResponse> RealtimeSessionCache::resolveSessionURL(core::CancellationToken token) {
    token.throwIfCancelled();
    State& state = *m_state;
    // Worked example: with expiresAt 1000 and the clock at 980, 20 seconds are left and 20 > 15,
    // so the cache is used; at 985 exactly 15 are left, which is not greater than the margin, so a
    // fetch follows.
    if (state.cachedSession && state.cachedExpiresAt) {
        const double secondsLeft = *state.cachedExpiresAt - m_clock.secondsSinceEpoch();
        if (secondsLeft > refreshMargin) {
            if (m_traceHook)
                m_traceHook({SessionResolveTrace::Outcome::cacheHit,
                             sessionTokenTail(state.cachedSession->url), static_cast<qint64>(secondsLeft)});
            // A copy: QCoro moves from a non-const lvalue given to co_return, which would empty the cache.
            co_return RealtimeSessionResponse(*state.cachedSession);
        }
    }

    // No suspension between looking at the running fetch and starting one: concurrent callers share it.
    core::OneShot<RealtimeSessionResponse> waiter;
    if (state.inFlightFetch) {
        state.inFlightFetch->waiters.push_back(waiter);
        if (m_traceHook)
            m_traceHook({SessionResolveTrace::Outcome::joinedFetch, {}, 0});
    } else {
        state.inFlightFetch = std::make_shared<InFlightFetch>();
        state.inFlightFetch->waiters.push_back(waiter);
        if (m_traceHook)
            m_traceHook({SessionResolveTrace::Outcome::startedFetch, {}, 0});
        // Started without being awaited, on the cache's lifetime token rather than the caller's,
        // so one caller cancelling does not end the fetch the others share.
        runFetch(m_api, m_config.request, m_state, state.inFlightFetch, state.lifetime.token());
    }
    co_return co_await waiter.wait(token);
}

QCoro::Task<void> RealtimeSessionCache::runFetch(APIClient& api, RealtimeSessionRequest request,
                                                 std::weak_ptr<State> weak,
                                                 std::shared_ptr<InFlightFetch> fetch,
                                                 core::CancellationToken lifetime) {
    // The outcome is captured first so the cache is updated before any waiter runs, outside the
    // try block.
    std::variant<RealtimeSessionResponse, std::exception_ptr> outcome;
    try {
        outcome = co_await fetchSession(api, std::move(request), lifetime);
    } catch (...) {
        outcome = std::current_exception();
    }

    if (const std::shared_ptr<State> state = weak.lock()) {
        if (const auto* session = std::get_if<RealtimeSessionResponse>(&outcome))
            state->store(*session);
        // The slot is cleared only when it still holds this fetch, so another fetch stored there
        // is never dropped.
        if (state->inFlightFetch == fetch)
            state->inFlightFetch.reset();
    } else {
        // The client is gone: whoever still waits learns that its fetch was cancelled.
        outcome = std::make_exception_ptr(core::CancellationError());
    }

    // The slot was cleared before this loop, so a waiter that resolves again at once reads the new
    // cache or starts a fresh fetch instead of joining a finished one.
    for (auto& waiter : fetch->waiters) {
        if (const auto* session = std::get_if<RealtimeSessionResponse>(&outcome))
            waiter.resume(*session);
        else
            waiter.fail(std::get<std::exception_ptr>(outcome));
    }
}

} // namespace pelio
