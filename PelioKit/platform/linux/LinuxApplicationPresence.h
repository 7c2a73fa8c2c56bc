#pragma once

#include "platform/ApplicationPresence.h"

#include <QObject>

class QWindow;

namespace pelio::platform {

// On a Linux desktop the "dock icon" is the application's entry in the taskbar and window switcher.
// Regular: top-level windows are ordinary windows. Accessory: they become utility windows (Qt::Tool), which
// X11 window managers keep out of the taskbar and Alt+Tab; the tray icon stays the way in. Windows shown
// later take the current policy as they appear.
class LinuxApplicationPresence final : public QObject, public ApplicationPresence {
    Q_OBJECT
public:
    explicit LinuxApplicationPresence(QObject* parent = nullptr);

    void setActivationPolicy(ActivationPolicy policy) override;
    ActivationPolicy activationPolicy() const override { return m_policy; }
    void activate() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void apply(QWindow* window, bool reshow) const;

    ActivationPolicy m_policy = ActivationPolicy::regular;
};

} // namespace pelio::platform
