#pragma once

#include "core/Cancellation.h"
#include "core/Clock.h"
#include "platform/Accessibility.h"
#include "platform/EventMonitors.h"
#include "platform/KeySynthesizer.h"
#include "platform/Pasteboard.h"
#include "system/PasteboardRestorer.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <optional>

namespace pelio {

// The selection of an application that did not tell it through accessibility.
//
// A terminal's selection is the desktop's selection (PRIMARY) when the terminal owns it, and only while it
// is current: a terminal keeps owning the text selected long ago after the user clicked elsewhere and typed
// on, so a selection taken before the last key typed anywhere does not count. (A copy shortcut would
// interrupt the program running in the terminal.) Any other known application is sent the copy shortcut,
// and the clipboard is put back as it was.
class SelectionFallback {
public:
    SelectionFallback(platform::Pasteboard& pasteboard, platform::KeySynthesizer& keys,
                      platform::EventMonitors& monitors, PasteboardRestorer& restorer, core::Clock& clock);
    ~SelectionFallback();
    SelectionFallback(const SelectionFallback&) = delete;
    SelectionFallback& operator=(const SelectionFallback&) = delete;

    QCoro::Task<std::optional<QString>> read(std::optional<platform::FrontmostApplication> app,
                                             core::CancellationToken token);

    // How long the application is given to answer the copy shortcut.
    static constexpr std::chrono::milliseconds copyWait{50};
    // How long the owner of a selection is given to hand over its text.
    static constexpr std::chrono::milliseconds answerWait{300};

private:
    QCoro::Task<std::optional<QString>> readTerminal(platform::FrontmostApplication app, core::CancellationToken token);
    QCoro::Task<std::optional<QString>> readByCopying(core::CancellationToken token);
    QCoro::Task<std::optional<QString>> answer(platform::PasteboardKind kind, core::CancellationToken token);

    platform::Pasteboard& m_pasteboard;
    platform::KeySynthesizer& m_keys;
    platform::EventMonitors& m_monitors;
    PasteboardRestorer& m_restorer;
    core::Clock& m_clock;
    platform::EventMonitors::Token m_typing = 0;
    // When the user last typed a key (on the clock of KeyEvent::time).
    std::optional<quint64> m_lastTyped;
};

} // namespace pelio
