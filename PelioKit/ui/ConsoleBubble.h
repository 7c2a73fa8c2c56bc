#pragma once

#include "app/AppEnums.h"
#include "session/IBubblePresenter.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace pelio {

class AppState;

// The status bubble as lines of text: each change of the session's mode, its messages and the final
// transcript, written as "[Bubble] …" lines. It stands in for the floating bubble where there is no window
// (headless runs) and keeps a readable trail in logs.
class ConsoleBubble final : public QObject, public IBubblePresenter {
    Q_OBJECT
public:
    using Writer = std::function<void(const QString&)>;
    // `state` must outlive the bubble. Lines go to `write` (the diagnostic log by default).
    explicit ConsoleBubble(AppState& state, Writer write = {}, QObject* parent = nullptr);

    void show(QPoint activationPoint) override;
    void hide() override;

private:
    void reportMode();

    AppState& m_state;
    Writer m_write;
    bool m_visible = false;
    std::optional<VoiceMode> m_lastMode;
};

} // namespace pelio
