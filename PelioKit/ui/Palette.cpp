/*
 * Defines the fixed sRGB colours from floating-point components, plus helpers for the label
 * colour, for alpha, and for the three colours of each interaction.
 */
#include "Palette.h"

namespace pelio {

namespace palette {

QColor accentTeal() {
    return QColor::fromRgbF(0.18f, 0.49f, 0.431f);
}
QColor lightTeal() {
    return QColor::fromRgbF(0.227f, 0.604f, 0.533f);
}
QColor tealWash() {
    return QColor::fromRgbF(0.91f, 0.961f, 0.945f);
}
QColor accentAmber() {
    return QColor::fromRgbF(0.949f, 0.718f, 0.02f);
}
QColor lightAmber() {
    return QColor::fromRgbF(0.961f, 0.784f, 0.259f);
}
QColor amberWash() {
    return QColor::fromRgbF(0.996f, 0.973f, 0.882f);
}
QColor errorRed() {
    return QColor::fromRgbF(0.75f, 0.22f, 0.17f);
}

QColor primary(bool dark) {
    return dark ? QColor(Qt::white) : QColor(Qt::black);
}

// The opacity is clamped to [0, 1] before it is set, so 1.5 gives fully opaque and -0.2 fully
// transparent. The colour parameter is a by-value copy, and that copy is returned.
QColor withOpacity(QColor colour, double opacity) {
    colour.setAlphaF(static_cast<float>(qBound(0.0, opacity, 1.0)));
    return colour;
}

} // namespace palette

// Only InteractionType::command gets amber; every other interaction type gets teal.
InteractionColours InteractionColours::of(InteractionType interaction) {
    if (interaction == InteractionType::command)
        return {palette::accentAmber(), palette::lightAmber(), palette::amberWash()};
    return {palette::accentTeal(), palette::lightTeal(), palette::tealWash()};
}

} // namespace pelio
