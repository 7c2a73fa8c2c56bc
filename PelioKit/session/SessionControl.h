#pragma once

#include "app/AppEnums.h"
#include "core/Cancellation.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <optional>

namespace pelio {

// What a running session needs of the controller that started it: the end of the recording, the messages,
// the return to idle and the language chosen with Shift. The controller hands itself to each session it
// runs, so neither has to be built before the other.
class SessionControl {
public:
    virtual ~SessionControl() = default;

    // Returns when the recording is to end; throws CancellationError once `sessionToken` is cancelled.
    virtual QCoro::Task<void> waitForRelease(core::CancellationToken sessionToken) = 0;
    virtual void showInfo(const QString& message, const QStringList& suggestions) = 0;
    virtual void showError(const QString& message) = 0;
    virtual void resetToIdle() = 0;
    // The language chosen with Shift during a Flow Mode session, if any; cleared by taking it.
    virtual std::optional<OutputLanguage> takePendingLanguageOverride() = 0;
};

} // namespace pelio
