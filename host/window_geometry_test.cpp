/*
 * Checks scaledWindowRect and scaleForDpi against fixed rectangles: one table covers the usual
 * monitor scales, and one case shows that each value is truncated separately.
 */
#include "window_geometry.h"

#include <gtest/gtest.h>

#include <ostream>

// gtest finds this overload by argument lookup for WindowRect in the global namespace, so a failed
// EXPECT_EQ prints the rectangle as (x, y) width x height.
void PrintTo(const WindowRect& r, std::ostream* out) {
  *out << "(" << r.x << ", " << r.y << ") " << r.width << " x " << r.height;
}

namespace {

TEST(WindowGeometryTest, ScalesTheMainWindowWithTheMonitorsDpi) {
  struct Case {
    unsigned dpi;
    WindowRect expected;
  };
  const Case cases[] = {
      {96, {10, 10, 1280, 720}},    // 100 %
      {120, {12, 12, 1600, 900}},   // 125 %: 12.5 truncated
      {144, {15, 15, 1920, 1080}},  // 150 %
      {168, {17, 17, 2240, 1260}},  // 175 %: 17.5 truncated
      {192, {20, 20, 2560, 1440}},  // 200 %
      {288, {30, 30, 3840, 2160}},  // 300 %
  };
  for (const Case& c : cases) {
    // Every row scales the same origin (10, 10) and size 1280 × 720; only the DPI and the expected
    // rectangle differ between rows.
    EXPECT_EQ(scaledWindowRect({10, 10}, {1280, 720}, c.dpi), c.expected)
        << c.dpi << " DPI";
  }
}

TEST(WindowGeometryTest, TruncatesEachValueOnItsOwn) {
  // 1.25: 3.75 -> 3, 5 -> 5, 801.25 -> 801, 1.25 -> 1.
  EXPECT_EQ(scaledWindowRect({3, 4}, {641, 1}, 120),
            (WindowRect{3, 5, 801, 1}));
  EXPECT_DOUBLE_EQ(scaleForDpi(96), 1.0);
  EXPECT_DOUBLE_EQ(scaleForDpi(144), 1.5);
}

}  // namespace
