/*
 * Folds relay events into the recogniser's transcript and reports "session.finished" and error
 * events for the recogniser to act on.
 */
#include "QwenTranscript.h"

#include "QwenEvents.h"

using namespace Qt::StringLiterals;

namespace pelio::qwen {

RecogniserTranscript::Outcome RecogniserTranscript::apply(const QJsonObject& event) {
    const QString type = eventType(event);
    if (type == u"conversation.item.input_audio_transcription.text"_s) {
        // Each such event replaces the partial rather than extending it; "hel" as text and "lo" as
        // stash give "hello".
        m_currentPartial = stringMember(event, u"text"_s) + stringMember(event, u"stash"_s);
    } else if (type == u"conversation.item.input_audio_transcription.completed"_s) {
        const QString transcript = stringMember(event, u"transcript"_s);
        // An empty transcript adds no utterance but still clears the partial.
        if (!transcript.isEmpty())
            m_completed.append(transcript);
        m_currentPartial.clear();
    } else if (type == u"session.finished"_s) {
        return {Effect::finished, {}};
    } else if (type == u"error"_s) {
        const EventError error = eventError(event);
        return {Effect::failed, u"[QwenASR] Error ["_s + error.code + u"]: "_s + error.message};
    }
    return {};
}

void RecogniserTranscript::reset() {
    m_completed.clear();
    m_currentPartial.clear();
}

} // namespace pelio::qwen
