#pragma once

#include "LLMProvider.h"

namespace pelio {

class APIClient;

// The text processing of the classic path, on the backend's "/api/text/process": a dictation is polished, a
// command returns an edit decision. Holds no state; concurrent calls are independent.
class LLMService final : public LLMProvider {
public:
    explicit LLMService(APIClient& api, QString name = QStringLiteral("llm"));

    QString name() const override { return m_name; }

    // Sends {"task": "polish", "text", "outputLanguage" (raw value), "context"} and returns the response's
    // text. Every failure of the API client passes through unchanged.
    QCoro::Task<QString> polish(QString text, OutputLanguage outputLanguage, WritingContext context,
                                core::CancellationToken token = {}) override;
    // Sends {"task": "command", "selectedText", "command", "context"}. The backend's too-long codes
    // ("selected_text_too_long", "command_too_long") become inputTooLong with a localised message.
    QCoro::Task<CommandResult> runCommand(QString selectedText, QString command, WritingContext context,
                                          core::CancellationToken token = {}) override;

    // The two request bodies, as JSON objects.
    static QJsonObject polishBody(const QString& text, OutputLanguage outputLanguage,
                                  const WritingContext& context);
    static QJsonObject commandBody(const QString& selectedText, const QString& command,
                                   const WritingContext& context);

private:
    QCoro::Task<QJsonObject> process(QJsonObject body, core::CancellationToken token);

    APIClient& m_api;
    QString m_name;
};

} // namespace pelio
