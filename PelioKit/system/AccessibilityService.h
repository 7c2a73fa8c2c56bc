#pragma once

#include "core/Clock.h"
#include "core/TaskHandle.h"
#include "platform/Accessibility.h"
#include "platform/KeySynthesizer.h"
#include "platform/Pasteboard.h"
#include "system/IAccessibilityService.h"

#include <QObject>

#include <chrono>
#include <optional>
#include <utility>

namespace pelio {

// Reads the selection and a description of where the user is typing from the focused application, and
// types text into it through the pasteboard and a synthetic paste.
//
// Secrets stay out: the value and selection of a secure (password) field are never read, neither for the
// focused element nor in the window walk. A terminal never receives the copy shortcut (it would interrupt
// the program running in it); its selection is read from the desktop's selection when the terminal owns it,
// and it is pasted into with the terminal's own paste shortcut. The pasteboard is restored in all its
// formats, and the inserted text is marked transient so clipboard managers do not keep it.
class AccessibilityService final : public QObject, public IAccessibilityService {
    Q_OBJECT
public:
    AccessibilityService(platform::AccessibilityBridge& bridge, platform::Pasteboard& pasteboard,
                         platform::KeySynthesizer& keys, core::Clock& clock, QObject* parent = nullptr);
    ~AccessibilityService() override;

    std::optional<QString> readSelectedText() override;
    WritingContext readContext() override;
    QCoro::Task<void> insertText(QString text) override;

    // Whether the accessibility trees of other applications can be read; the settings action asks the
    // desktop to allow it.
    bool isTrusted() const { return m_bridge.isTrusted(); }
    void openAccessibilitySettings() { m_bridge.requestTrust(); }

    static constexpr std::chrono::milliseconds copyWait{50};
    static constexpr std::chrono::milliseconds restoreDelay{200};

    // The first `count` user-perceived characters of `text`, followed by "…" when anything was cut.
    static QString truncated(const QString& text, qsizetype count);

private:
    std::optional<QString> copySelection(const std::optional<platform::FrontmostApplication>& app);
    void spinEventLoop(std::chrono::milliseconds duration);
    void restorePasteboard();

    platform::AccessibilityBridge& m_bridge;
    platform::Pasteboard& m_pasteboard;
    platform::KeySynthesizer& m_keys;
    core::Clock& m_clock;
    // What the pasteboard held before the insertions whose restoration is still to come.
    std::optional<platform::PasteboardContents> m_pendingRestore;
    core::TaskHandle<> m_restoration;
};

} // namespace pelio
