#pragma once

#include "RealtimeState.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace pelio::qwen {

// Where the Qwen Omni client is: idle, opening a turn, streaming audio, or waiting for the response.
using OmniState = RealtimeState;

// A text as the trace shows it: line breaks as blanks, at most 40 characters (then "…"), in double quotes.
QString tracePreview(const QString& text);

// The trace's fingerprint of the writing instructions: a 64-bit FNV-1a of their UTF-8 with this client's own
// starting value, in lower-case hex without leading zeros, filled up at the end with "0" to 16 digits and
// cut to its first 8 ("14650fb0" for no instructions). Tells turns with different instructions apart in a
// trace without writing the instructions out.
QString instructionsHash(const QString& instructions);

// "[FlowDebug] turn=<turnId>", the start of every trace line of a turn.
QString flowDebugPrefix(const QString& turnId);

// What a Flow Mode turn has received from the model once the session is set up: the response text, the
// transcript of the user's audio, and what the error rule needs to know about the response request. No
// I/O: the client acts on what apply() reports and writes its lines.
class OmniTurn {
public:
    enum class Action {
        none,                 // nothing to act on
        deliver,              // hand the current resultText to a waiting caller
        fail,                 // fail a waiting caller with asrFailed `failureMessage`
        retryWithoutOverride, // send the response request once more, without the language override
    };
    struct Outcome {
        Action action = Action::none;
        QString failureMessage;
        // Diagnostic lines to write, in order.
        QStringList logLines;
    };

    // One server event received after the handshake, while the client is in `state`.
    Outcome apply(const QJsonObject& event, OmniState state);

    // The turn identifier written in every trace line ("-" before the first turn). Kept by reset().
    const QString& turnId() const { return m_turnId; }
    void setTurnId(const QString& turnId) { m_turnId = turnId; }

    // Everything but the turn identifier back to its initial value.
    void reset();
    // The response is about to be requested: no progress seen yet, the one fallback still available.
    void beginResponse();
    // Whether the response request just sent carried a language override.
    void setUsedOverride(bool usedOverride) { m_currentTurnUsedOverride = usedOverride; }

    // The server reported the transcript of the user's audio and it holds nothing but white space.
    bool isInputTranscriptEmpty() const;

    const QString& resultText() const { return m_resultText; }
    qint64 deltaByteCount() const { return m_deltaByteCount; }
    bool inputTranscriptCompleted() const { return m_inputTranscriptCompleted; }
    const QString& inputTranscriptText() const { return m_inputTranscriptText; }
    bool currentTurnUsedOverride() const { return m_currentTurnUsedOverride; }
    bool currentTurnHadResponseProgress() const { return m_currentTurnHadResponseProgress; }
    bool fallbackAttempted() const { return m_fallbackAttempted; }

private:
    QString trace(const QString& text) const { return flowDebugPrefix(m_turnId) + text; }
    Outcome textDone(const QJsonObject& event);
    Outcome responseDone(OmniState state);
    Outcome transcriptCompleted(const QJsonObject& event);
    Outcome error(const QJsonObject& event, OmniState state);

    QString m_turnId = QStringLiteral("-");
    QString m_resultText;
    qint64 m_deltaByteCount = 0;
    bool m_inputTranscriptCompleted = false;
    QString m_inputTranscriptText;
    bool m_currentTurnUsedOverride = false;
    bool m_currentTurnHadResponseProgress = false;
    bool m_fallbackAttempted = false;
};

} // namespace pelio::qwen
