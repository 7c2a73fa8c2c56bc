#pragma once

#include "FakeAccessTokenSource.h"
#include "LoopbackBackend.h"
#include "ManualClock.h"
#include "ScriptedWebSocketPeer.h"
#include "TaskOutcome.h"
#include "TestLog.h"

#include "app/RealtimeSessionResponse.h"
#include "backend/APIClient.h"
#include "providers/RealtimeSocket.h"
#include "providers/TranscriptStream.h"

#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace pelio::test {

// A realtime client whose relay is the scripted peer, trusted through the test CA, with a loopback backend
// for its session requests and a manual clock.
//
// The client goes first when the harness goes, and whatever it leaves under way (a start or a stop that a
// failed check left waiting, a receive loop, a fetch) runs out while the clock, the API client, the backend
// and the peer still live: a test that returns early leaves nothing that resumes into the next test.
template <typename Client> struct RealtimeClientHarness {
    ScriptedWebSocketPeer peer;
    LoopbackHttpServer backend;
    FakeAccessTokenSource tokens{QStringLiteral("user-token")};
    APIClient api{&tokens, loopbackBackendConfiguration(backend)};
    ManualClock clock;
    TestLog log;

private:
    std::optional<Client> m_client{std::in_place, api, clock,
                                   RealtimeSocketOptions{ScriptedWebSocketPeer::caFile()}};

public:
    Client& client = *m_client;

    RealtimeClientHarness() = default;
    RealtimeClientHarness(const RealtimeClientHarness&) = delete;
    RealtimeClientHarness& operator=(const RealtimeClientHarness&) = delete;
    ~RealtimeClientHarness() { destroyClient(); }

    // Destroys the client (`client` must not be used after), then lets the tasks it leaves run out.
    void destroyClient() {
        if (!m_client)
            return;
        // A script may use what a derived harness held, which is gone when the harness itself goes.
        peer.setScript({});
        peer.setOnConnect({});
        m_client.reset();
        settleEvents();
    }

    // A session on the peer, ten minutes from expiry.
    RealtimeSessionResponse session(const QString& path, const QString& provider) const {
        return {peer.sessionURL(path), clock.now().toSecsSinceEpoch() + 600, provider, std::nullopt};
    }
    // A session on `url` (another relay than the peer), ten minutes from expiry.
    RealtimeSessionResponse sessionAt(const QString& url, const QString& provider) const {
        return {url, clock.now().toSecsSinceEpoch() + 600, provider, std::nullopt};
    }
    bool closedWith1000() {
        return spinUntil([&] { return peer.clientDisconnected(); }) && peer.clientCloseCode() == 1000;
    }
};

// The same for a recogniser, with the partial texts it reports and a started stream.
template <typename Recogniser> struct RecogniserHarness : RealtimeClientHarness<Recogniser> {
    Recogniser& asr = this->client;
    QStringList partials;

    RecogniserHarness() = default;
    // The recogniser goes before the partial texts its callback appends to.
    ~RecogniserHarness() { this->destroyClient(); }

    void seed(const QString& path, const QString& provider) {
        runToEnd(asr.seedSession(this->session(path, provider)));
    }
    std::shared_ptr<TaskOutcome<TranscriptStream>> start() {
        return startTask(asr.startStreaming([this](const QString& text) { partials.append(text); }));
    }
    // A started stream, once the peer (scripted by the caller) has completed the handshake.
    std::optional<TranscriptStream> started() {
        auto outcome = start();
        if (!spinUntil([&] { return outcome->done; }) || !outcome->value)
            return std::nullopt;
        return *outcome->value;
    }
};

// Whether `outcome` stays pending until exactly `deadline` has passed on `clock` (from now) and then ends:
// the clock is moved to 1 ms short of it, then onto it.
template <typename T>
bool endsExactlyAfter(ManualClock& clock, std::chrono::milliseconds deadline,
                      const std::shared_ptr<TaskOutcome<T>>& outcome) {
    clock.advance(deadline - std::chrono::milliseconds(1));
    drainEvents();
    if (outcome->done)
        return false;
    clock.advance(std::chrono::milliseconds(1));
    return spinUntil([&] { return outcome->done; });
}

// The next element of a live transcript, or nothing once it has ended.
inline std::optional<QString> nextText(const TranscriptStream& stream) {
    return runToEnd(stream.next()).value.value_or(std::nullopt);
}

} // namespace pelio::test
