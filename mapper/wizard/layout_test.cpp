/*
 * Checks the layout arithmetic against the tables of pages.h at several DPIs: rounding of scaled
 * lengths, that scaling by edges never makes controls meet, and how fitWidths widens and shifts
 * rows. It also checks that whole layouts keep each control inside the client area without
 * overlaps, and the port rows' pitch, scrolling and widening. The helpers overlap, describe and
 * shownRect compare rectangles as the screen shows them.
 */
#include "wizard/layout.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "wizard/pages.h"
#include "wizard/port_table.h"

namespace nsc::wizard {
namespace {

// Scales from 100 % to 250 %.
constexpr unsigned kDpis[] = {96, 120, 144, 168, 192, 240};

// The rectangles are half-open, so edges that only touch do not overlap.
bool overlap(const LayoutRect& a, const LayoutRect& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom &&
         b.top < a.bottom;
}

// Comparing described strings makes a failing check print both rectangles.
std::string describe(const LayoutRect& r) {
  return "(" + std::to_string(r.left) + ", " + std::to_string(r.top) + ")-(" +
         std::to_string(r.right) + ", " + std::to_string(r.bottom) + ")";
}

TEST(WizardLayout, LengthsScaleToTheNearestPixel) {
  struct Case {
    std::int32_t length;
    unsigned dpi;
    std::int32_t scaled;
  };
  // For example, {28, 120}: 3360 + 48 = 3408, and 3408 / 96 rounds down to 35. {1, 144}: 144 + 48
  // = 192, and 192 / 96 = 2, a half rounded up. {600, 0} checks that DPI 0 counts as 96.
  const Case cases[] = {
      {16, 96, 16},    {16, 120, 20},    {28, 120, 35}, {22, 120, 28},
      {1, 144, 2},     {3, 120, 4},      {6, 144, 9},   {-3, 144, -5},
      {-1, 120, -1},   {664, 192, 1328}, {600, 0, 600}, {0, 192, 0},
      {562, 144, 843},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scaledLength(c.length, c.dpi), c.scaled)
        << c.length << " at " << c.dpi;
  }
}

// Scaling the corner and the size apart rounds twice, and two controls 2
// pixels apart at 96 DPI (Add to Layout ends at 136, Save to File… starts
// at 144 with 8 between; the port row's px edit ends at 180, "null:" at
// 186) could come to share a column; scaling the edges cannot.
TEST(WizardLayout, RoundingNeverMakesControlsMeet) {
  const auto specs = wizardControls();
  // Every DPI from 96 to 288 is tried, not only the common ones, since rounding could make two
  // controls meet at any single scale.
  for (unsigned dpi = 96; dpi <= 288; ++dpi) {
    for (const ControlSpec& a : specs) {
      for (const ControlSpec& b : specs) {
        // Controls with no page in common are never shown together, so they may share space.
        if (&a == &b || (a.pages & b.pages) == 0) continue;
        // At 96 DPI scaledRect gives the tables' own rectangles, which find the pairs that already
        // overlap there.
        const LayoutRect ra = scaledRect(a.x, a.y, a.width, a.height, 96);
        const LayoutRect rb = scaledRect(b.x, b.y, b.width, b.height, 96);
        if (overlap(ra, rb)) continue;  // the list a combo box drops
        ASSERT_FALSE(overlap(scaledRect(a.x, a.y, a.width, a.height, dpi),
                             scaledRect(b.x, b.y, b.width, b.height, dpi)))
            << a.control << " and " << b.control << " at " << dpi;
      }
    }
  }
  // Touching edges stay touching, wherever they lie.
  for (unsigned dpi : kDpis) {
    // Small offsets and widths cover every remainder the rounding can leave.
    for (std::int32_t x = 0; x < 12; ++x) {
      for (std::int32_t width = 1; width < 12; ++width) {
        const LayoutRect left = scaledRect(x, 0, width, 1, dpi);
        const LayoutRect right = scaledRect(x + width, 0, 5, 1, dpi);
        ASSERT_EQ(left.right, right.left) << x << " " << width << " " << dpi;
      }
    }
  }
}

TEST(WizardLayout, AWideTextWidensItsBoxAndMovesItsRowAlong) {
  constexpr std::uint32_t kA = 1, kB = 2;
  struct Case {
    const char* name;
    std::vector<LayoutBox> boxes;
    std::vector<LayoutRect> after;
  };
  // In "two grow", the first box grows by 10, moving the others to 70–110 and 120–140. The second
  // then grows by 5, so the third ends at 125–145, 15 along in all.
  const Case cases[] = {
      {"enough room: nothing moves",
       {{{0, 0, 50, 20}, kA, 40}, {{60, 0, 100, 20}, kA, 0}},
       {{0, 0, 50, 20}, {60, 0, 100, 20}}},
      {"the box grows, its neighbour keeps the gap",
       {{{0, 0, 50, 20}, kA, 70}, {{60, 0, 100, 20}, kA, 0}},
       {{0, 0, 70, 20}, {80, 0, 120, 20}}},
      {"two grow: the last moves by both",
       {{{0, 0, 50, 20}, kA, 60},
        {{60, 0, 100, 20}, kA, 45},
        {{110, 0, 130, 20}, kA, 0}},
       {{0, 0, 60, 20}, {70, 0, 115, 20}, {125, 0, 145, 20}}},
      {"another page's control at the place stays",
       {{{0, 0, 50, 20}, kA, 70}, {{60, 0, 100, 20}, kB, 0}},
       {{0, 0, 70, 20}, {60, 0, 100, 20}}},
      {"a box on another row stays",
       {{{0, 0, 50, 20}, kA, 70}, {{60, 20, 100, 40}, kA, 0}},
       {{0, 0, 70, 20}, {60, 20, 100, 40}}},
      {"a box to the left stays",
       {{{60, 0, 100, 20}, kA, 60}, {{0, 0, 50, 20}, kA, 0}},
       {{60, 0, 120, 20}, {0, 0, 50, 20}}},
      {"a row of boxes given out of order",
       {{{110, 0, 130, 20}, kA, 0},
        {{60, 0, 100, 20}, kA, 45},
        {{0, 0, 50, 20}, kA, 60}},
       {{125, 0, 145, 20}, {70, 0, 115, 20}, {0, 0, 60, 20}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<LayoutBox> boxes = c.boxes;
    fitWidths(boxes);
    ASSERT_EQ(boxes.size(), c.after.size());
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      EXPECT_EQ(describe(boxes[i].rect), describe(c.after[i])) << i;
    }
  }
}

// The rectangle a control takes on the screen: a combo box's field.
LayoutRect shownRect(const WizardLayout& layout, const ControlSpec& spec) {
  // layout.rects holds a drop-down's whole list; cutting it to the scaled field height gives the
  // part that must not meet other controls.
  LayoutRect r = layout.rects[spec.control];
  if (spec.kind == ControlKind::kDropDownList)
    r.bottom = r.top + scaledLength(kDropDownFieldHeight, layout.dpi);
  return r;
}

TEST(WizardLayout, WithoutWideTextsEveryControlIsItsScaledBox) {
  // With no need beyond the scaled boxes, fitWidths changes nothing and each rectangle is plain
  // scaling.
  const std::array<std::int32_t, kWizardControlCount> none{};
  for (unsigned dpi : kDpis) {
    const WizardLayout layout = wizardLayout(dpi, none);
    for (const ControlSpec& spec : wizardControls()) {
      EXPECT_EQ(
          describe(layout.rects[spec.control]),
          describe(scaledRect(spec.x, spec.y, spec.width, spec.height, dpi)))
          << spec.control << " at " << dpi;
    }
    // This expects the tables' controls to fit inside the scaled minimum client area at every DPI.
    EXPECT_EQ(layout.clientWidth, scaledLength(kScanClientMinWidth, dpi));
    EXPECT_EQ(layout.clientHeight, scaledLength(kScanClientMinHeight, dpi));
  }
  // At 96 DPI scaling is the identity, checked on the FOV edit's table row.
  const WizardLayout at96 = wizardLayout(96, none);
  const ControlSpec* fov = controlSpec(kFovEdit);
  EXPECT_EQ(
      describe(at96.rects[kFovEdit]),
      describe({fov->x, fov->y, fov->x + fov->width, fov->y + fov->height}));
}

// Whatever the texts need, no two controls of a page meet, each is as wide
// as its text needs, and the client area holds them all.
TEST(WizardLayout, WidenedControlsNeverMeetAndStayInTheClientArea) {
  // A fixed seed gives the same random needs on every run.
  std::mt19937 random(35);
  for (unsigned dpi : kDpis) {
    for (int round = 0; round < 200; ++round) {
      std::array<std::int32_t, kWizardControlCount> needed{};
      for (const ControlSpec& spec : wizardControls()) {
        // The status label keeps its own width, and about one control in three needs nothing. The
        // rest need up to twice their scaled width.
        if (spec.control == kStatusLabel || random() % 3 == 0) continue;
        const std::int32_t scaled = scaledLength(spec.width, dpi);
        needed[spec.control] =
            static_cast<std::int32_t>(random() % (scaled * 2 + 1));
      }
      const WizardLayout layout = wizardLayout(dpi, needed);
      for (const ControlSpec& a : wizardControls()) {
        const LayoutRect ra = shownRect(layout, a);
        // shownRect keeps the laid-out width, so this checks that fitWidths gave each control at
        // least what it needs.
        ASSERT_GE(ra.width(), needed[a.control]) << a.control;
        ASSERT_LE(ra.right + scaledLength(kClientRightMargin, dpi),
                  layout.clientWidth);
        ASSERT_LE(ra.bottom, layout.clientHeight);
        for (const ControlSpec& b : wizardControls()) {
          if (&a == &b || (a.pages & b.pages) == 0) continue;
          ASSERT_FALSE(overlap(ra, shownRect(layout, b)))
              << a.control << " " << describe(ra) << " and " << b.control << " "
              << describe(shownRect(layout, b)) << " at " << dpi;
        }
      }
    }
  }
}

TEST(WizardLayout, PortRowsScaleWithTheirPitchAndScrolling) {
  const std::array<std::int32_t, kPortRowControlCount> none{};
  struct Case {
    unsigned dpi;
    std::int32_t firstTop, pitch, rangeMaxOf20, width;
  };
  // At 96 DPI the first top and the pitch are 6 and 28. At 120 DPI 6 scales to 8, and 28 scales to
  // 35, since 3408 / 96 rounds down.
  const Case cases[] = {
      {96, 6, 28, 572, 614},
      {120, 8, 35, 716, 768},
      {144, 9, 42, 858, 921},
      {192, 12, 56, 1144, 1228},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dpi);
    const PortRowLayout rows = portRowLayout(c.dpi, none);
    EXPECT_EQ(rows.firstTop, c.firstTop);
    EXPECT_EQ(rows.pitch, c.pitch);
    EXPECT_EQ(rows.width, c.width);
    EXPECT_EQ(portTableRangeMax(20, rows.firstTop, rows.pitch), c.rangeMaxOf20);
    // A line is a row, a wheel notch three.
    const ScrollInfo info{c.rangeMaxOf20, 100, 0, 0, rows.pitch};
    EXPECT_EQ(scrollTargetFor(kScrollLineDown, info), c.pitch);
    EXPECT_EQ(wheelScrollTarget(-kWheelNotch, info), 3 * c.pitch);
    // A row's controls lie within its pitch, so rows never meet.
    for (int k = 0; k < kPortRowControlCount; ++k) {
      // A drop-down's rectangle is its dropped list, taller than the pitch, so it is skipped.
      if (portRowControls()[k].kind == ControlKind::kDropDownList) continue;
      EXPECT_GE(rows.rects[k].top, 0) << k;
      EXPECT_LE(rows.rects[k].bottom, rows.pitch) << k;
    }
  }
  // A wide port name widens the check box and moves the columns after it.
  std::array<std::int32_t, kPortRowControlCount> wide{};
  // At 192 DPI the check box's 84 scales to 168, so 200 makes it grow by 32, and every column from
  // the pixel label on must move by that.
  wide[kRowCheckBox] = 200;
  const PortRowLayout plain = portRowLayout(192, none);
  const PortRowLayout widened = portRowLayout(192, wide);
  EXPECT_EQ(widened.rects[kRowCheckBox].width(), 200);
  const std::int32_t growth = 200 - plain.rects[kRowCheckBox].width();
  for (int k = kRowPixelLabel; k < kPortRowControlCount; ++k) {
    EXPECT_EQ(widened.rects[k].left, plain.rects[k].left + growth) << k;
  }
  EXPECT_EQ(widened.width, plain.width + growth);
}

TEST(WizardLayout, TheClientAreaGrowsForTheStatusLineAtEveryScale) {
  struct Case {
    unsigned dpi;
    std::int32_t statusHeight;
    std::int32_t clientHeight;
  };
  // A taller status line adds its extra height pixel for pixel: at 96 DPI, 100 instead of 24 adds
  // 76 (562 to 638); at 144 DPI, 60 instead of 36 adds 24.
  const Case cases[] = {
      {96, 24, 562},    {96, 100, 638}, {192, 48, 1124},
      {192, 400, 1476}, {144, 36, 843}, {144, 60, 867},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clientHeightForStatusAt(c.dpi, c.statusHeight), c.clientHeight)
        << c.dpi << " " << c.statusHeight;
  }
  // At 200 % with the tallest status line the window still fits a screen
  // of 1800 lines, with room for its caption.
  EXPECT_LT(clientHeightForStatusAt(192, kStatusMaxHeight), 1800 - 100);
}

}  // namespace
}  // namespace nsc::wizard
