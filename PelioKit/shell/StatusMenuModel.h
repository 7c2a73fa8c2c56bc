#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <optional>

namespace pelio {

class AppState;
class AudioInputManager;

// One row of the microphone submenu.
struct InputMenuEntry {
    enum class Kind { followSystemDefault, separator, device, noDevices };
    Kind kind = Kind::device;
    QString title;
    QString uid; // the device's identifier, for `device` rows
    bool checked = false;
    bool enabled = true;

    bool operator==(const InputMenuEntry&) const = default;
};

// What the status menu shows, decided from the session's state, the device catalogue and the user's
// microphone choice: the status line, the microphone item's title and the rows of its submenu. The tray
// adapter only draws it. A preferred microphone the catalogue no longer lists is dropped (and so stored
// as "follow the system default") whenever the submenu is rebuilt.
class StatusMenuModel final : public QObject {
    Q_OBJECT
public:
    // `state` and `catalogue` must outlive the model.
    StatusMenuModel(AppState& state, AudioInputManager& catalogue, QObject* parent = nullptr);

    QString statusLine() const { return m_statusLine; }
    QString inputTitle() const { return m_inputTitle; }
    const QList<InputMenuEntry>& inputEntries() const { return m_inputEntries; }

    // Menu actions.
    void selectSystemDefaultInput();
    void selectSpecificInput(const QString& uid);

Q_SIGNALS:
    void statusLineChanged();
    void inputTitleChanged();
    void inputEntriesChanged();

private:
    void updateStatusLine();
    void refreshInputMenu();
    void dropStalePreference();
    void rebuildInputSubmenu();
    void updateInputTitle();
    std::optional<QString> deviceName(const std::optional<QString>& uid) const;

    AppState& m_state;
    AudioInputManager& m_catalogue;
    QString m_statusLine;
    QString m_inputTitle;
    QList<InputMenuEntry> m_inputEntries;
};

} // namespace pelio
