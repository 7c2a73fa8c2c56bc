/*
 * Sends polish and command tasks to "/api/text/process" as compact JSON bodies and reads the reply
 * with readLLMResponse. Both paths share `process`, which gets a request from the API client, adds
 * the JSON content type and returns the parsed response object. runCommand also translates the
 * backend's two too-long error codes into localised inputTooLong errors.
 */
#include "LLMService.h"

#include "APIClient.h"
#include "LLMResponse.h"
#include "app/Localization.h"

#include <QJsonDocument>
#include <QJsonObject>

using namespace Qt::StringLiterals;

namespace pelio {

namespace {
QJsonObject contextObject(const WritingContext& context) {
    QJsonObject object;
    // Each context entry is copied as a string value under its own key, with "field:" keys
    // included unfiltered.
    for (auto it = context.cbegin(); it != context.cend(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

// The backend's too-long codes, as the user reads them after a command.
std::optional<PelioError> commandTooLongError(const PelioError& error) {
    // Only an apiError that carries a message can be one of the too-long codes; every other error
    // is left for the caller to rethrow.
    if (error.kind() != PelioError::Case::apiError || !error.message())
        return std::nullopt;
    if (*error.message() == u"selected_text_too_long"_s)
        return PelioError::inputTooLong(
            localized(u"command.selectionTooLong"_s, u"Selection is too long — try a shorter passage."_s));
    if (*error.message() == u"command_too_long"_s)
        return PelioError::inputTooLong(localized(
            u"command.commandTooLong"_s, u"Voice command is too long — please simplify and retry."_s));
    return std::nullopt;
}
} // namespace

// Only a reference to the API client is held, so it must outlive this service.
LLMService::LLMService(APIClient& api, QString name) : m_api(api), m_name(std::move(name)) {}

QJsonObject LLMService::polishBody(const QString& text, OutputLanguage outputLanguage,
                                   const WritingContext& context) {
    return QJsonObject{{u"task"_s, u"polish"_s},
                       {u"text"_s, text},
                       {u"outputLanguage"_s, rawValue(outputLanguage)},
                       {u"context"_s, contextObject(context)}};
}

QJsonObject LLMService::commandBody(const QString& selectedText, const QString& command,
                                    const WritingContext& context) {
    return QJsonObject{{u"task"_s, u"command"_s},
                       {u"selectedText"_s, selectedText},
                       {u"command"_s, command},
                       {u"context"_s, contextObject(context)}};
}

QCoro::Task<QJsonObject> LLMService::process(QJsonObject body, core::CancellationToken token) {
    APIRequest request = co_await m_api.makeRequest(u"/api/text/process"_s, "POST", true, token);
    request.setHeader("Content-Type", "application/json");
    // The body is set after the headers, once the request from makeRequest is complete.
    request.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    co_return co_await m_api.sendJSON(std::move(request), token);
}

QCoro::Task<QString> LLMService::polish(QString text, OutputLanguage outputLanguage, WritingContext context,
                                        core::CancellationToken token) {
    // Only the text is returned, but the response must still carry a valid "action" or
    // readLLMResponse throws.
    const QJsonObject response = co_await process(polishBody(text, outputLanguage, context), token);
    co_return readLLMResponse(response).text;
}

QCoro::Task<CommandResult> LLMService::runCommand(QString selectedText, QString command,
                                                  WritingContext context, core::CancellationToken token) {
    // The mapped error is thrown after the catch block has ended; any error that does not map is
    // rethrown unchanged from inside it.
    std::optional<PelioError> mapped;
    try {
        const QJsonObject response = co_await process(commandBody(selectedText, command, context), token);
        co_return readLLMResponse(response);
    } catch (const PelioError& error) {
        mapped = commandTooLongError(error);
        if (!mapped)
            throw;
    }
    throw *mapped;
}

} // namespace pelio
