#pragma once

#include "BubbleViewModel.h"

#include "core/Clock.h"
#include "session/IBubblePresenter.h"

#include <QObject>
#include <QPoint>
#include <QPropertyAnimation>

#include <memory>
#include <optional>

class QQuickView;
class QQuickWindow;

namespace pelio {

class AppState;

// The floating status bubble: a borderless, always-on-top window that never takes the focus and lets every
// click through to the application underneath. It is created at the first show and kept; each show places
// it afresh (bottom of the screen or at the pointer) and fades it in, each hide fades it out and then takes
// it off the screen, unless a show came in between.
class BubbleWindowController final : public QObject, public IBubblePresenter {
    Q_OBJECT
public:
    // `state` and `clock` must outlive the controller; the clock drives the animated parts.
    explicit BubbleWindowController(AppState& state, core::Clock& clock = core::Clock::system(),
                                    QObject* parent = nullptr);
    ~BubbleWindowController() override;

    void show(QPoint activationPoint) override;
    void hide() override;

    // Where the pointer was at the latest show.
    QPoint activationPoint() const { return m_activationPoint; }
    // The window, once the first show has created it.
    QQuickWindow* window() const;
    BubbleViewModel& viewModel() { return m_viewModel; }

private:
    void createWindow();
    void fadeTo(double opacity, std::chrono::milliseconds duration, const QEasingCurve& curve);
    void fadeFinished();
    void orderOut(quint64 shownGeneration);

    AppState& m_state;
    BubbleViewModel m_viewModel;
    std::unique_ptr<QQuickView> m_window;
    QPropertyAnimation m_fade;
    QPoint m_activationPoint;
    // Counts the shows; a fade-out remembers the show it ends, and takes the window off the screen only
    // while no later show has come.
    quint64 m_showGeneration = 0;
    std::optional<quint64> m_fadeOutEnds;
};

} // namespace pelio
