/*
 * Builds the tray icon's context menu once and keeps its texts, microphone submenu and icon in
 * step with StatusMenuModel and AppState. The status line and input items are found again through
 * their data tags. The submenu is cleared and refilled whenever the model's entries change.
 * Microphone choices go back to the model through queued calls, and the other items call the
 * Actions callbacks, any of which may be empty.
 */
#include "TrayStatusMenu.h"

#include "StatusMenuModel.h"
#include "TrayIcons.h"

#include "app/AppState.h"
#include "app/Localization.h"

#include <QAction>
#include <QActionGroup>
#include <QMenu>
#include <QSystemTrayIcon>

using namespace Qt::StringLiterals;

namespace pelio {

// The menus are held by unique_ptr rather than by a Qt parent, while the tray icon is parented to
// this object. Once the signals are connected, each update runs once to fill in the initial state.
TrayStatusMenu::TrayStatusMenu(AppState& state, StatusMenuModel& model, Actions actions, QObject* parent)
    : QObject(parent), m_state(state), m_model(model), m_actions(std::move(actions)),
      m_menu(std::make_unique<QMenu>()), m_inputMenu(std::make_unique<QMenu>()) {
    m_tray = new QSystemTrayIcon(this);
    m_tray->setToolTip(u"Pelio Flow"_s);
    buildMenu();
    // The tray icon does not take ownership of the menu; m_menu keeps it alive.
    m_tray->setContextMenu(m_menu.get());
    connect(&m_model, &StatusMenuModel::statusLineChanged, this, &TrayStatusMenu::updateStatusLine);
    connect(&m_model, &StatusMenuModel::inputTitleChanged, this, &TrayStatusMenu::updateInputTitle);
    connect(&m_model, &StatusMenuModel::inputEntriesChanged, this, &TrayStatusMenu::rebuildInputSubmenu);
    connect(&m_state, &AppState::currentModeChanged, this, &TrayStatusMenu::updateIcon);
    updateStatusLine();
    updateInputTitle();
    rebuildInputSubmenu();
    updateIcon();
}

TrayStatusMenu::~TrayStatusMenu() {
    // The tray icon refers to the menu; it goes first.
    delete m_tray;
    m_tray = nullptr;
}

void TrayStatusMenu::show() { m_tray->show(); }

// m_checkForUpdates is set by buildMenu during construction, so it is always in place by the time
// this can be called.
void TrayStatusMenu::setCanCheckForUpdates(bool can) { m_checkForUpdates->setEnabled(can); }

QAction* TrayStatusMenu::itemWithTag(int tag) const {
    // Only top-level items are searched. Items without data read as 0, so a tag must be nonzero to
    // be found, and separators are skipped.
    for (QAction* action : m_menu->actions())
        if (action->data().toInt() == tag && !action->isSeparator())
            return action;
    return nullptr;
}

void TrayStatusMenu::buildMenu() {
    // Wraps a callback so that an empty std::function is never called; the callback is copied when
    // the menu is built.
    auto call = [](const std::function<void()>& action) {
        return [action] {
            if (action)
                action();
        };
    };
    QAction* heading = m_menu->addAction(u"Pelio Flow"_s);
    heading->setEnabled(false);

    QAction* status = m_menu->addAction(QString());
    status->setObjectName(QString::fromLatin1(statusLineName));
    status->setData(statusLineTag);
    status->setEnabled(false);
    m_menu->addSeparator();

    const QString inputTitle = localized(u"menu.input"_s, u"Input"_s);
    m_inputMenu->setTitle(inputTitle);
    // The tag goes on the action that addMenu returns. The constructor then replaces this initial
    // "Input" title with the model's title.
    QAction* input = m_menu->addMenu(m_inputMenu.get());
    input->setObjectName(QString::fromLatin1(inputItemName));
    input->setData(inputItemTag);
    m_menu->addSeparator();

    // Command is the Super key here.
    QAction* open = m_menu->addAction(localized(u"menu.openPelio"_s, u"Show Pelio Flow"_s));
    open->setObjectName(u"openMainWindow"_s);
    open->setShortcut(QKeySequence(Qt::META | Qt::SHIFT | Qt::Key_H));
    // An item whose action this program does not offer is shown disabled.
    open->setEnabled(bool(m_actions.openMainWindow));
    connect(open, &QAction::triggered, this, call(m_actions.openMainWindow));

    QAction* settings = m_menu->addAction(localized(u"menu.settings"_s));
    settings->setObjectName(u"openSettingsTab"_s);
    settings->setShortcut(QKeySequence(Qt::META | Qt::Key_Comma));
    // The settings item is hidden whether or not openSettingsTab is set.
    settings->setVisible(false);
    connect(settings, &QAction::triggered, this, call(m_actions.openSettingsTab));

    m_checkForUpdates = m_menu->addAction(localized(u"menu.checkForUpdates"_s, u"Check for Updates…"_s));
    m_checkForUpdates->setObjectName(u"checkForUpdates"_s);
    // Stays disabled until setCanCheckForUpdates(true) is called.
    m_checkForUpdates->setEnabled(false);
    connect(m_checkForUpdates, &QAction::triggered, this, call(m_actions.checkForUpdates));
    m_menu->addSeparator();

    QAction* quit = m_menu->addAction(localized(u"menu.quit"_s));
    quit->setObjectName(u"quitApp"_s);
    quit->setShortcut(QKeySequence(Qt::META | Qt::Key_Q));
    quit->setEnabled(bool(m_actions.quitApp));
    connect(quit, &QAction::triggered, this, call(m_actions.quitApp));
}

void TrayStatusMenu::updateStatusLine() {
    if (QAction* item = itemWithTag(statusLineTag))
        item->setText(m_model.statusLine());
}

void TrayStatusMenu::updateInputTitle() {
    if (QAction* item = itemWithTag(inputItemTag))
        item->setText(m_model.inputTitle());
}

void TrayStatusMenu::rebuildInputSubmenu() {
    // clear() deletes the actions the menu owns, and the connections made on them go with them.
    m_inputMenu->clear();
    for (const InputMenuEntry& entry : m_model.inputEntries()) {
        if (entry.kind == InputMenuEntry::Kind::separator) {
            m_inputMenu->addSeparator();
            continue;
        }
        QAction* action = m_inputMenu->addAction(entry.title);
        action->setEnabled(entry.enabled);
        // The no-devices row is plain text: it is not checkable and has no handler.
        if (entry.kind == InputMenuEntry::Kind::noDevices)
            continue;
        // Rows are checkable on their own, with no action group; their checks are set again from
        // the model each time it rebuilds the rows.
        action->setCheckable(true);
        action->setChecked(entry.checked);
        const bool followDefault = entry.kind == InputMenuEntry::Kind::followSystemDefault;
        // Device rows carry their uid as data; the follow-default row carries none.
        if (!followDefault)
            action->setData(entry.uid);
        // Queued: a choice rebuilds this very menu, which must not happen inside the action's own signal.
        connect(action, &QAction::triggered, &m_model, [model = &m_model, followDefault, uid = entry.uid] {
            QMetaObject::invokeMethod(
                model,
                [model, followDefault, uid] {
                    if (followDefault)
                        model->selectSystemDefaultInput();
                    else
                        model->selectSpecificInput(uid);
                },
                Qt::QueuedConnection);
        });
    }
}

void TrayStatusMenu::updateIcon() {
    const VoiceMode mode = m_state.currentMode();
    // The icon is redrawn on every change of mode.
    m_tray->setIcon(trayIconFor(mode));
    const QString status = statusText(mode);
    // When the status text is empty, the tooltip shows only the program's name.
    m_tray->setToolTip(status.isEmpty() ? u"Pelio Flow"_s : u"Pelio Flow — "_s + status);
}

} // namespace pelio
