#include "SelectionFallback.h"

#include "core/Race.h"
#include "platform/KeyVocabulary.h"

namespace pelio {

using namespace platform;

namespace {
// Whether `later` comes after `earlier` on the X server's clock, which wraps around every 49.7 days.
bool isAfter(quint64 later, quint64 earlier) { return qint32(quint32(later) - quint32(earlier)) > 0; }

// Keys held with Control, Option or Command are shortcuts (the dictation hotkey among them), not typing.
constexpr quint64 shortcutFlags = ModifierFlag::Control | ModifierFlag::Option | ModifierFlag::Command;
} // namespace

SelectionFallback::SelectionFallback(Pasteboard& pasteboard, KeySynthesizer& keys, EventMonitors& monitors,
                                     PasteboardRestorer& restorer, core::Clock& clock)
    : m_pasteboard(pasteboard), m_keys(keys), m_monitors(monitors), m_restorer(restorer), m_clock(clock) {
    m_typing = m_monitors.addGlobalMonitor(EventMask::KeyDown, [this](const KeyEvent& event) {
        if (!(event.modifierFlags & shortcutFlags) && event.time != 0)
            m_lastTyped = event.time;
    });
}

SelectionFallback::~SelectionFallback() { m_monitors.removeMonitor(m_typing); }

QCoro::Task<std::optional<QString>> SelectionFallback::read(std::optional<FrontmostApplication> app,
                                                            core::CancellationToken token) {
    // Only a known application that is not a terminal takes Control + C as its copy command.
    if (!app)
        co_return std::nullopt;
    // Each read is a named task before it is awaited: temporaries built inside a co_await expression (a
    // closure, a token, an application record) are destroyed twice by the compiler in use (GCC 12).
    if (app->isTerminal) {
        auto read = readTerminal(std::move(*app), std::move(token));
        co_return co_await std::move(read);
    }
    auto read = readByCopying(std::move(token));
    co_return co_await std::move(read);
}

QCoro::Task<std::optional<QString>> SelectionFallback::answer(PasteboardKind kind, core::CancellationToken token) {
    auto asking = core::withTimeout(
        m_clock, answerWait,
        [pasteboard = &m_pasteboard, kind](core::CancellationToken wait) { return pasteboard->string(kind, wait); },
        token);
    const auto text = co_await std::move(asking);
    co_return text ? *text : std::nullopt;
}

QCoro::Task<std::optional<QString>> SelectionFallback::readTerminal(FrontmostApplication app,
                                                                    core::CancellationToken token) {
    const auto owner = m_pasteboard.owner(PasteboardKind::selection);
    if (!owner || !app.displayClient || *owner != *app.displayClient)
        co_return std::nullopt;
    if (const std::optional<quint64> typed = m_lastTyped) {
        auto asking = core::withTimeout(
            m_clock, answerWait,
            [pasteboard = &m_pasteboard](core::CancellationToken wait) {
                return pasteboard->ownedSince(PasteboardKind::selection, wait);
            },
            token);
        const auto since = co_await std::move(asking);
        if (!since || !*since || !isAfter(**since, *typed))
            co_return std::nullopt;
    }
    auto asking = answer(PasteboardKind::selection, std::move(token));
    co_return co_await std::move(asking);
}

QCoro::Task<std::optional<QString>> SelectionFallback::readByCopying(core::CancellationToken token) {
    const qint64 count = m_pasteboard.changeCount(PasteboardKind::general);
    co_await m_restorer.borrow(PasteboardKind::general);
    std::optional<QString> copied;
    bool changed = false;
    // Once the application has taken the clipboard, its contents go back after the copy was read.
    const auto settle = [&] {
        if (changed)
            m_restorer.giveBackAfter(PasteboardKind::general, std::chrono::milliseconds(0));
        else
            m_restorer.release(PasteboardKind::general);
    };
    try {
        token.throwIfCancelled();
        m_keys.postKeyStroke(KeyCode::C, ModifierFlag::Control);
        auto waiting = m_clock.sleep(copyWait, token);
        co_await std::move(waiting);
        changed = m_pasteboard.changeCount(PasteboardKind::general) != count;
        if (changed) {
            auto asking = answer(PasteboardKind::general, token);
            copied = co_await std::move(asking);
        }
    } catch (...) {
        settle();
        throw;
    }
    settle();
    co_return copied;
}

} // namespace pelio
