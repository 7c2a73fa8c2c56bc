/*
 * Turns the backend's text-processing JSON object into a CommandResult, throwing llmFailed when
 * the required "text" or "action" is missing or malformed. The optional "message" and
 * "suggestions" are kept only when well formed and are otherwise ignored.
 */
#include "LLMResponse.h"

#include "app/PelioError.h"

#include <QJsonArray>
#include <QJsonValue>

using namespace Qt::StringLiterals;

namespace pelio {

CommandResult readLLMResponse(const QJsonObject& object) {
    CommandResult result;

    const QJsonValue text = object.value(u"text"_s);
    if (!text.isString())
        throw PelioError::llmFailed(u"Unexpected response format: missing 'text'"_s);
    result.text = text.toString();

    const QJsonValue action = object.value(u"action"_s);
    // QJsonValue equality needs a string with exactly this spelling, so "Edit", a number or an
    // absent key all throw.
    if (action == QJsonValue(u"edit"_s))
        result.action = CommandResult::Action::edit;
    else if (action == QJsonValue(u"no_action"_s))
        result.action = CommandResult::Action::noAction;
    else
        throw PelioError::llmFailed(u"Unexpected response format: missing or invalid 'action'"_s);

    const QJsonValue message = object.value(u"message"_s);
    // A missing, non-string or empty message leaves the result without one.
    if (message.isString() && !message.toString().isEmpty())
        result.message = message.toString();

    // Only an array made entirely of strings counts; anything else means no suggestions.
    const QJsonValue suggestions = object.value(u"suggestions"_s);
    if (suggestions.isArray()) {
        QStringList kept;
        bool allStrings = true;
        // ["a", "", "b"] gives ["a", "b"], while ["a", 1] gives no suggestions at all, not ["a"].
        for (const QJsonValue& element : suggestions.toArray()) {
            if (!element.isString()) {
                allStrings = false;
                break;
            }
            if (!element.toString().isEmpty())
                kept.append(element.toString());
        }
        if (allStrings)
            result.suggestions = kept;
    }
    return result;
}

} // namespace pelio
