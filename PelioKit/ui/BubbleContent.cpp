/*
 * Turns a session's state into what the bubble draws: how the waveform behaves, the badge text,
 * when the Shift hint shows, whether a message card appears, and the light or dark opacities and
 * fill colour. Every function here depends only on its arguments; badgeLabel also looks up a
 * localised string for commands.
 */
#include "BubbleContent.h"

#include "app/Localization.h"

using namespace Qt::StringLiterals;

namespace pelio::bubble_content {

// Values follow field order (isLive, isTerminal, isError): error gives {false, true, true}, info
// {false, true, false}, listening {true, false, false}.
WaveformFlags WaveformFlags::of(VoiceMode mode) {
    return {mode == VoiceMode::connecting || mode == VoiceMode::listening,
            mode == VoiceMode::info || mode == VoiceMode::error, mode == VoiceMode::error};
}

QString badgeLabel(InteractionType interaction, OutputLanguage language) {
    if (interaction == InteractionType::command)
        return localized(u"interaction.command.compact"_s, u"Edit"_s);
    // Each language in its own writing, the same in every locale.
    switch (language) {
    case OutputLanguage::automatic:
        return u"AUTO"_s;
    case OutputLanguage::mandarin:
        return u"简中"_s;
    case OutputLanguage::english:
        return u"EN"_s;
    case OutputLanguage::cantonese:
        return u"繁中"_s;
    }
    // Reached only by a language value none of the cases name; it falls back to the automatic
    // label.
    return u"AUTO"_s;
}

bool showsShiftHint(InteractionType interaction, VoiceMode mode) {
    return interaction == InteractionType::dictation &&
           (mode == VoiceMode::connecting || mode == VoiceMode::listening);
}

// Each mode checks only its own message: error mode with only infoMessage set shows no card.
bool hasMessage(VoiceMode mode, const std::optional<QString>& infoMessage,
                const std::optional<QString>& errorMessage) {
    return (mode == VoiceMode::info && infoMessage.has_value()) ||
           (mode == VoiceMode::error && errorMessage.has_value());
}

SurfaceOpacities SurfaceOpacities::of(bool dark) {
    // Values follow field order (capsuleWash, badgeWash, cardInfoWash).
    if (dark)
        return {0.12, 0.16, 0.09};
    return {0.82, 0.9, 0.615};
}

double capsuleAccentOpacity(bool processing) {
    return processing ? 0.025 : 0.035;
}

double capsuleBorderAccentOpacity(bool processing) {
    return processing ? 0.18 : 0.12;
}

QColor materialColour(bool dark) {
    // Nearly opaque: without a blur behind it, a thinner fill lets the text underneath show through the
    // message.
    return dark ? QColor::fromRgbF(0.14f, 0.14f, 0.15f, 0.9f) : QColor::fromRgbF(0.98f, 0.98f, 0.98f, 0.9f);
}

} // namespace pelio::bubble_content
