#pragma once

#include "platform/Accessibility.h"
#include "platform/KeySynthesizer.h"
#include "platform/Pasteboard.h"
#include "system/PasteboardRestorer.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <chrono>
#include <optional>

namespace pelio {

// Types text into the focused application through a pasteboard and a synthetic paste, then puts that
// pasteboard back as it was. The inserted text is marked transient so clipboard managers do not keep it.
//
// The paste key depends on the application: Control + V, or in a terminal its own paste shortcut, which is
// Control + Shift + V for most; xterm and rxvt take neither (xterm types ^V), but paste the PRIMARY selection
// with Shift + Insert, so there the text goes through PRIMARY and the clipboard is left alone.
class TextInserter final : public QObject {
    Q_OBJECT
public:
    TextInserter(platform::Pasteboard& pasteboard, platform::KeySynthesizer& keys, PasteboardRestorer& restorer,
                 QObject* parent = nullptr);

    QCoro::Task<void> insert(QString text, std::optional<platform::FrontmostApplication> app);

    // How text reaches an application: the pasteboard it goes through and the key that pastes it.
    struct PasteRoute {
        platform::PasteboardKind pasteboard = platform::PasteboardKind::general;
        quint16 keyCode = 0;
        quint64 modifiers = 0;
        bool operator==(const PasteRoute&) const = default;
    };
    static PasteRoute pasteRoute(const std::optional<platform::FrontmostApplication>& app);

    static constexpr std::chrono::milliseconds restoreDelay{200};

private:
    platform::Pasteboard& m_pasteboard;
    platform::KeySynthesizer& m_keys;
    PasteboardRestorer& m_restorer;
};

} // namespace pelio
