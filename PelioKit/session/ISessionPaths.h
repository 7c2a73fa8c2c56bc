#pragma once

#include "SessionControl.h"

#include "app/AppEnums.h"
#include "app/AudioCaptureSource.h"
#include "app/WritingContext.h"
#include "core/Cancellation.h"

#include <QCoro/QCoroTask>

namespace pelio {

// The two ways a session runs between the press and the inserted text. `control` is the controller that
// started the session; `token` is the session task's, cancelled by the controller's cancelSession. After a
// cancellation a path inserts nothing, shows nothing and leaves the shared state alone.
class ISessionPaths {
public:
    virtual ~ISessionPaths() = default;
    // Recogniser + text processing: every command, and dictation with Flow Mode off.
    virtual QCoro::Task<void> runClassicSession(SessionControl& control, InteractionType interaction,
                                                WritingContext context, AudioCaptureSource source,
                                                core::CancellationToken token) = 0;
    // The realtime omni model: dictation with Flow Mode on.
    virtual QCoro::Task<void> runFlowModeSession(SessionControl& control, WritingContext context,
                                                 AudioCaptureSource source, core::CancellationToken token) = 0;
};

} // namespace pelio
