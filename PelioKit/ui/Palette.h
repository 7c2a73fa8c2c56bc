#pragma once

#include "app/AppEnums.h"

#include <QColor>

namespace pelio {

// The application's colours, all in sRGB. Views take them from here so that the bubble and the windows
// draw with the same teal and amber.
namespace palette {

QColor accentTeal();
QColor lightTeal();
QColor tealWash();
QColor accentAmber();
QColor lightAmber();
QColor amberWash();
QColor errorRed();

// The label colour of the desktop's scheme: black on light surfaces, white on dark ones.
QColor primary(bool dark);

// `colour` with its alpha set to `opacity` (0 to 1).
QColor withOpacity(QColor colour, double opacity);

} // namespace palette

// The colours that mark a dictation (teal) or a command on a selection (amber).
struct InteractionColours {
    QColor accent;
    QColor lightAccent;
    QColor wash;

    static InteractionColours of(InteractionType interaction);
};

} // namespace pelio
