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
    if (app->isTerminal)
        co_return co_await readTerminal(std::move(*app), std::move(token));
    co_return co_await readByCopying(std::move(token));
}

QCoro::Task<std::optional<QString>> SelectionFallback::answer(PasteboardKind kind, core::CancellationToken token) {
    auto text = co_await core::withTimeout(
        m_clock, answerWait,
        [pasteboard = &m_pasteboard, kind](core::CancellationToken wait) { return pasteboard->string(kind, wait); },
        token);
    co_return text ? *text : std::nullopt;
}

QCoro::Task<std::optional<QString>> SelectionFallback::readTerminal(FrontmostApplication app,
                                                                    core::CancellationToken token) {
    const auto owner = m_pasteboard.owner(PasteboardKind::selection);
    if (!owner || !app.displayClient || *owner != *app.displayClient)
        co_return std::nullopt;
    if (const std::optional<quint64> typed = m_lastTyped) {
        const auto since = co_await core::withTimeout(
            m_clock, answerWait,
            [pasteboard = &m_pasteboard](core::CancellationToken wait) {
                return pasteboard->ownedSince(PasteboardKind::selection, wait);
            },
            token);
        if (!since || !*since || !isAfter(**since, *typed))
            co_return std::nullopt;
    }
    co_return co_await answer(PasteboardKind::selection, std::move(token));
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
        co_await m_clock.sleep(copyWait, token);
        changed = m_pasteboard.changeCount(PasteboardKind::general) != count;
        if (changed)
            copied = co_await answer(PasteboardKind::general, token);
    } catch (...) {
        settle();
        throw;
    }
    settle();
    co_return copied;
}

} // namespace pelio
