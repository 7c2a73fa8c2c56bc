#pragma once

#include "ManualClock.h"
#include "SettingsStore.h"

#include "app/AppState.h"
#include "ui/BubbleWindowController.h"

#include <QAbstractAnimation>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTest>

#include <memory>

namespace pelio::test {

// Qt Quick's software renderer draws the same picture under the offscreen platform and on the test
// desktop's X server, neither of which has to offer OpenGL.
// The choice holds for the whole process and must come before the first window.
inline void useSoftwareRendering() {
    static const bool chosen = [] {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        return true;
    }();
    Q_UNUSED(chosen);
}

// A status bubble on its own settings, state and manual clock.
struct BubbleFixture {
    SettingsStore store;
    AppState state{store.settings()};
    ManualClock clock;
    std::unique_ptr<BubbleWindowController> bubble = std::make_unique<BubbleWindowController>(state, clock);

    // The fade of the bubble's window (in or out).
    QAbstractAnimation* fade() const { return bubble->findChild<QAbstractAnimation*>(); }
    // Jumps the running fade to its end, as the animation timer would.
    void finishFade() const {
        QAbstractAnimation* animation = fade();
        if (animation && animation->state() == QAbstractAnimation::Running)
            animation->setCurrentTime(animation->totalDuration());
    }
};

} // namespace pelio::test
