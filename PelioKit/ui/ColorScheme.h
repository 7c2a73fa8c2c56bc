#pragma once

#include <QPalette>

namespace pelio {

// Whether the desktop draws dark: its palette's window colour is darker than mid-grey. (Qt 6.4 has no
// colour-scheme hint; desktops that switch to dark hand applications a dark palette.)
bool isDarkPalette(const QPalette& palette);

} // namespace pelio
