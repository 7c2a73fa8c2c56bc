#pragma once

#include <QString>
#include <QStringList>

namespace lb {

// Rule-based clean-up of dictated text, used for the "polish" task and by the Flow Mode relay: filler words
// and stutters removed, self-corrections reduced to their final form, sentence capitals and end punctuation.
QString polishText(const QString& text);
// The same, also giving the work it took in rule evaluations, which grows linearly with the text's length.
QString polishText(const QString& text, qint64* ruleEvaluations);

struct CommandOutcome {
    QString action; // "edit" or "no_action"
    QString text;
    QString message; // empty: none
    QStringList suggestions;
};

// Applies a spoken editing instruction to the selected text. Understood: "make it shorter", "fix the
// grammar", "uppercase", "lowercase", "capitalize" (and a few variants); anything else is no_action.
CommandOutcome runCommand(const QString& selectedText, const QString& command);

// User-perceived characters (grapheme clusters), the unit of the backend's length limits.
qsizetype perceivedLength(const QString& text);

} // namespace lb
