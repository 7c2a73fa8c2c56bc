#pragma once

#include "SessionControl.h"
#include "SessionServices.h"

#include "app/AppEnums.h"
#include "app/AudioCaptureSource.h"
#include "app/WritingContext.h"
#include "core/Cancellation.h"

#include <QCoro/QCoroTask>
#include <QObject>

namespace pelio {

// The classic session: microphone audio to the streaming recogniser the backend assigned, the final
// transcript with the writing context to text processing (polished for a dictation, applied to the selection
// for a command), and the result typed into the focused application. The microphone starts at once; its
// audio waits in a fan-out until the recogniser is connected.
class ClassicSession {
public:
    // `context` is the main-thread object the session's small tasks run on.
    ClassicSession(SessionServices services, QObject* context) : m_services(std::move(services)), m_context(context) {}

    QCoro::Task<void> run(SessionControl& control, InteractionType interaction, WritingContext writingContext,
                          AudioCaptureSource source, core::CancellationToken token);

private:
    QCoro::Task<void> process(SessionControl& control, InteractionType interaction, WritingContext writingContext,
                              QString transcript, core::CancellationToken token);

    SessionServices m_services;
    QObject* m_context;
};

} // namespace pelio
