#include "PasteboardRestorer.h"

#include "core/Log.h"
#include "core/Race.h"

#include <QPointer>

using namespace Qt::StringLiterals;

namespace pelio {

using namespace platform;

struct PasteboardRestorer::Restoration {
    // Ends the copy's transfer when the restoration is over or dropped.
    core::CancellationSource transfer;
    // The copy on its way; absent when the owner did not answer in time.
    std::optional<PendingContents> copy;
    bool armed = false;
    std::chrono::nanoseconds due{0};
    qint64 borrowedCount = 0;
    core::TaskHandle<> task;
};

namespace {
QString nameOf(PasteboardKind kind) { return kind == PasteboardKind::general ? u"clipboard"_s : u"selection"_s; }

QCoro::Task<std::optional<PasteboardContents>> arrival(PendingContents copy, core::CancellationToken token) {
    co_return co_await copy.wait(token);
}
} // namespace

PasteboardRestorer::PasteboardRestorer(Pasteboard& pasteboard, core::Clock& clock, QObject* parent)
    : QObject(parent), m_pasteboard(pasteboard), m_clock(clock) {}

PasteboardRestorer::~PasteboardRestorer() {
    // A restoration's task holds it: stop them here, before this object is gone.
    for (const auto& restoration : m_restorations) {
        if (restoration) {
            restoration->task.cancel();
            restoration->transfer.cancel();
        }
    }
}

std::shared_ptr<PasteboardRestorer::Restoration>& PasteboardRestorer::slot(PasteboardKind kind) {
    return m_restorations[kind == PasteboardKind::general ? 0 : 1];
}

QCoro::Task<void> PasteboardRestorer::borrow(PasteboardKind kind) {
    if (slot(kind))
        co_return;
    auto restoration = std::make_shared<Restoration>();
    slot(kind) = restoration;
    QPointer<PasteboardRestorer> self(this);
    // The transfer outlives the race: only the first step (the owner listing its formats) is timed here.
    // (The operation captures plain pointers only: it is used once, when the race starts.)
    // The race is a named task before it is awaited: a closure built inside a co_await expression is
    // destroyed twice by the compiler in use (GCC 12).
    const core::CancellationSource* transfer = &restoration->transfer;
    auto request = core::withTimeout(
        m_clock, requestWait, [pasteboard = &m_pasteboard, kind, transfer](core::CancellationToken) {
            return pasteboard->requestContents(kind, transfer->token());
        });
    auto copy = co_await std::move(request);
    if (!self || slot(kind) != restoration)
        co_return;
    if (copy) {
        restoration->copy = std::move(*copy);
    } else {
        restoration->transfer.cancel();
        core::logLine(u"[Pasteboard] the %1's owner did not answer within %2 ms; its contents will not be put back"_s
                          .arg(nameOf(kind))
                          .arg(requestWait.count()));
    }
}

void PasteboardRestorer::giveBackAfter(PasteboardKind kind, std::chrono::milliseconds delay) {
    const std::shared_ptr<Restoration> restoration = slot(kind);
    if (!restoration)
        return;
    restoration->due = m_clock.monotonic() + delay;
    restoration->borrowedCount = m_pasteboard.changeCount(kind);
    if (restoration->armed)
        return;
    restoration->armed = true;
    restoration->task = core::TaskHandle<>::start(
        this, [this, kind](core::CancellationToken token) { return giveBack(kind, token); });
}

void PasteboardRestorer::release(PasteboardKind kind) {
    if (slot(kind) && !slot(kind)->armed)
        slot(kind).reset();
}

QCoro::Task<void> PasteboardRestorer::giveBack(PasteboardKind kind, core::CancellationToken token) {
    const std::shared_ptr<Restoration> restoration = slot(kind);
    if (!restoration)
        co_return;
    std::optional<PasteboardContents> previous;
    if (restoration->copy) {
        auto transferring = core::withTimeout(
            m_clock, transferWait,
            [copy = &*restoration->copy](core::CancellationToken wait) { return arrival(*copy, wait); }, token);
        const auto copied = co_await std::move(transferring);
        restoration->transfer.cancel();
        if (!copied)
            core::logLine(u"[Pasteboard] the %1's contents did not come in within %2 ms; they will not be put back"_s
                              .arg(nameOf(kind))
                              .arg(transferWait.count()));
        else if (*copied)
            previous = std::move(**copied);
    }
    // A borrowing that came while waiting moves the time of the restoration on.
    for (auto now = m_clock.monotonic(); now < restoration->due; now = m_clock.monotonic()) {
        auto waiting = m_clock.sleep(std::chrono::ceil<std::chrono::milliseconds>(restoration->due - now), token);
        co_await std::move(waiting);
    }
    token.throwIfCancelled();
    if (slot(kind) == restoration)
        slot(kind).reset();
    if (!previous)
        co_return;
    if (m_pasteboard.changeCount(kind) != restoration->borrowedCount) {
        core::logLine(u"[Pasteboard] the %1 changed after it was borrowed; it is left as it is"_s.arg(nameOf(kind)));
        co_return;
    }
    m_pasteboard.setContents(kind, *previous);
}

} // namespace pelio
