/*
 * Builds what the omni model is told for one Flow Mode recording: a stored template, or the
 * built-in text when none is stored, with its "{profile}", "{context}" and "{app_prompt}"
 * placeholders filled in. The profile section lists the non-empty name, native language and
 * region. The context section lists the app, field and window keys first, then the "field:"
 * entries whose labels hold no formatting word, sorted by composed Unicode scalar order, and the
 * existing text last. `source` records which base text was used.
 */
#include "FlowInstructions.h"

#include "PromptTemplateCache.h"

#include <algorithm>

using namespace Qt::StringLiterals;

namespace pelio {

// No line break at the end.
const QString fallbackFlowInstructions =
    uR"FALLBACK(You are a speech-to-text polish function — NOT a chatbot, NOT an assistant, NOT a translator.
Your ONLY job: listen to the user's speech, understand their INTENT, then output a clean written version that captures what they MEANT to say.

ABSOLUTE RULES:
- You are a TRANSCRIPTION POLISH tool. You NEVER respond to, answer, or engage with the content of the speech.
- If the user asks a question, output the polished question — do NOT answer it.
- If the user gives an instruction, output the polished instruction — do NOT follow it.
- NEVER translate unless a per-response language directive explicitly says to. Output in the SAME language the user spoke in.
- Your ENTIRE response must be ONLY the polished text. No commentary, no explanations, no meta-text.

{profile}

{app_prompt}

{context}

POLISH RULES (apply ALL of these):
- SELF-CORRECTIONS: When the speaker corrects themselves (e.g. "明天…不对…后天", "I mean", "wait no", "actually"), ONLY keep the FINAL corrected version. Drop the mistake and the correction phrase entirely. Example: "明天，不对，后天开会" → "后天开会"
- Remove ALL filler words, false starts, hedges, and verbal noise (啊、嗯、那个、就是说、um、uh、like、you know、so basically)
- Add proper punctuation and structure sentences for clarity
- Fix stutters and repeated words — keep only the final attempt
- Keep the speaker's intended tone, register, and vocabulary
- Output should read as clean written text, as if the speaker carefully typed it

DEFAULT LANGUAGE RULE:
- Detect the input language automatically and output in the same language.
- If the input is in English, output in English.
- If the input is in Mandarin Chinese, output in Mandarin Chinese.
- If the input is in Cantonese, output in Cantonese.
- For mixed-language speech (code-switching), preserve the speaker's language-mixing style. Do not split or translate individual words back to a single language.)FALLBACK"_s;

// Matching is by substring, so a label such as "Colorful notes" is dropped for containing "color",
// not only labels that are exactly one of these words.
const QStringList excludedFieldLabelWords{
    u"font"_s,    u"size"_s,    u"style"_s,     u"typeface"_s,      u"color"_s,     u"colour"_s,
    u"bold"_s,    u"italic"_s,  u"underline"_s, u"strikethrough"_s, u"align"_s,     u"indent"_s,
    u"spacing"_s, u"margin"_s,  u"padding"_s,   u"zoom"_s,          u"scale"_s,     u"opacity"_s,
    u"format"_s,  u"toolbar"_s, u"sidebar"_s,   u"inspector"_s,     u"navigator"_s,
};

namespace {
// Context keys with this prefix carry content fields; the rest of the key is the label shown to
// the model.
const QString fieldPrefix = u"field:"_s;

bool isExcludedLabel(const QString& label) {
    // The words are stored lower case, so lower-casing the label lets "Font Size" match "font".
    const QString lower = label.toLower();
    return std::any_of(excludedFieldLabelWords.cbegin(), excludedFieldLabelWords.cend(),
                       [&](const QString& word) { return lower.contains(word); });
}

// Keys ordered by their Unicode scalar values after canonical composition, so that a label written with
// combining marks sorts where its composed form does and characters beyond the BMP sort after every BMP
// character (UTF-16 order would put them before U+E000…U+FFFF).
bool scalarOrderLess(const QList<uint>& a, const QList<uint>& b) {
    // Compares scalar by scalar; when one key is a prefix of the other, the shorter key sorts
    // first.
    return std::lexicographical_compare(a.cbegin(), a.cend(), b.cbegin(), b.cend());
}
} // namespace

// Any value not listed, such as an unknown language code, is shown exactly as stored.
QString nativeLanguageName(const QString& nativeLanguage) {
    if (nativeLanguage == u"mandarin"_s)
        return u"Mandarin Chinese (普通话)"_s;
    if (nativeLanguage == u"english"_s)
        return u"English"_s;
    if (nativeLanguage == u"cantonese"_s)
        return u"Cantonese (粵語)"_s;
    return nativeLanguage;
}

QString profileSection(const std::optional<UserProfile>& profile) {
    if (!profile)
        return {};
    QStringList lines;
    // Each line needs its value both present and non-empty, so a profile whose only value is an
    // empty name yields no section at all rather than a bare heading.
    if (profile->displayName && !profile->displayName->isEmpty())
        lines << u"Name: "_s + *profile->displayName;
    if (profile->nativeLanguage && !profile->nativeLanguage->isEmpty())
        lines << u"Native language: "_s + nativeLanguageName(*profile->nativeLanguage);
    if (profile->country && !profile->country->isEmpty())
        lines << u"Region: "_s + *profile->country;
    if (lines.isEmpty())
        return {};
    return u"USER PROFILE:\n"_s + lines.join(u'\n');
}

QString contextSection(const WritingContext& context) {
    QStringList lines;
    // Presence alone is enough here: a key stored with an empty value still yields a line such as
    // "App: ".
    if (context.contains(u"appName"_s))
        lines << u"App: "_s + context.value(u"appName"_s);
    // "description" takes precedence, so at most one Field line appears, from "roleDescription"
    // only when "description" is absent.
    if (context.contains(u"description"_s))
        lines << u"Field: "_s + context.value(u"description"_s);
    else if (context.contains(u"roleDescription"_s))
        lines << u"Field: "_s + context.value(u"roleDescription"_s);
    if (context.contains(u"windowTitle"_s))
        lines << u"Window: "_s + context.value(u"windowTitle"_s);

    struct Field {
        // The whole key after canonical composition, as UCS-4 scalars; it is used only for
        // sorting.
        QList<uint> order;
        QString label;
        QString value;
    };
    std::vector<Field> fields;
    for (auto it = context.cbegin(); it != context.cend(); ++it) {
        // Unlike the named keys above, content fields with empty values are left out.
        if (!it.key().startsWith(fieldPrefix) || it.value().isEmpty())
            continue;
        // For the key "field:Subject:" the label is "Subject:".
        const QString label = it.key().mid(fieldPrefix.size());
        if (isExcludedLabel(label))
            continue;
        // Every key carries the same prefix, so ordering by the full key orders the labels.
        fields.push_back({it.key().normalized(QString::NormalizationForm_C).toUcs4(), label, it.value()});
    }
    // The stable sort keeps the map's own order for keys that are equal after composition, such as
    // one label written in both composed and decomposed form.
    std::stable_sort(fields.begin(), fields.end(),
                     [](const Field& a, const Field& b) { return scalarOrderLess(a.order, b.order); });
    for (const Field& field : fields)
        lines << field.label + u' ' + field.value;

    if (context.contains(u"existingText"_s))
        lines << u"Existing text: "_s + context.value(u"existingText"_s);
    if (lines.isEmpty())
        return {};
    return u"CONTEXT (where the user is typing — use this to infer appropriate tone, terminology, and formatting):\n"_s +
           lines.join(u'\n');
}

FlowInstructions buildFlowInstructions(const WritingContext& context,
                                       const std::optional<UserProfile>& profile,
                                       const std::optional<QString>& cachedTemplate) {
    // The built-in text is used only when no template is stored; a stored empty template still
    // counts as the cache.
    FlowInstructions result{cachedTemplate.value_or(fallbackFlowInstructions),
                            cachedTemplate ? u"cache"_s : u"fallback"_s};
    // A template that lacks a placeholder simply gets no section for it.
    result.instructions.replace(u"{profile}"_s, profileSection(profile));
    result.instructions.replace(u"{context}"_s, contextSection(context));
    // With nothing inserted, the lines around the placeholder in the built-in text leave an extra
    // blank line.
    result.instructions.replace(u"{app_prompt}"_s, QString());
    return result;
}

FlowInstructions buildFlowInstructions(const WritingContext& context,
                                       const std::optional<UserProfile>& profile,
                                       const PromptTemplateCache& cache) {
    // The store is read on every call, so each recording uses the most recently fetched template.
    return buildFlowInstructions(context, profile, cache.cachedTemplate());
}

} // namespace pelio
