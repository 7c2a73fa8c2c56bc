#pragma once

#include "core/Cancellation.h"
#include "core/Clock.h"
#include "core/TaskHandle.h"
#include "platform/Pasteboard.h"

#include <QCoro/QCoroTask>
#include <QObject>

#include <array>
#include <chrono>
#include <memory>
#include <optional>

namespace pelio {

// Puts a pasteboard back as the user had it after this program borrowed it (to paste text, or to have a
// selection copied), unless something newer went there in the meantime.
//
// The owner is asked for a copy before the pasteboard is changed; the copy comes in while the borrowing goes
// on (an image can take its owner a second to encode). A pasteboard whose owner did not answer in time is
// left with what was put there rather than emptied. Borrowings in a row share the first copy, which holds
// the user's own contents.
class PasteboardRestorer final : public QObject {
    Q_OBJECT
public:
    PasteboardRestorer(platform::Pasteboard& pasteboard, core::Clock& clock, QObject* parent = nullptr);
    ~PasteboardRestorer() override;

    // Before `kind` is changed: asks its owner for a copy, unless a restoration is still to come. Waits at
    // most `requestWait` for the owner to list its formats.
    QCoro::Task<void> borrow(platform::PasteboardKind kind);
    // After the borrowing change is on the pasteboard: it is put back `delay` from now (or once the copy is
    // in), provided the pasteboard still holds that change then.
    void giveBackAfter(platform::PasteboardKind kind, std::chrono::milliseconds delay);
    // The borrowing changed nothing: there is nothing to give back for it.
    void release(platform::PasteboardKind kind);

    static constexpr std::chrono::milliseconds requestWait{300};
    // How long the copy may take to come in after the pasteboard was changed.
    static constexpr std::chrono::milliseconds transferWait{5000};

private:
    struct Restoration;
    QCoro::Task<void> giveBack(platform::PasteboardKind kind, core::CancellationToken token);
    std::shared_ptr<Restoration>& slot(platform::PasteboardKind kind);

    platform::Pasteboard& m_pasteboard;
    core::Clock& m_clock;
    std::array<std::shared_ptr<Restoration>, 2> m_restorations;
};

} // namespace pelio
