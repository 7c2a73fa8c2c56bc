#pragma once

#include "RealtimeSessionURL.h"
#include "app/RealtimeSessionRequest.h"
#include "app/RealtimeSessionResponse.h"
#include "core/Cancellation.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace pelio {

class APIClient;
namespace core {
class Clock;
}

// How one realtime client asks for its sessions and what it accepts.
struct RealtimeSessionConfig {
    RealtimeSessionRequest request;
    QString expectedProvider;
    QString expectedPath;

    static RealtimeSessionConfig doubaoASR();
    static RealtimeSessionConfig qwenASR();
    static RealtimeSessionConfig qwenOmni();
};

// The request with which the provider manager lets the backend choose the recogniser.
RealtimeSessionRequest recogniserChoiceRequest();

// One POST of `request` to "/api/realtime/session"; the API client's errors pass through unchanged, and a
// cancelled `token` aborts the exchange.
QCoro::Task<RealtimeSessionResponse> fetchSession(APIClient& api, RealtimeSessionRequest request,
                                                  core::CancellationToken token = {});

// What resolveSessionURL did, for a client's trace.
struct SessionResolveTrace {
    enum class Outcome {
        cacheHit,     // the cached session was handed out
        joinedFetch,  // a fetch was already running; the caller waits for it
        startedFetch, // a new fetch was started
    };
    Outcome outcome;
    // With cacheHit: the token tail of the cached URL and the whole seconds until it expires (truncated).
    QString tokenTail;
    qint64 expiresInSeconds = 0;
};

// The Flow Mode trail's line for a resolve outcome: "[FlowDebug] turn=<turn> resolveSessionURL …".
QString flowDebugResolveLine(const QString& turn, const SessionResolveTrace& trace);

// The realtime-session cache each realtime client owns: keeps the last session until 15 seconds before it
// expires, joins concurrent callers onto one fetch, accepts sessions fetched elsewhere, and checks a session
// before it is used. Lives on its client's thread; every member is called there.
class RealtimeSessionCache {
public:
    // A session with this many seconds or fewer to live is never handed out.
    static constexpr double refreshMargin = 15.0;

    // `api` and `clock` must outlive the cache.
    RealtimeSessionCache(APIClient& api, core::Clock& clock, RealtimeSessionConfig config);
    // A fetch still running fails with CancellationError for everyone waiting on it.
    ~RealtimeSessionCache();
    RealtimeSessionCache(const RealtimeSessionCache&) = delete;
    RealtimeSessionCache& operator=(const RealtimeSessionCache&) = delete;

    // The cached session while it has more than 15 seconds to live; else the running fetch's outcome; else
    // the outcome of a new fetch, which replaces the cache on success (a failure leaves it as it was).
    // A cancelled `token` ends only this caller's wait.
    QCoro::Task<RealtimeSessionResponse> resolveSessionURL(core::CancellationToken token = {});

    // Stores a session fetched by somebody else, as a fetch of its own would. A running fetch is untouched.
    void seedSession(const RealtimeSessionResponse& session);

    // Drops the cached session (its relay refused it or dropped its connection), so that the next resolve
    // fetches a new one. A running fetch is untouched.
    void forgetSession();

    // validateSession with this client's expected provider and path.
    QUrl validateSession(const RealtimeSessionResponse& session) const;

    // Called at each outcome of resolveSessionURL, before the caller waits.
    void setTraceHook(std::function<void(const SessionResolveTrace&)> hook);

    const RealtimeSessionConfig& config() const { return m_config; }
    std::optional<RealtimeSessionResponse> cachedSession() const;
    // `expiresAt` of the cached session, as seconds since 1970.
    std::optional<double> cachedExpiresAt() const;
    bool hasInFlightFetch() const;

private:
    struct State;
    struct InFlightFetch;
    static QCoro::Task<void> runFetch(APIClient& api, RealtimeSessionRequest request,
                                      std::weak_ptr<State> weak, std::shared_ptr<InFlightFetch> fetch,
                                      core::CancellationToken lifetime);

    APIClient& m_api;
    core::Clock& m_clock;
    RealtimeSessionConfig m_config;
    std::shared_ptr<State> m_state;
    std::function<void(const SessionResolveTrace&)> m_traceHook;
};

} // namespace pelio
