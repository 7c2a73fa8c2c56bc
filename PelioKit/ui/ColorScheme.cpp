/*
 * Compares the lightness of the palette's window colour against 0.5.
 */
#include "ColorScheme.h"

namespace pelio {

bool isDarkPalette(const QPalette& palette) {
    return palette.color(QPalette::Window).lightnessF() < 0.5f;
}

} // namespace pelio
