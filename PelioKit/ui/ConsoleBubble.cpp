/*
 * Turns the bubble's show and hide calls, and each mode change that AppState announces, into
 * "[Bubble] …" text lines passed to one writer. The constructor connects currentModeChanged to
 * reportMode, so mode lines follow the state's signals, while show and hide are driven by whoever
 * presents the bubble. m_lastMode holds the last mode reported, which lets repeats be dropped.
 */
#include "ConsoleBubble.h"

#include "app/AppState.h"
#include "core/Log.h"

using namespace Qt::StringLiterals;

namespace pelio {

ConsoleBubble::ConsoleBubble(AppState& state, Writer write, QObject* parent)
    : QObject(parent), m_state(state), m_write(write ? std::move(write) : Writer(&core::logLine)) {
    connect(&m_state, &AppState::currentModeChanged, this, &ConsoleBubble::reportMode);
}

void ConsoleBubble::show(QPoint activationPoint) {
    m_visible = true;
    m_write(u"[Bubble] shown at %1,%2"_s.arg(activationPoint.x()).arg(activationPoint.y()));
}

void ConsoleBubble::hide() {
    // Hiding a bubble that is already hidden writes nothing, whereas show writes a line on every
    // call and never checks m_visible.
    if (!m_visible)
        return;
    m_visible = false;
    m_write(u"[Bubble] hidden"_s);
}

void ConsoleBubble::reportMode() {
    // The state announces every assignment; only a change of mode is news (a message is, again).
    const VoiceMode mode = m_state.currentMode();
    // m_lastMode starts empty, so the first announcement always writes. Example: idle then idle
    // writes "ready" once, while error then error writes two lines.
    if (m_lastMode == mode && mode != VoiceMode::error && mode != VoiceMode::info)
        return;
    m_lastMode = mode;
    switch (mode) {
    case VoiceMode::idle:
        m_write(u"[Bubble] ready"_s);
        break;
    case VoiceMode::connecting:
        m_write(u"[Bubble] connecting"_s);
        break;
    case VoiceMode::listening:
        m_write(u"[Bubble] listening"_s);
        break;
    case VoiceMode::processing:
        m_write(u"[Bubble] processing"_s);
        break;
    case VoiceMode::error:
        // An error mode with no message writes "[Bubble] error: " with nothing after it.
        m_write(u"[Bubble] error: "_s + m_state.errorMessage().value_or(QString()));
        break;
    case VoiceMode::info: {
        QString line = u"[Bubble] info: "_s + m_state.infoMessage().value_or(QString());
        // Suggestions are joined with "; ", so ["a", "b"] appends " (suggestions: a; b)".
        if (!m_state.infoSuggestions().isEmpty())
            line += u" (suggestions: "_s + m_state.infoSuggestions().join(u"; "_s) + u")"_s;
        m_write(line);
        break;
    }
    }
}

} // namespace pelio
