#pragma once

#include "app/WritingContext.h"
#include "core/Cancellation.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace pelio {

// What a session reads from, and writes into, the application that has the keyboard focus. Reading asks
// other processes, so every method is a task: the main thread never waits for a slow application.
class IAccessibilityService {
public:
    virtual ~IAccessibilityService() = default;

    // The selection in the focused application; absent when there is none or it is only white space.
    virtual QCoro::Task<std::optional<QString>> readSelectedText(core::CancellationToken token) = 0;
    // Where the user is typing.
    virtual QCoro::Task<WritingContext> readContext(core::CancellationToken token) = 0;
    // Types `text` into the focused application (replacing its selection), restoring the clipboard after.
    virtual QCoro::Task<void> insertText(QString text) = 0;
};

} // namespace pelio
