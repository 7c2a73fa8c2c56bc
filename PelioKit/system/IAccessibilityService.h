#pragma once

#include "app/WritingContext.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace pelio {

// What a session reads from, and writes into, the application that has the keyboard focus.
class IAccessibilityService {
public:
    virtual ~IAccessibilityService() = default;

    // The selection in the focused application; absent when there is none or it is only white space.
    virtual std::optional<QString> readSelectedText() = 0;
    // Where the user is typing.
    virtual WritingContext readContext() = 0;
    // Types `text` into the focused application (replacing its selection), restoring the clipboard after.
    virtual QCoro::Task<void> insertText(QString text) = 0;
};

} // namespace pelio
