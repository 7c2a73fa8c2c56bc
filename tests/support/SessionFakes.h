/*
 * Fakes for the session controller's collaborators that depend on the OS, on audio hardware or on
 * providers. Each records its calls in public fields and returns values the test set beforehand.
 * Several also let a test act from the platform's side: pressing the hotkey, delivering audio
 * chunks, sending key events through the monitors, or resuming a selection read that is being
 * held. The session paths run a coroutine body the test supplies, so the test decides how long a
 * session lasts and how it ends.
 */
#pragma once

#include "app/AudioInputDevice.h"
#include "app/PelioError.h"
#include "audio/IAudioInputManager.h"
#include "audio/IAudioService.h"
#include "core/OneShot.h"
#include "platform/ApplicationPresence.h"
#include "platform/EventMonitors.h"
#include "platform/PointerLocator.h"
#include "session/IBubblePresenter.h"
#include "session/ISessionPaths.h"
#include "session/ISessionProviders.h"
#include "system/IAccessibilityService.h"
#include "system/IHotkeyService.h"

#include <QList>
#include <QMap>
#include <QStringList>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>

// Stand-ins for the collaborators of the session controller that cannot run inside a unit test. Each
// records what it was asked and answers what the test set.
namespace pelio::test {

class FakeHotkeyService final : public IHotkeyService {
public:
    // Every attempt is recorded, but registeredMode is set only when succeeds is true. The
    // callbacks are kept either way.
    bool registerHotkey(HotkeyMode mode, Callback onActivate, Callback onDeactivate) override {
        registrations.append(mode);
        m_onActivate = std::move(onActivate);
        m_onDeactivate = std::move(onDeactivate);
        registeredMode = succeeds ? std::optional(mode) : std::nullopt;
        return succeeds;
    }
    void unregisterHotkey() override {
        // The registrations history is left intact; only the current registration is cleared.
        registeredMode.reset();
        m_onActivate = {};
        m_onDeactivate = {};
    }
    Callback onActivate() const override { return m_onActivate; }
    Callback onDeactivate() const override { return m_onDeactivate; }

    // As the platform does: the callbacks of the current registration, stamped with the key event's time
    // (by default from `now`, which a test points at its manual clock).
    void press() { m_onActivate(HotkeyEvent{now()}); }
    void release() { m_onDeactivate(HotkeyEvent{now()}); }
    // The same release with the extra flag set to true, marking it as part of a shortcut.
    void releaseAsPartOfShortcut() { m_onDeactivate(HotkeyEvent{now(), true}); }

    // By default every event is stamped 0; a test replaces this with a read of its clock.
    std::function<quint64()> now = [] { return quint64(0); };
    bool succeeds = true;
    QList<HotkeyMode> registrations;
    std::optional<HotkeyMode> registeredMode;

private:
    Callback m_onActivate;
    Callback m_onDeactivate;
};

class FakeAccessibilityService final : public IAccessibilityService {
public:
    QCoro::Task<std::optional<QString>> readSelectedText(core::CancellationToken token) override {
        calls << QStringLiteral("readSelectedText");
        // The hook runs before the answer is chosen, so the events it triggers reach the
        // controller while this read is still pending.
        if (whileReadingSelection)
            whileReadingSelection(); // other events that arrive while the application is asked
        // When the test has set selectionAnswer, a fresh waiter is stored in it and the read
        // suspends until the test resumes that waiter or the token is cancelled. Otherwise the
        // current selection is returned at once.
        if (selectionAnswer) {
            // Answered only when the test resumes it (a slow application).
            core::OneShot<std::optional<QString>> answer;
            *selectionAnswer = answer;
            co_return co_await answer.wait(token);
        }
        co_return std::optional<QString>(selection); // a copy: co_return moves from what it is given
    }
    QCoro::Task<WritingContext> readContext(core::CancellationToken) override {
        calls << QStringLiteral("readContext");
        // Copied at call time, so a later change to context affects only later reads.
        co_return WritingContext(context);
    }
    QCoro::Task<void> insertText(QString text) override {
        inserted << text;
        co_return;
    }

    std::optional<QString> selection;
    WritingContext context;
    QStringList calls;
    QStringList inserted;
    std::function<void()> whileReadingSelection;
    // When set, the selection read waits for the test to resume this waiter.
    std::shared_ptr<std::optional<core::OneShot<std::optional<QString>>>> selectionAnswer;
};

class FakeAudioService final : public IAudioService {
public:
    void start(const AudioCaptureSource& source, ChunkHandler handler) override {
        // A scripted failure throws before anything is recorded, so starts and the capture state
        // stay unchanged.
        if (startFailure)
            throw *startFailure;
        starts.append(source);
        m_handler = std::move(handler);
        m_capturing = true;
    }
    void stop() override {
        ++stops;
        m_capturing = false;
        // The level is reset to 0 without emitting audioLevelChanged.
        m_level = 0.0f;
    }
    float audioLevel() const override { return m_level; }
    bool isCapturing() const override { return m_capturing; }
    QCoro::Task<bool> requestPermission() override { co_return true; }
    void openMicrophoneSettings() override {}
    void publishLevel(float level) {
        m_level = level;
        Q_EMIT audioLevelChanged(level);
    }

    // Delivers one captured chunk to the running capture's handler, as the capture thread does.
    void deliver(const QByteArray& chunk) {
        // Chunks delivered while not capturing, such as after stop() or before any start, are
        // dropped.
        if (m_capturing && m_handler)
            m_handler(chunk);
    }

    QList<AudioCaptureSource> starts;
    int stops = 0;
    std::optional<PelioError> startFailure;

private:
    ChunkHandler m_handler;
    bool m_capturing = false;
    float m_level = 0.0f;
};

class FakeAudioInputManager final : public IAudioInputManager {
public:
    std::optional<AudioInputDevice> device(const std::optional<QString>& uid) const override {
        // No uid means no device. A uid not among the devices also gives nullopt, and if uids
        // repeat the first match wins.
        if (!uid)
            return std::nullopt;
        for (const auto& d : devices) {
            if (d.uid == *uid)
                return d;
        }
        return std::nullopt;
    }
    std::optional<AudioInputDevice> currentDefaultDevice() const override { return defaultDevice; }

    QList<AudioInputDevice> devices;
    std::optional<AudioInputDevice> defaultDevice;
};

class FakeBubble final : public IBubblePresenter {
public:
    void show(QPoint point) override {
        shownAt.append(point);
        visible = true;
    }
    void hide() override {
        ++hides;
        visible = false;
    }
    QList<QPoint> shownAt;
    int hides = 0;
    bool visible = false;
};

class FakeSessionProviders final : public ISessionProviders {
public:
    QCoro::Task<ASRProvider*> activeASR(core::CancellationToken) override {
        // This fails loudly in debug builds; where Qt assertions are compiled out, nullptr is
        // returned instead.
        Q_ASSERT_X(false, "FakeSessionProviders", "the controller's tests never resolve a recogniser");
        co_return nullptr;
    }
    // Any use aborts the process, so a controller test that reaches the providers fails at once.
    LLMProvider& llmService() override { std::abort(); }
    OmniProvider& omniProvider() override { std::abort(); }
    // Reports the test's flag. The two cleanups only count calls and never consult it.
    bool hasResolvedASR() const override { return resolved; }
    QCoro::Task<void> cleanupResolvedASR() override {
        ++asrCleanups;
        co_return;
    }
    QCoro::Task<void> cleanupOmniProvider() override {
        ++omniCleanups;
        co_return;
    }
    bool resolved = false;
    int asrCleanups = 0;
    int omniCleanups = 0;
};

// Runs the behaviour a test gives it for each session path and records the calls.
class FakeSessionPaths final : public ISessionPaths {
public:
    struct Call {
        bool flowMode = false;
        InteractionType interaction = InteractionType::dictation;
        WritingContext context;
        AudioCaptureSource source = AudioCaptureSource::systemDefault();
        core::CancellationToken token;
    };
    using Body = std::function<QCoro::Task<void>(Call)>;

    QCoro::Task<void> runClassicSession(SessionControl&, InteractionType interaction, WritingContext context,
                                        AudioCaptureSource source, core::CancellationToken token) override {
        // The call records which path ran and, for the classic path, the interaction type; the
        // flow-mode path always records dictation. The SessionControl argument isn't kept.
        calls.append({false, interaction, std::move(context), std::move(source), token});
        // Without a body the session ends at once. With one, the path lasts as long as the body's
        // task, which receives a copy of the recorded call, token included.
        if (body)
            co_await body(calls.last());
    }
    QCoro::Task<void> runFlowModeSession(SessionControl&, WritingContext context, AudioCaptureSource source,
                                         core::CancellationToken token) override {
        calls.append({true, InteractionType::dictation, std::move(context), std::move(source), token});
        if (body)
            co_await body(calls.last());
    }

    Body body;
    QList<Call> calls;
};

class FakeEventMonitors final : public platform::EventMonitors {
public:
    Token addGlobalMonitor(quint64 mask, GlobalHandler handler) override {
        // Both kinds draw tokens from one counter starting at 1, so removeMonitor can erase a
        // token from both maps without knowing its kind.
        const Token token = m_next++;
        globals[token] = {mask, std::move(handler)};
        return token;
    }
    Token addLocalMonitor(quint64 mask, LocalHandler handler) override {
        const Token token = m_next++;
        locals[token] = {mask, std::move(handler)};
        return token;
    }
    void removeMonitor(Token token) override {
        globals.erase(token);
        locals.erase(token);
    }

    // An event delivered to another application: every matching global monitor sees it.
    void sendGlobal(const platform::KeyEvent& event) {
        // The loop iterates over a copy, so a handler that adds or removes monitors doesn't
        // invalidate it; a monitor removed during delivery still sees this event.
        auto copy = globals;
        for (auto& [token, monitor] : copy) {
            // A monitor sees the event when its mask shares a bit with the mask for the event's
            // type.
            if (monitor.first & platform::eventMaskFor(event.type))
                monitor.second(event);
        }
    }
    // An event delivered to one of our windows: returns what reaches the window (nothing when swallowed).
    std::optional<platform::KeyEvent> sendLocal(const platform::KeyEvent& event) {
        std::optional<platform::KeyEvent> current = event;
        auto copy = locals;
        for (auto& [token, monitor] : copy) {
            // Local monitors run in token order, each receiving what the previous one returned.
            // Once one returns nullopt the rest are skipped and nothing reaches the window, and
            // each later monitor checks its mask against the event type as it now stands.
            if (current && (monitor.first & platform::eventMaskFor(current->type)))
                current = monitor.second(*current);
        }
        return current;
    }
    int count(quint64 mask) const {
        // Counts monitors, across both maps, whose mask equals mask exactly; a monitor with a
        // wider mask isn't counted.
        int n = 0;
        for (const auto& [token, monitor] : globals)
            n += (monitor.first == mask);
        for (const auto& [token, monitor] : locals)
            n += (monitor.first == mask);
        return n;
    }

    std::map<Token, std::pair<quint64, GlobalHandler>> globals;
    std::map<Token, std::pair<quint64, LocalHandler>> locals;

private:
    Token m_next = 1;
};

class FakePointerLocator final : public platform::PointerLocator {
public:
    QPoint currentLocation() const override { return location; }
    QPoint location{640, 400};
};

class FakeApplicationPresence final : public platform::ApplicationPresence {
public:
    void setActivationPolicy(platform::ActivationPolicy policy) override {
        // Every call is logged, even one that sets the policy it already has.
        log << (policy == platform::ActivationPolicy::regular ? QStringLiteral("regular") : QStringLiteral("accessory"));
        m_policy = policy;
    }
    platform::ActivationPolicy activationPolicy() const override { return m_policy; }
    void activate() override { log << QStringLiteral("activate"); }
    QStringList log;

private:
    platform::ActivationPolicy m_policy = platform::ActivationPolicy::regular;
};

} // namespace pelio::test
