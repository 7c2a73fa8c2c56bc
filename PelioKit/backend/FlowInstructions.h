#pragma once

#include "app/UserProfile.h"
#include "app/WritingContext.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace pelio {

class PromptTemplateCache;

// What the omni model is told for one Flow Mode recording, and where its base text came from.
struct FlowInstructions {
    QString instructions;
    // "cache" (the stored template) or "fallback" (the built-in text).
    QString source;
};

// The built-in base text used when no template is stored: 30 lines, with "{profile}", "{app_prompt}" and
// "{context}" on lines of their own.
extern const QString fallbackFlowInstructions;

// The 23 words that mark a field label as formatting chrome rather than content (matched as substrings of
// the lower-cased label).
extern const QStringList excludedFieldLabelWords;

// The base text (`cachedTemplate`, else the fallback) with every "{profile}" replaced by the profile
// section, then every "{context}" by the context section, then every "{app_prompt}" by nothing; text
// inserted earlier is subject to the later replacements.
FlowInstructions buildFlowInstructions(const WritingContext& context,
                                       const std::optional<UserProfile>& profile,
                                       const std::optional<QString>& cachedTemplate);
// The same, with the template stored by `cache`.
FlowInstructions buildFlowInstructions(const WritingContext& context,
                                       const std::optional<UserProfile>& profile,
                                       const PromptTemplateCache& cache);

// "USER PROFILE:" and the lines "Name: ", "Native language: ", "Region: " that have a non-empty value;
// empty without a profile or lines.
QString profileSection(const std::optional<UserProfile>& profile);

// "CONTEXT (…):" and the lines App, Field, Window, the content fields by key, Existing text; empty without
// lines.
QString contextSection(const WritingContext& context);

// "Mandarin Chinese (普通话)", "English", "Cantonese (粵語)", or the stored value unchanged.
QString nativeLanguageName(const QString& nativeLanguage);

} // namespace pelio
