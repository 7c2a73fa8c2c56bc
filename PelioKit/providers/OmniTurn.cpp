/*
 * Tracks one Qwen Omni turn from the server's JSON events. apply dispatches on the event type: it
 * accumulates text deltas, records the input audio transcript, and updates the turn's progress and
 * override flags. It returns an Outcome that tells the caller to deliver, retry the response
 * without the language override, fail or do nothing, together with the lines to log. A result is
 * dropped whenever the input transcript completed blank. reset clears everything for a new turn;
 * beginResponse clears only the per-response flags.
 */
#include "OmniTurn.h"

#include "QwenEvents.h"

#include "core/TextMetrics.h"


#include <algorithm>
#include <array>

using namespace Qt::StringLiterals;

namespace pelio::qwen {

namespace {

constexpr qsizetype previewCharacters = 40;

QString boolText(bool value) {
    return value ? u"true"_s : u"false"_s;
}

const std::array<QString, 3> progressEvents{u"response.created"_s, u"response.output_item.added"_s,
                                            u"response.content_part.added"_s};
const std::array<QString, 4> traceOnlyEvents{u"input_audio_buffer.committed"_s,
                                             u"conversation.item.created"_s, u"response.output_item.done"_s,
                                             u"response.content_part.done"_s};

template <std::size_t N> bool isOneOf(const std::array<QString, N>& types, const QString& type) {
    return std::find(types.begin(), types.end(), type) != types.end();
}

} // namespace

QString tracePreview(const QString& text) {
    return u"\""_s + core::linePreview(text, previewCharacters) + u"\""_s;
}

QString instructionsHash(const QString& instructions) {
    // Folds each UTF-8 byte in by xor, then multiply, and prints the 64-bit value in hex without
    // leading zeros. The hex is padded on the right with '0' to 16 characters and the first eight
    // are kept, so equal instructions always give the same eight characters.
    quint64 hash = 0x14650fb0739d0383ULL;
    const QByteArray bytes = instructions.toUtf8();
    for (const char byte : bytes) {
        hash ^= static_cast<quint8>(byte);
        hash *= 0x100000001b3ULL;
    }
    return QString::number(hash, 16).leftJustified(16, u'0').left(8);
}

QString flowDebugPrefix(const QString& turnId) {
    return u"[FlowDebug] turn="_s + turnId;
}

OmniTurn::Outcome OmniTurn::apply(const QJsonObject& event, OmniState state) {
    const QString type = eventType(event);
    if (isOneOf(progressEvents, type)) {
        m_currentTurnHadResponseProgress = true;
        return {Action::none, {}, {trace(u" rx "_s + type)}};
    }
    if (type == u"response.text.delta"_s) {
        m_currentTurnHadResponseProgress = true;
        const QString delta = stringMember(event, u"delta"_s);
        m_resultText += delta;
        // Counts UTF-8 bytes, not characters, for the response.text.done trace: a delta of "你好"
        // adds 6.
        m_deltaByteCount += delta.toUtf8().size();
        return {};
    }
    if (type == u"response.text.done"_s)
        return textDone(event);
    if (type == u"response.done"_s)
        return responseDone(state);
    if (type == u"conversation.item.input_audio_transcription.completed"_s)
        return transcriptCompleted(event);
    if (type == u"error"_s)
        return error(event, state);
    if (isOneOf(traceOnlyEvents, type))
        return {Action::none, {}, {trace(u" rx "_s + type)}};
    return {Action::none, {}, {trace(u" rx "_s + type + u" (unhandled)"_s)}};
}

OmniTurn::Outcome OmniTurn::textDone(const QJsonObject& event) {
    m_currentTurnHadResponseProgress = true;
    const QJsonValue text = event.value(u"text"_s);
    // The done event's own text wins over the accumulated deltas: deltas "Hel" and "lo" with text
    // "Hello!" leave "Hello!". Without a string text, the deltas stand.
    const QString finalText = text.isString() ? text.toString() : m_resultText;
    Outcome outcome{Action::deliver, {}, {}};
    // Still asks for delivery when the result is suppressed, then with empty text; the logged byte
    // count is that of the dropped text.
    if (isInputTranscriptEmpty()) {
        outcome.logLines.append(
            trace(u" suppress response.text.done because input transcript is empty; droppedPreview="_s +
                  tracePreview(finalText)));
        m_resultText.clear();
    } else {
        m_resultText = finalText;
    }
    outcome.logLines.append(trace(u" rx response.text.done bytes="_s +
                                  QString::number(finalText.toUtf8().size()) + u" deltaAccumBytes="_s +
                                  QString::number(m_deltaByteCount) + u" preview="_s +
                                  tracePreview(finalText)));
    return outcome;
}

OmniTurn::Outcome OmniTurn::responseDone(OmniState state) {
    // Delivers only when the caller is stopping; in any other state the result is kept but not
    // delivered.
    Outcome outcome{state == OmniState::stopping ? Action::deliver : Action::none, {}, {}};
    if (isInputTranscriptEmpty()) {
        outcome.logLines.append(
            trace(u" suppress response.done result because input transcript is empty; droppedLen="_s +
                  QString::number(core::characterCount(m_resultText))));
        m_resultText.clear();
    }
    outcome.logLines.append(trace(u" rx response.done state="_s + stateName(state) + u" resultText.len="_s +
                                  QString::number(core::characterCount(m_resultText))));
    return outcome;
}

OmniTurn::Outcome OmniTurn::transcriptCompleted(const QJsonObject& event) {
    m_inputTranscriptCompleted = true;
    m_inputTranscriptText = stringMember(event, u"transcript"_s);
    return {Action::none,
            {},
            {trace(u" rx input_audio_transcription.completed transcript.len="_s +
                   QString::number(core::characterCount(m_inputTranscriptText)) + u" preview="_s +
                   tracePreview(m_inputTranscriptText))}};
}

OmniTurn::Outcome OmniTurn::error(const QJsonObject& event, OmniState state) {
    const EventError details = eventError(event);
    Outcome outcome;
    outcome.logLines.append(u"[QwenOmni] Error ["_s + details.code + u"]: "_s + details.message);
    outcome.logLines.append(trace(u" rx error code="_s + details.code + u" msg="_s + details.message +
                                  u" state="_s + stateName(state) + u" usedOverride="_s +
                                  boolText(m_currentTurnUsedOverride) + u" hadProgress="_s +
                                  boolText(m_currentTurnHadResponseProgress) + u" fallbackAttempted="_s +
                                  boolText(m_fallbackAttempted)));
    // A model that rejects the forced output language gets one more request without it, as long as nothing
    // of a response has arrived.
    if (state == OmniState::stopping && m_currentTurnUsedOverride && !m_currentTurnHadResponseProgress &&
        !m_fallbackAttempted) {
        // Clearing the override flag here means a second error fails, even if beginResponse clears
        // m_fallbackAttempted in between.
        m_fallbackAttempted = true;
        m_currentTurnUsedOverride = false;
        outcome.logLines.append(trace(u" fallback retry response.create (no override)"_s));
        outcome.action = Action::retryWithoutOverride;
        return outcome;
    }
    outcome.action = Action::fail;
    outcome.failureMessage = u"Qwen Omni error: "_s + details.message;
    return outcome;
}

void OmniTurn::reset() {
    m_resultText.clear();
    m_deltaByteCount = 0;
    m_inputTranscriptCompleted = false;
    m_inputTranscriptText.clear();
    m_currentTurnUsedOverride = false;
    m_currentTurnHadResponseProgress = false;
    m_fallbackAttempted = false;
}

void OmniTurn::beginResponse() {
    // Unlike reset, keeps the result text, the input transcript and the override flag; only the
    // progress and fallback flags start over.
    m_currentTurnHadResponseProgress = false;
    m_fallbackAttempted = false;
}

bool OmniTurn::isInputTranscriptEmpty() const {
    // False until the transcription event arrives, so nothing is suppressed before it; a
    // transcript of only white space counts as empty.
    return m_inputTranscriptCompleted && m_inputTranscriptText.trimmed().isEmpty();
}

} // namespace pelio::qwen
