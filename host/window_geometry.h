// The arithmetic of the main window's placement: the origin and size the
// host asks for are in pixels at 100 % (96 DPI) and scale with the DPI of
// the monitor the window opens on.
#ifndef TRELLION_WINDOW_GEOMETRY_H_
#define TRELLION_WINDOW_GEOMETRY_H_

struct WindowPoint {
  unsigned x;
  unsigned y;
};

struct WindowSize {
  unsigned width;
  unsigned height;
};

// A window's rectangle in physical pixels, as CreateWindowExW takes it.
struct WindowRect {
  int x;
  int y;
  int width;
  int height;

  bool operator==(const WindowRect&) const = default;
};

// The DPI of a monitor at 100 %.
constexpr unsigned kBaseDpi = 96;

// `dpi` ÷ 96: 1.5 at 150 %.
double scaleForDpi(unsigned dpi);

// `origin` and `size` times the scale of `dpi`, each truncated towards
// zero: at 144 DPI, (10, 10) and 1280 × 720 give (15, 15) and 1920 × 1080.
WindowRect scaledWindowRect(WindowPoint origin, WindowSize size, unsigned dpi);

#endif  // TRELLION_WINDOW_GEOMETRY_H_
