/*
 * Test doubles for the platform's hot keys, accessibility, pasteboards, key synthesis and audio
 * capture. Each exposes public fields that a test sets beforehand and reads afterwards. Handlers
 * passed to the fakes are stored so the test can call them by hand, and registrations and captures
 * note their own end in their destructors. Pasteboard reads can be held back until the test
 * releases them or the caller cancels.
 */
#pragma once

#include "platform/Accessibility.h"
#include "platform/AudioCapture.h"
#include "platform/GlobalHotKeys.h"
#include "platform/KeySynthesizer.h"
#include "platform/Pasteboard.h"

#include <QHash>
#include <QList>

#include <functional>
#include <stdexcept>

#include <memory>

// Stand-ins for the operating-system seams of the system and audio services, driven by the tests.
namespace pelio::test {

// Records the hot keys registered through it; the test presses and releases the live one.
class FakeGlobalHotKeys final : public platform::GlobalHotKeys {
public:
    // Held by shared_ptr in both entries and its Registration, so it outlives the registration and
    // records its end through live.
    struct Entry {
        quint16 keyCode = 0;
        quint64 modifierFlag = 0;
        Handler down;
        Handler up;
        bool live = true;
    };

    std::unique_ptr<platform::HotKeyRegistration> registerHotKey(quint16 keyCode, quint64 modifierFlag,
                                                                 Handler onKeyDown, Handler onKeyUp) override {
        // With succeeds false, the call returns null and records no entry.
        if (!succeeds)
            return nullptr;
        auto entry = std::make_shared<Entry>(Entry{keyCode, modifierFlag, std::move(onKeyDown), std::move(onKeyUp)});
        entries.append(entry);
        return std::make_unique<Registration>(entry);
    }

    int liveCount() const {
        int n = 0;
        for (const auto& e : entries)
            n += e->live;
        return n;
    }
    // The first live entry in registration order. press() and release() do nothing when none is
    // live.
    std::shared_ptr<Entry> live() const {
        for (const auto& e : entries) {
            if (e->live)
                return e;
        }
        return nullptr;
    }
    void press(quint64 time = 0) {
        if (auto e = live())
            e->down(time);
    }
    void release(quint64 time = 0) {
        if (auto e = live())
            e->up(time);
    }

    bool succeeds = true;
    QList<std::shared_ptr<Entry>> entries;

private:
    class Registration final : public platform::HotKeyRegistration {
    public:
        explicit Registration(std::shared_ptr<Entry> entry) : m_entry(std::move(entry)) {}
        // Marks the entry dead without removing it from entries, so liveCount() falls but the
        // history stays.
        ~Registration() override { m_entry->live = false; }

    private:
        std::shared_ptr<Entry> m_entry;
    };
};

// An accessibility element whose attributes the test sets; it counts the attributes read.
class FakeElement final : public platform::AccessibleElement {
public:
    platform::AttributeValue attribute(const QString& name) override {
        // Every name asked for is logged, including Children and Parent.
        reads.append(name);
        // An empty children list falls through to the attributes table, so a set Children
        // attribute is still returned.
        if (name == platform::AXAttribute::Children && !children.isEmpty())
            return children;
        if (name == platform::AXAttribute::Parent) {
            // The parent is held weakly, so a parent and child linked by adopt() do not keep each
            // other alive. An expired parent reads as an empty value.
            if (auto p = parent.lock())
                return platform::ElementRef(p);
            return {};
        }
        return attributes.value(name);
    }
    FakeElement& set(const QString& name, platform::AttributeValue value) {
        attributes[name] = std::move(value);
        return *this;
    }

    QHash<QString, platform::AttributeValue> attributes;
    QList<platform::ElementRef> children;
    std::weak_ptr<FakeElement> parent;
    QStringList reads;
};

inline std::shared_ptr<FakeElement> makeElement(const QString& role, std::initializer_list<std::pair<QString, QString>> strings = {}) {
    auto e = std::make_shared<FakeElement>();
    // An empty role leaves Role unset instead of storing an empty string.
    if (!role.isEmpty())
        e->set(platform::AXAttribute::Role, role);
    for (const auto& [name, value] : strings)
        e->set(name, value);
    return e;
}

inline void adopt(const std::shared_ptr<FakeElement>& parent, const std::shared_ptr<FakeElement>& child) {
    parent->children.append(child);
    child->parent = parent;
}

class FakeAccessibilityBridge final : public platform::AccessibilityBridge {
public:
    std::optional<platform::FrontmostApplication> frontmostApplication() override { return app; }
    bool isTrusted() override { return trusted; }
    void requestTrust() override { ++trustRequests; }

    std::optional<platform::FrontmostApplication> app;
    bool trusted = true;
    int trustRequests = 0;
};

// Pasteboards in memory; `onKeyStroke` of the key fake may play the focused application. The owner of a
// pasteboard answers at once unless the test holds its answers back (`hangs`: it never answers; `copyLater`:
// it lists its formats at once but the test hands the copy over with `deliverCopy()`).
class FakePasteboard final : public platform::Pasteboard {
public:
    struct Board {
        platform::PasteboardContents held;
        qint64 count = 0;
        int restores = 0;
        bool lastTransient = false;
        std::optional<quint64> owner;
        std::optional<quint64> ownedSince;
        bool hangs = false;
        bool copyLater = false;
        int copiesAsked = 0;
        std::optional<platform::PendingContents> pendingCopy;
    };

    // Any kind other than general maps to the selection board.
    Board& board(platform::PasteboardKind kind) { return kind == platform::PasteboardKind::general ? general : selection; }
    std::optional<QString> text(platform::PasteboardKind kind = platform::PasteboardKind::general) {
        // The first text/plain item is decoded as UTF-8. A board without one gives nullopt.
        for (const auto& [type, data] : board(kind).held.items) {
            if (type == QLatin1String("text/plain"))
                return QString::fromUtf8(data);
        }
        return std::nullopt;
    }
    // Another program puts `contents` there.
    void copyElsewhere(platform::PasteboardKind kind, platform::PasteboardContents contents) {
        board(kind).held = std::move(contents);
        ++board(kind).count;
    }
    // Does nothing when no copy is pending. Otherwise it hands over the board contents as they are
    // now, not as they were when requested.
    void deliverCopy(platform::PasteboardKind kind = platform::PasteboardKind::general) {
        if (auto& pending = board(kind).pendingCopy) {
            pending->resume(std::optional(board(kind).held));
            pending.reset();
        }
    }

    qint64 changeCount(platform::PasteboardKind kind) override { return board(kind).count; }
    void setString(platform::PasteboardKind kind, const QString& text, bool transient) override {
        // Replaces everything on the board with a single text/plain item.
        board(kind).held = {{{QStringLiteral("text/plain"), text.toUtf8()}}};
        board(kind).lastTransient = transient;
        ++board(kind).count;
    }
    void setContents(platform::PasteboardKind kind, const platform::PasteboardContents& contents) override {
        board(kind).held = contents;
        ++board(kind).count;
        ++board(kind).restores;
    }
    QCoro::Task<std::optional<QString>> string(platform::PasteboardKind kind, core::CancellationToken token) override {
        // A hanging board ends only through the caller's cancellation of the wait.
        if (board(kind).hangs)
            co_await neverAnswered(token);
        co_return text(kind);
    }
    QCoro::Task<platform::PendingContents> requestContents(platform::PasteboardKind kind,
                                                           core::CancellationToken token) override {
        Board& b = board(kind);
        // Counted before the hang check, so requests that never get answered are counted too.
        ++b.copiesAsked;
        if (b.hangs)
            co_await neverAnswered(token);
        platform::PendingContents pending;
        // The handle is kept unresolved for deliverCopy() to settle later; otherwise it is
        // resolved with the current contents before being returned.
        if (b.copyLater)
            b.pendingCopy = pending;
        else
            pending.resume(std::optional(b.held));
        co_return pending;
    }
    std::optional<quint64> owner(platform::PasteboardKind kind) override { return board(kind).owner; }
    QCoro::Task<std::optional<quint64>> ownedSince(platform::PasteboardKind kind, core::CancellationToken token) override {
        if (board(kind).hangs)
            co_await neverAnswered(token);
        co_return board(kind).ownedSince;
    }

    Board general;
    Board selection;

private:
    // An owner that never answers: only the caller's cancellation ends the wait.
    static QCoro::Task<void> neverAnswered(core::CancellationToken token) {
        core::OneShot<> never;
        co_await never.wait(token);
    }
};

class FakeKeySynthesizer final : public platform::KeySynthesizer {
public:
    struct Stroke {
        quint16 keyCode;
        quint64 flags;
        bool operator==(const Stroke&) const = default;
    };
    bool postKeyStroke(quint16 keyCode, quint64 modifierFlags) override {
        // The stroke is recorded before onKeyStroke runs, so the callback already sees it in
        // strokes, and posting always reports success.
        strokes.append({keyCode, modifierFlags});
        if (onKeyStroke)
            onKeyStroke(strokes.last());
        return true;
    }
    QList<Stroke> strokes;
    std::function<void(const Stroke&)> onKeyStroke;
};

// A microphone the test feeds by hand; it can be told to fail in each way the platform can.
class FakeAudioBackend final : public platform::AudioCaptureBackend {
public:
    class Capture final : public platform::RunningCapture {
    public:
        // running counts live captures. The destructor also clears every handler, so a test that
        // calls tap, delivery or lost after a capture ends finds them empty.
        explicit Capture(FakeAudioBackend& backend) : m_backend(backend) { ++m_backend.running; }
        ~Capture() override {
            --m_backend.running;
            m_backend.tap = {};
            m_backend.delivery = {};
            m_backend.lost = {};
        }

    private:
        FakeAudioBackend& m_backend;
    };

    // Passes the first channel through, resampled by dropping frames (enough for the arithmetic).
    class Decimator final : public platform::SampleRateConverter {
    public:
        Decimator(platform::AudioStreamFormat from, double to) : m_from(from), m_to(to) {}
        qsizetype convert(const float* in, qsizetype frames, qint16* out, qsizetype capacity) override {
            qsizetype produced = 0;
            for (; produced < capacity; ++produced) {
                // Output sample i reads input frame floor(i × fromRate / toRate). Example: 48000
                // to 16000 reads frames 0, 3, 6 and so on, so 480 input frames give 160 samples;
                // the loop stops at the first index past the input or at the output capacity.
                const auto index = static_cast<qsizetype>(static_cast<double>(produced) * m_from.sampleRate / m_to);
                if (index >= frames)
                    break;
                // Input frames are interleaved, so the first channel of frame n sits at n ×
                // channelCount. Samples are scaled from floats to 16-bit.
                out[produced] = static_cast<qint16>(in[index * m_from.channelCount] * 32767.0f);
            }
            return produced;
        }

    private:
        platform::AudioStreamFormat m_from;
        double m_to;
    };

    platform::AudioStreamFormat defaultInputFormat() override { return format; }
    std::unique_ptr<platform::SampleRateConverter> createConverter(platform::AudioStreamFormat from,
                                                                   double targetRate) override {
        // Returns null when the test turns off converterAvailable.
        if (!converterAvailable)
            return nullptr;
        return std::make_unique<Decimator>(from, targetRate);
    }
    std::unique_ptr<platform::RunningCapture> startDefaultInput(platform::AudioStreamFormat, qsizetype frames,
                                                                FloatTap handler) override {
        // Throws before anything is recorded; the requested format is ignored.
        if (startError)
            throw std::runtime_error(startError->toStdString());
        requestedFrames = frames;
        tap = std::move(handler);
        return std::make_unique<Capture>(*this);
    }
    bool hasDevice(const QString& uid) override { return devices.contains(uid); }
    std::variant<std::unique_ptr<platform::RunningCapture>, DeviceFailure>
    startDevice(const QString& uid, PcmDelivery handler, DeviceLost onLost) override {
        // The device id is recorded even when the start then fails.
        startedDevice = uid;
        if (deviceFailure)
            return *deviceFailure;
        delivery = std::move(handler);
        lost = std::move(onLost);
        return std::make_unique<Capture>(*this);
    }

    // A 48 kHz, two-channel input format by default.
    platform::AudioStreamFormat format{48000.0, 2};
    bool converterAvailable = true;
    std::optional<QString> startError;
    QStringList devices;
    std::optional<DeviceFailure> deviceFailure;
    FloatTap tap;
    PcmDelivery delivery;
    DeviceLost lost;
    qsizetype requestedFrames = 0;
    QString startedDevice;
    int running = 0;
};

class FakeDeviceDiscovery final : public platform::AudioDeviceDiscovery {
public:
    QList<platform::CaptureDeviceInfo> captureDevices() override { return devices; }
    std::optional<platform::CaptureDeviceInfo> defaultCaptureDevice() override { return defaultDevice; }
    // The stored handler is for the test to call when it changes devices or the default.
    void setChangeHandler(std::function<void()> handler) override { changed = std::move(handler); }

    QList<platform::CaptureDeviceInfo> devices;
    std::optional<platform::CaptureDeviceInfo> defaultDevice;
    std::function<void()> changed;
};

} // namespace pelio::test
