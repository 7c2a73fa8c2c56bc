/*
 * Carries out the two session paths by handing each call to one of two members, built from the
 * same services: the classic runner, or the Flow Mode runner, which also gets the identifier
 * source.
 */
#include "SessionPaths.h"

namespace pelio {

SessionPaths::SessionPaths(SessionServices services, FlowModeSession::IdentifierSource newIdentifier,
                           QObject* parent)
    : QObject(parent), m_classic(services, this), m_flowMode(services, this, std::move(newIdentifier)) {}

QCoro::Task<void> SessionPaths::runClassicSession(SessionControl& control, InteractionType interaction,
                                                  WritingContext context, AudioCaptureSource source,
                                                  core::CancellationToken token) {
    // The runner's task is returned rather than awaited here, so the caller's co_await drives it.
    return m_classic.run(control, interaction, std::move(context), std::move(source), std::move(token));
}

QCoro::Task<void> SessionPaths::runFlowModeSession(SessionControl& control, WritingContext context,
                                                   AudioCaptureSource source, core::CancellationToken token) {
    return m_flowMode.run(control, std::move(context), std::move(source), std::move(token));
}

} // namespace pelio
