#pragma once

#include "app/CommandResult.h"

#include <QJsonObject>

namespace pelio {

// Reads the text-processing response object, in this order: a string "text" (else llmFailed "Unexpected
// response format: missing 'text'"), an "action" of exactly "edit" or "no_action" (else llmFailed
// "Unexpected response format: missing or invalid 'action'"), a non-empty string "message", and
// "suggestions" when it is an array of strings (empty ones dropped). Throws PelioError.
CommandResult readLLMResponse(const QJsonObject& object);

} // namespace pelio
