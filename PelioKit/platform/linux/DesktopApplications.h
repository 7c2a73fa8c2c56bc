#pragma once

#include <QString>

#include <memory>
#include <optional>

namespace pelio::platform {

// An installed application, as its desktop entry describes it.
struct DesktopApplication {
    // The desktop id without ".desktop": "org.gnome.Terminal", or "kde-konsole" for kde/konsole.desktop.
    QString id;
    // Name in the user's language (LANGUAGE, LC_ALL, LC_MESSAGES, LANG); empty when the entry has none.
    QString name;
    // The entry's categories include TerminalEmulator.
    bool isTerminal = false;

    bool operator==(const DesktopApplication&) const = default;
};

// The applications installed on this desktop, read through GLib's desktop-entry index (the applications
// folders of XDG_DATA_HOME and XDG_DATA_DIRS): found by desktop id, or by the window class an entry names
// as its StartupWMClass. Entries GLib does not count as installed are not found: Hidden ones (and the
// entries of other folders they hide), malformed files, and those whose program is not on the PATH.
// NoDisplay entries are found: they are applications whose windows are merely left out of menus.
//
// Answers are kept in memory and dropped when GLib reports that the installed applications changed (it
// watches the folders from its own worker thread); the report is collected at the next lookup from a
// GLib main context of our own, so this works whichever event loop runs. An id lookup therefore reads no
// folder unless something was installed, removed or edited since the last one. The window classes are
// indexed in the background, when this object is made and after each change; until the new index is
// ready the previous one answers.
// GLib takes the data folders from the environment once per process.
// Safe to use from any thread.
class DesktopApplications {
public:
    DesktopApplications();
    ~DesktopApplications();
    DesktopApplications(const DesktopApplications&) = delete;
    DesktopApplications& operator=(const DesktopApplications&) = delete;

    std::optional<DesktopApplication> withId(const QString& desktopId);
    // When several entries name the class: one shown in menus before a NoDisplay one, then the one of the
    // folder that comes first in the search path, then the smallest id.
    std::optional<DesktopApplication> withWindowClass(const QString& windowClass);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace pelio::platform
