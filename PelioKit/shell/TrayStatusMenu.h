#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace pelio {

class AppState;
class StatusMenuModel;

// The status menu in the desktop's tray (a StatusNotifierItem where the desktop watches for them, else
// the X11 system tray). Its rows and titles come from `StatusMenuModel`; its icon follows the session.
class TrayStatusMenu final : public QObject {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> openMainWindow;
        std::function<void()> openSettingsTab;
        std::function<void()> checkForUpdates;
        std::function<void()> quitApp;
    };

    // Object names of the menu's items, by which they are found.
    static constexpr const char* statusLineName = "statusLine";  // tag 100
    static constexpr const char* inputItemName = "inputItem";    // tag 101
    static constexpr int statusLineTag = 100;
    static constexpr int inputItemTag = 101;

    // `state` and `model` must outlive the menu.
    TrayStatusMenu(AppState& state, StatusMenuModel& model, Actions actions, QObject* parent = nullptr);
    ~TrayStatusMenu() override;

    // Puts the icon in the tray.
    void show();
    // Whether "Check for Updates…" can be chosen now.
    void setCanCheckForUpdates(bool can);

    QMenu* menu() const { return m_menu.get(); }
    QSystemTrayIcon* trayIcon() const { return m_tray; }
    // The item carrying `tag`, or null.
    QAction* itemWithTag(int tag) const;

private:
    void buildMenu();
    void updateStatusLine();
    void updateInputTitle();
    void rebuildInputSubmenu();
    void updateIcon();

    AppState& m_state;
    StatusMenuModel& m_model;
    Actions m_actions;
    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QMenu> m_inputMenu;
    QSystemTrayIcon* m_tray = nullptr;
    QAction* m_checkForUpdates = nullptr;
};

} // namespace pelio
