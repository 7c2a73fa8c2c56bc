#pragma once

#include "SessionControl.h"
#include "SessionServices.h"

#include "app/AudioCaptureSource.h"
#include "app/WritingContext.h"
#include "core/Cancellation.h"

#include <QCoro/QCoroTask>
#include <QObject>

#include <functional>

namespace pelio {

// The Flow Mode session: microphone audio streams to the realtime omni model together with writing
// instructions built from the focused field and the user's profile, and the model's finished text is typed
// into the focused application. The realtime session is fetched while the microphone starts; the audio
// waits in a fan-out until the turn is open. Each session leaves a "[FlowDebug] orch=<id>" trail.
class FlowModeSession {
public:
    using IdentifierSource = std::function<QString()>;

    // `context` is the main-thread object the session's small tasks run on. `newIdentifier` makes the
    // session's 8-character identifier (the first 8 hex digits of a new random UUID, upper case).
    FlowModeSession(SessionServices services, QObject* context, IdentifierSource newIdentifier = {});

    QCoro::Task<void> run(SessionControl& control, WritingContext writingContext, AudioCaptureSource source,
                          core::CancellationToken token);

    static QString randomIdentifier();

private:
    SessionServices m_services;
    QObject* m_context;
    IdentifierSource m_newIdentifier;
};

// Pieces of the trail's start line.
namespace flowdebug {
// The context's keys in ascending order: ["appName", "bundleId"] ([] when empty).
QString sortedKeys(const WritingContext& context);
// An optional name as the trail writes it: Optional("Built-in Microphone"), or nil.
QString optionalName(const std::optional<QString>& name);
// existingText with line feeds as spaces, cut to 40 characters followed by "…" when longer.
QString preview(const QString& existingText);
} // namespace flowdebug

} // namespace pelio
