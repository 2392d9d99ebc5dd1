/*
 * Scales a window's origin and size by dpi / kBaseDpi, truncating each value; at twice kBaseDpi,
 * 800 becomes 1600.
 */
#include "window_geometry.h"

double scaleForDpi(unsigned dpi) { return dpi / static_cast<double>(kBaseDpi); }

WindowRect scaledWindowRect(WindowPoint origin, WindowSize size, unsigned dpi) {
  const double scale = scaleForDpi(dpi);
  const auto scaled = [scale](unsigned value) {
    return static_cast<int>(value * scale);
  };
  return {scaled(origin.x), scaled(origin.y), scaled(size.width),
          scaled(size.height)};
}
