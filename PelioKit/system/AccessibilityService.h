#pragma once

#include "core/Clock.h"
#include "platform/Accessibility.h"
#include "platform/EventMonitors.h"
#include "platform/KeySynthesizer.h"
#include "platform/Pasteboard.h"
#include "system/AccessibilityReadThread.h"
#include "system/IAccessibilityService.h"
#include "system/PasteboardRestorer.h"
#include "system/SelectionFallback.h"
#include "system/TextInserter.h"

#include <QObject>

#include <optional>

namespace pelio {

// Reads the selection and a description of where the user is typing from the focused application, and
// types text into it through the pasteboard and a synthetic paste.
//
// The trees of other applications are read on the accessibility read thread; the main thread only awaits
// the answers. Secrets stay out: the value and selection of a secure (password) field are never read,
// neither for the focused element nor in the window walk. Terminals, including one embedded in another
// application, never receive the copy shortcut and are pasted into with the terminal's own shortcut.
class AccessibilityService final : public QObject, public IAccessibilityService {
    Q_OBJECT
public:
    // `monitors` tells when the user last typed (a terminal's selection made before that is not current).
    AccessibilityService(platform::AccessibilityBridge& bridge, platform::Pasteboard& pasteboard,
                         platform::KeySynthesizer& keys, platform::EventMonitors& monitors, core::Clock& clock,
                         QObject* parent = nullptr);
    ~AccessibilityService() override;

    QCoro::Task<std::optional<QString>> readSelectedText(core::CancellationToken token) override;
    QCoro::Task<WritingContext> readContext(core::CancellationToken token) override;
    QCoro::Task<void> insertText(QString text) override;

    // Whether the accessibility trees of other applications can be read; the settings action asks the
    // desktop to allow it.
    bool isTrusted() const { return m_bridge.isTrusted(); }
    void openAccessibilitySettings() { m_bridge.requestTrust(); }

    // The first `count` user-perceived characters of `text`, followed by "…" when anything was cut.
    static QString truncated(const QString& text, qsizetype count);
    // The description of where the user is typing in `app`; reads the application's tree (any thread).
    static WritingContext describe(const std::optional<platform::FrontmostApplication>& app);

private:
    platform::AccessibilityBridge& m_bridge;
    PasteboardRestorer m_restorer;
    SelectionFallback m_fallback;
    TextInserter m_inserter;
    // The display client whose focused element was a terminal when the selection was last read.
    std::optional<quint64> m_terminalClient;
    // Last member: destroyed first, so no read is still running once the rest is gone.
    AccessibilityReadThread m_reads;
};

} // namespace pelio
