#pragma once

#include "app/AppEnums.h"

#include <QColor>
#include <QString>

#include <optional>

namespace pelio {

// What the bubble shows for a given state of the session: the rules behind its capsule, badge and card.
namespace bubble_content {

// How the waveform behaves in `mode`: live (moving with the level) while connecting or listening, terminal
// (flat) once a message is up, red for an error.
struct WaveformFlags {
    bool isLive = false;
    bool isTerminal = false;
    bool isError = false;

    static WaveformFlags of(VoiceMode mode);
    bool operator==(const WaveformFlags&) const = default;
};

// The badge's label: "Edit" (localised) for a command, else the session's output language.
QString badgeLabel(InteractionType interaction, OutputLanguage language);

// Shift switches the output language while a dictation connects or listens; the badge shows the Shift glyph
// exactly then.
bool showsShiftHint(InteractionType interaction, VoiceMode mode);

// There is a message card when an info or error mode has its message.
bool hasMessage(VoiceMode mode, const std::optional<QString>& infoMessage,
                const std::optional<QString>& errorMessage);

// The opacities of the surfaces, which differ between light and dark desktops and while processing.
struct SurfaceOpacities {
    double capsuleWash = 0.0;
    double badgeWash = 0.0;
    double cardInfoWash = 0.0;

    static SurfaceOpacities of(bool dark);
};
double capsuleAccentOpacity(bool processing);
double capsuleBorderAccentOpacity(bool processing);

// The translucent fill under every surface of the bubble (the desktop gives no blur behind windows).
QColor materialColour(bool dark);

} // namespace bubble_content

} // namespace pelio
