/*
 * Derives the tray menu's status line, microphone title and submenu rows from AppState and
 * AudioInputManager. It recomputes them on their change signals and emits its own signals only
 * when a value actually changes. A change to the device list or the preference goes through
 * refreshInputMenu. That drops a preference the catalogue no longer resolves, then rebuilds the
 * rows, then the title. Menu actions only write the preference into AppState, and its change
 * signal brings the result back here.
 */
#include "StatusMenuModel.h"

#include "app/AppEnums.h"
#include "app/AppState.h"
#include "app/Localization.h"
#include "audio/AudioInputManager.h"

using namespace Qt::StringLiterals;

namespace pelio {

StatusMenuModel::StatusMenuModel(AppState& state, AudioInputManager& catalogue, QObject* parent)
    : QObject(parent), m_state(state), m_catalogue(catalogue) {
    // The mode affects both texts, because the title shows the active input's name only while the
    // mode is not idle.
    connect(&m_state, &AppState::currentModeChanged, this, [this] {
        updateStatusLine();
        updateInputTitle();
    });
    connect(&m_state, &AppState::preferredAudioInputUIDChanged, this, &StatusMenuModel::refreshInputMenu);
    connect(&m_state, &AppState::activeAudioInputNameChanged, this, &StatusMenuModel::updateInputTitle);
    connect(&m_catalogue, &AudioInputManager::availableDevicesChanged, this, &StatusMenuModel::refreshInputMenu);
    connect(&m_catalogue, &AudioInputManager::defaultInputDeviceUIDChanged, this,
            &StatusMenuModel::refreshInputMenu);
    // Each observer fires once with the current values.
    updateStatusLine();
    updateInputTitle();
    refreshInputMenu();
}

void StatusMenuModel::selectSystemDefaultInput() { m_state.setPreferredAudioInputUID(std::nullopt); }

void StatusMenuModel::selectSpecificInput(const QString& uid) { m_state.setPreferredAudioInputUID(uid); }

void StatusMenuModel::updateStatusLine() {
    const QString line = statusText(m_state.currentMode());
    // Unchanged text emits nothing, so listeners only hear of real changes.
    if (line == m_statusLine)
        return;
    m_statusLine = line;
    Q_EMIT statusLineChanged();
}

void StatusMenuModel::refreshInputMenu() {
    dropStalePreference();
    rebuildInputSubmenu();
    updateInputTitle();
}

void StatusMenuModel::dropStalePreference() {
    const auto stored = m_state.preferredAudioInputUID();
    // The catalogue decides what the stored preference resolves to, and the stored value is
    // replaced only when the two differ.
    const auto resolved = m_catalogue.resolvedPreferredUID(stored);
    // Setting it again re-enters refreshInputMenu through the change signal, which then finds nothing stale.
    if (resolved != stored)
        m_state.setPreferredAudioInputUID(resolved);
}

void StatusMenuModel::rebuildInputSubmenu() {
    const auto& preferred = m_state.preferredAudioInputUID();
    QList<InputMenuEntry> entries;
    // The follow-default row always comes first and is checked exactly when no preference is
    // stored; the fields are kind, title, uid, checked and enabled.
    entries.append({InputMenuEntry::Kind::followSystemDefault, m_catalogue.followSystemDefaultTitle(), {},
                    !preferred.has_value(), true});
    const auto& devices = m_catalogue.availableDevices();
    if (devices.isEmpty()) {
        // With no devices, a disabled row stands where the separator and device rows would be.
        entries.append({InputMenuEntry::Kind::noDevices,
                        localized(u"menu.input.none"_s, u"No microphones available"_s), {}, false, false});
    } else {
        entries.append({InputMenuEntry::Kind::separator, {}, {}, false, true});
        // A device row is checked when its uid equals the stored preference.
        for (const auto& device : devices)
            entries.append({InputMenuEntry::Kind::device, device.name, device.uid, preferred == device.uid, true});
    }
    // The new rows are compared field by field with the defaulted operator==, and only a
    // difference is published.
    if (entries == m_inputEntries)
        return;
    m_inputEntries = std::move(entries);
    Q_EMIT inputEntriesChanged();
}

void StatusMenuModel::updateInputTitle() {
    std::optional<QString> name;
    const auto& active = m_state.activeAudioInputName();
    // The name is looked for in order: the active input while the mode is not idle, then the
    // preferred device, then the system default device. For example, when idle with no preference,
    // the default device's name is shown.
    if (m_state.currentMode() != VoiceMode::idle && active && !active->isEmpty())
        name = active;
    if (!name)
        name = deviceName(m_state.preferredAudioInputUID());
    if (!name)
        name = deviceName(m_catalogue.defaultInputDeviceUID());
    // An empty or missing name gives the plain title; otherwise the name fills the %@ placeholder.
    const QString title = name && !name->isEmpty()
                              ? localized(u"menu.input.summary"_s, u"Microphone: %@"_s, {*name})
                              : localized(u"menu.input"_s, u"Microphone"_s);
    if (title == m_inputTitle)
        return;
    m_inputTitle = title;
    Q_EMIT inputTitleChanged();
}

std::optional<QString> StatusMenuModel::deviceName(const std::optional<QString>& uid) const {
    if (!uid)
        return std::nullopt;
    // A uid the current catalogue does not list gives nullopt, so the caller moves on to its next
    // fallback.
    for (const auto& device : m_catalogue.availableDevices())
        if (device.uid == *uid)
            return device.name;
    return std::nullopt;
}

} // namespace pelio
