/*
 * Bundles the classic and Flow Mode session runners behind the ISessionPaths interface, so the
 * controller starts either path through one object. Each run method is a coroutine that takes the
 * session's control, writing context, audio source and cancellation token.
 */
#pragma once

#include "ClassicSession.h"
#include "FlowModeSession.h"
#include "ISessionPaths.h"

#include <QObject>

namespace pelio {

// The two real session paths behind the controller.
class SessionPaths final : public QObject, public ISessionPaths {
    Q_OBJECT
public:
    explicit SessionPaths(SessionServices services, FlowModeSession::IdentifierSource newIdentifier = {},
                          QObject* parent = nullptr);

    QCoro::Task<void> runClassicSession(SessionControl& control, InteractionType interaction, WritingContext context,
                                        AudioCaptureSource source, core::CancellationToken token) override;
    QCoro::Task<void> runFlowModeSession(SessionControl& control, WritingContext context, AudioCaptureSource source,
                                         core::CancellationToken token) override;

private:
    ClassicSession m_classic;
    FlowModeSession m_flowMode;
};

} // namespace pelio
