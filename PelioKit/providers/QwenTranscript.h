#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace pelio::qwen {

// What the Qwen recogniser has heard: the completed utterances and the one in progress, fed by the
// relay's events while streaming. No I/O: the recogniser acts on what apply() reports.
class RecogniserTranscript {
public:
    enum class Effect {
        none,     // nothing the recogniser must act on
        finished, // the recognition is complete ("session.finished")
        failed,   // an error event: write `logLine`, end the stream
    };
    struct Outcome {
        Effect effect = Effect::none;
        QString logLine;
    };

    // One event received while streaming.
    Outcome apply(const QJsonObject& event);

    // The completed utterances joined with no separator, then the partial one.
    QString text() const { return m_completed.join(QString()) + m_currentPartial; }

    // Before a new recognition; the completed utterances of the last one stay until then.
    void reset();
    void clearPartial() { m_currentPartial.clear(); }

    const QStringList& completedTranscripts() const { return m_completed; }
    const QString& currentPartial() const { return m_currentPartial; }

private:
    QStringList m_completed;
    QString m_currentPartial;
};

} // namespace pelio::qwen
