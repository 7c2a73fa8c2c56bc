#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace pelio {

// The outcome of a command (spoken instruction on selected text).
struct CommandResult {
    enum class Action {
        edit,     // `text` replaces the selection
        noAction, // the selection stays as it is
    };

    Action action = Action::noAction;
    // The replacement text; may be empty (with noAction it is whatever the backend sent).
    QString text;
    // A note for the user; never an empty string.
    std::optional<QString> message;
    // Short texts shown with the message; never contains an empty string.
    QStringList suggestions;

    bool operator==(const CommandResult&) const = default;
};

} // namespace pelio
