#pragma once

#include "app/AppEnums.h"
#include "app/CommandResult.h"
#include "app/WritingContext.h"
#include "core/Cancellation.h"

#include <QCoro/QCoroTask>
#include <QString>

namespace pelio {

// Text processing of the classic path: polishes a dictation, or applies a spoken command to selected text.
// It sits beside its one implementation (LLMService) rather than with the voice-provider interfaces because
// the backend folder comes before the providers folder.
class LLMProvider {
public:
    virtual ~LLMProvider() = default;

    // "llm".
    virtual QString name() const = 0;
    // The polished text of a dictation. Fails with a PelioError, or CancellationError when `token` is
    // cancelled.
    virtual QCoro::Task<QString> polish(QString text, OutputLanguage outputLanguage, WritingContext context,
                                        core::CancellationToken token = {}) = 0;
    // The edit decision for a command on `selectedText`. Fails like polish.
    virtual QCoro::Task<CommandResult> runCommand(QString selectedText, QString command,
                                                  WritingContext context,
                                                  core::CancellationToken token = {}) = 0;
};

} // namespace pelio
