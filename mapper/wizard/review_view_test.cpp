/*
 * Checks the review view's layout against hand-worked screen positions and colours for a 640 x 270
 * view. Table-driven cases cover the 2D fit, the 3D projection under turns and zoom, the depth
 * order of the dots against the list order of the line, and the clamping of extreme and non-finite
 * input. They also cover the shade and colour rules and the mouse handlers' effect on the view
 * state. Each case is labelled with SCOPED_TRACE, so a failure names it.
 */
#include "wizard/review_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

namespace nsc::wizard {
namespace {

// The review view's size on the review page.
constexpr std::int32_t kWidth = 640;
// The smaller side, 270, sets both the 2D scale (270 - 32 = 238 pixels for a unit span) and the 3D
// one.
constexpr std::int32_t kHeight = 270;

// A dot flattened for comparison: the defaulted == compares position and colour.
struct Dot {
  std::int32_t x, y;
  std::uint32_t color;
  bool operator==(const Dot&) const = default;
};

// Keeps the drawing's dot order, which the 3D cases check as the drawing order.
std::vector<Dot> dotsOf(const ReviewDrawing& drawing) {
  std::vector<Dot> dots;
  for (const ReviewDot& d : drawing.dots)
    dots.push_back({d.at.x, d.at.y, d.color});
  return dots;
}

// Lets gtest print a Dot, colour in hex, in failure messages; it is found because it shares the
// type's namespace.
void PrintTo(const Dot& d, std::ostream* os) {
  *os << "(" << d.x << ", " << d.y << ", 0x" << std::hex << d.color << ")";
}

// Sets only the fields the 2D layout reads; the rest keep their defaults.
PreviewPoint at2d(float x, float y, bool estimated = false) {
  PreviewPoint p;
  p.normX = x;
  p.normY = y;
  p.estimated = estimated;
  return p;
}

constexpr std::uint32_t kGreen = kReviewFirstPoint;
constexpr std::uint32_t kOrange = kReviewEstimated2d;
constexpr std::uint32_t kWhite = kReviewSeen2d;

TEST(Review2d, PointsFitTheViewInsideAMarginAndKeepTheirOrderAndColours) {
  struct Case {
    const char* name;
    std::int32_t width, height;
    std::vector<PreviewPoint> points;
    std::vector<Dot> dots;
  };
  // Worked for "wide": spans 2 and 1, scale min(608 / 2, 238) = 238, offsets (640 - 476) / 2 = 82
  // and 16, so (2, 1) lands at (558, 254). For "tall and narrow" the span 0.1 gives offsetX (640 -
  // 23.8) / 2 = 308.1, so x 0.1 lands at 331.9, truncated to 331.
  const Case cases[] = {
      // Both spans fall back to 1.0: scale min(608, 238) = 238.
      {"one point",
       kWidth,
       kHeight,
       {at2d(0.3f, 0.7f, true)},
       {{201, 16, kGreen}}},
      {"one horizontal line",
       kWidth,
       kHeight,
       {at2d(0, 0.5f), at2d(0.5f, 0.5f, true), at2d(1, 0.5f)},
       {{201, 16, kGreen}, {320, 16, kOrange}, {439, 16, kWhite}}},
      // Wider than tall: the height limits the scale; centred sideways.
      {"wide",
       kWidth,
       kHeight,
       {at2d(0, 0), at2d(2, 1)},
       {{82, 16, kGreen}, {558, 254, kWhite}}},
      {"tall and narrow",
       kWidth,
       kHeight,
       {at2d(0, 0), at2d(0.1f, 1)},
       {{308, 16, kGreen}, {331, 254, kWhite}}},
      // The image's downward axis stays downward.
      {"downward",
       kWidth,
       kHeight,
       {at2d(0, 1), at2d(0, 0)},
       {{201, 254, kGreen}, {201, 16, kWhite}}},
      {"estimated after seen",
       kWidth,
       kHeight,
       {at2d(0, 0), at2d(1, 0, false), at2d(1, 1, true)},
       {{201, 16, kGreen}, {439, 16, kWhite}, {439, 254, kOrange}}},
      // A view smaller than its margins flips the picture; positions are
      // truncated toward zero (-2.48 gives -2).
      {"tiny view",
       10,
       10,
       {at2d(0, 0), at2d(1, 1), at2d(0.84f, 0.5f)},
       {{16, 16, kGreen}, {-6, -6, kWhite}, {-2, 5, kWhite}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In the 10 x 10 view the scale is min(10 - 32, 10 - 32) = -22 and both offsets are (10 + 22)
    // / 2 = 16, so (1, 1) lands at (-6, -6) and (0.84, 0.5) at (-2.48, 5).
    const ReviewDrawing drawing = reviewDrawing2d(c.points, c.width, c.height);
    EXPECT_EQ(dotsOf(drawing), c.dots);
    EXPECT_EQ(drawing.lineColor, kReviewLine2d);
    // The line joins the points in list order, through every dot.
    ASSERT_EQ(drawing.line.size(), c.dots.size());
    // The 2D layout does not reorder, so the line's points equal the dots' positions one for one.
    for (std::size_t i = 0; i < c.dots.size(); ++i) {
      EXPECT_EQ(drawing.line[i].x, c.dots[i].x);
      EXPECT_EQ(drawing.line[i].y, c.dots[i].y);
    }
  }
  // No points: nothing to draw, so a paint shows only the background.
  const ReviewDrawing none = reviewDrawing2d({}, kWidth, kHeight);
  EXPECT_TRUE(none.dots.empty());
  EXPECT_TRUE(none.line.empty());
}

MappedPoint3D at3d(float x, float y, float z, bool interpolated = false) {
  MappedPoint3D p;
  p.x = x;
  p.y = y;
  p.z = z;
  p.interpolated = interpolated;
  return p;
}

// One point on each side of the centre along each axis; the first on the
// far side at the start, one interpolated.
std::vector<MappedPoint3D> axisCloud(float dx = 0, float dy = 0, float dz = 0) {
  // Each point is one unit from (dx, dy, dz), which is also their mean, so the radius is exactly 1
  // and a shifted cloud projects like the unshifted one.
  return {at3d(dx, dy, dz - 1),       at3d(dx + 1, dy, dz),
          at3d(dx - 1, dy, dz),       at3d(dx, dy + 1, dz),
          at3d(dx, dy - 1, dz, true), at3d(dx, dy, dz + 1)};
}

// Angles and zoom as given; the drag fields keep their defaults.
ReviewViewState turned(double yaw, double pitch, double zoom = 1.0) {
  ReviewViewState view;
  view.show3d = true;
  view.yaw = yaw;
  view.pitch = pitch;
  view.zoom = zoom;
  return view;
}

// Grey and shaded orange at shade 0.25, 0.5 and 1.
constexpr std::uint32_t kGreyFar = 0x3F3F3F;
// Shade 0.5 of 255 is 127.5, truncated to 0x7F; 0.25 gives 63.75, so 0x3F.
constexpr std::uint32_t kGreyMid = 0x7F7F7F;
constexpr std::uint32_t kGreyNear = 0xFFFFFF;
// Orange is 255, 150, 30 in red, green, blue: at 0.25 they give 63, 37 and 7, packed blue first as
// 0x07253F.
constexpr std::uint32_t kOrangeFar = 0x07253F;
constexpr std::uint32_t kOrangeMid = 0x0F4B7F;
constexpr std::uint32_t kOrangeNear = 0x1E96FF;

// Scale: radius 1 spans 270 x 0.42 = 113.4 pixels from the centre
// (320, 135).
TEST(Review3d, CloudIsDrawnFromTheFarthestToTheNearestPointShadedByDepth) {
  const double pi = std::numbers::pi;
  struct Case {
    const char* name;
    std::vector<MappedPoint3D> points;
    ReviewViewState view;
    std::vector<Dot> dots;  // in drawing order
  };
  // With no turn, depth is the z offset: the first point, at -1, comes first, the four at depth 0
  // follow in list order at shade 0.5, and the z + 1 point comes last at full shade. Offsets of ±1
  // land at 320 ± 113.4 and 135 ± 113.4, truncated.
  const std::vector<Dot> straight = {
      {320, 135, kGreen},    // first point, at the far side
      {433, 135, kGreyMid},  // x to the right
      {206, 135, kGreyMid},
      {320, 248, kGreyMid},  // y downward
      {320, 21, kOrangeMid},
      {320, 135, kGreyNear},  // z toward the viewer, drawn last
  };
  // Zoom 2 doubles the scale to 226.8, so y - 1 lands at 135 - 226.8 = -91.8, truncated toward
  // zero to -91. Yaw pi negates x and z, so depth becomes -z. Pitch pi/2 makes screen y follow -z
  // and depth follow y, so the interpolated y - 1 point is farthest. Coinciding points both get
  // depth 0 and shade 0.5 and stay in list order.
  const Case cases[] = {
      {"no turn: screen x and y are the offsets, depth the z offset",
       axisCloud(), turned(0, 0), straight},
      {"a shifted cloud is drawn about its centre", axisCloud(100, -50, 7),
       turned(0, 0), straight},
      {"zoomed twice",
       axisCloud(),
       turned(0, 0, 2.0),
       {{320, 135, kGreen},
        {546, 135, kGreyMid},
        {93, 135, kGreyMid},
        {320, 361, kGreyMid},
        {320, -91, kOrangeMid},
        {320, 135, kGreyNear}}},
      // Turned half round: the first point comes to the front and is drawn
      // last, still green; the former front point goes to the back.
      {"half a turn",
       axisCloud(),
       turned(pi, 0),
       {{320, 135, kGreyFar},
        {206, 135, kGreyMid},
        {320, 248, kGreyMid},
        {320, 21, kOrangeMid},
        {433, 135, kGreyMid},
        {320, 135, kGreen}}},
      // Tilted a quarter: y becomes the depth, z points up the screen.
      {"quarter tilt",
       axisCloud(),
       turned(0, pi / 2),
       {{320, 135, kOrangeFar},
        {320, 248, kGreen},
        {433, 135, kGreyMid},
        {206, 135, kGreyMid},
        {320, 21, kGreyMid},
        {320, 135, kGreyNear}}},
      {"all at one place",
       {at3d(5, 5, 5), at3d(5, 5, 5, true)},
       turned(0.6, 0.4),
       {{320, 135, kGreen}, {320, 135, kOrangeMid}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReviewDrawing drawing =
        reviewDrawing3d(c.points, c.view, kWidth, kHeight);
    EXPECT_EQ(drawing.lineColor, kReviewLine3d);
    ASSERT_EQ(drawing.dots.size(), c.dots.size());
    for (std::size_t i = 0; i < c.dots.size(); ++i) {
      const ReviewDot& d = drawing.dots[i];
      // Rotations by pi leave rounding dust: a point on the centre line
      // may land one pixel to either side.
      EXPECT_NEAR(d.at.x, c.dots[i].x, 1) << i;
      EXPECT_NEAR(d.at.y, c.dots[i].y, 1) << i;
      // Colours are compared exactly, since they depend only on depth and index.
      EXPECT_EQ(d.color, c.dots[i].color) << i;
    }
  }
}

TEST(Review3d, TheLineRunsInIdOrderWhateverTheDepthOrder) {
  const std::vector<MappedPoint3D> points = axisCloud();
  const ReviewViewState view = turned(0.6, 0.4);
  // Any starting value will do; projectCloud overwrites it.
  double radius = 0;
  const std::vector<ProjectedPoint> projected =
      projectCloud(points, view, kWidth, kHeight, &radius);
  // axisCloud's radius is exactly 1, whatever the turn.
  EXPECT_DOUBLE_EQ(radius, 1.0);
  const ReviewDrawing drawing = reviewDrawing3d(points, view, kWidth, kHeight);
  ASSERT_EQ(drawing.line.size(), points.size());
  ASSERT_EQ(projected.size(), points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    // projectCloud returns list order with index equal to position, and the line matches it point
    // for point.
    EXPECT_EQ(projected[i].index, i);
    EXPECT_EQ(drawing.line[i].x, projected[i].at.x);
    EXPECT_EQ(drawing.line[i].y, projected[i].at.y);
  }
  // The dots go by ascending depth.
  for (std::size_t k = 1; k < drawing.dots.size(); ++k) {
    // Finds a dot's depth by its screen position, taking the first projected point there, so it
    // assumes the six points land on distinct pixels under this turn.
    auto depthAt = [&](const ReviewDot& d) {
      for (const ProjectedPoint& p : projected)
        if (p.at.x == d.at.x && p.at.y == d.at.y) return p.depth;
      ADD_FAILURE() << "a dot at no projected point";
      return 0.0;
    };
    // Consecutive dots never go from nearer to farther.
    EXPECT_LE(depthAt(drawing.dots[k - 1]), depthAt(drawing.dots[k])) << k;
  }
}

// A wheel spun far enough puts every point off any screen, and a solve may
// hand back a point that is not a number: the drawing still has one dot per
// point at coordinates a dot's box can be built around.
TEST(Review3d, ExtremeZoomAndPointsThatAreNotNumbersStayDrawable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<MappedPoint3D> points;
    double zoom;
  };
  // Zoom 1e300 throws points far past 2^30, and 1e-300 gathers all at the centre. A NaN x makes
  // the centre NaN, so every point goes to 0.
  const Case cases[] = {
      {"zoomed beyond any screen", axisCloud(), 1e300},
      {"zoomed to nothing", axisCloud(), 1e-300},
      {"a point that is not a number",
       {at3d(0, 0, 0), at3d(nan, 1, 2), at3d(1, 1, 1), at3d(2, 0, 1)},
       1.0},
      {"an infinite point", {at3d(0, 0, 0), at3d(inf, 0, 0)}, 1.0},
  };
  // The same bound as kScreenLimit in the layout code.
  const std::int32_t limit = (1 << 30);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReviewDrawing drawing =
        reviewDrawing3d(c.points, turned(0.6, 0.4, c.zoom), kWidth, kHeight);
    ASSERT_EQ(drawing.dots.size(), c.points.size());
    for (const ReviewDot& d : drawing.dots) {
      EXPECT_LE(std::abs(d.at.x), limit);
      EXPECT_LE(std::abs(d.at.y), limit);
    }
  }
  // Unturned, the dots keep the straight order, so index 1 is the x + 1 point, pushed to +2^30,
  // and index 2 is pushed to -2^30.
  const ReviewDrawing far =
      reviewDrawing3d(axisCloud(), turned(0, 0, 1e300), kWidth, kHeight);
  EXPECT_EQ(far.dots[1].at.x, limit);  // x to the right
  EXPECT_EQ(far.dots[2].at.x, -limit);
  // Empty input yields no dots.
  EXPECT_TRUE(reviewDrawing3d({}, turned(0, 0), kWidth, kHeight).dots.empty());
}

TEST(Review3d, ShadeRunsFromAQuarterAtTheFarSideToFullAtTheNearSide) {
  struct Case {
    double depth, radius, shade;
  };
  // s = (depth / radius + 1) / 2: -0.8 of 2 gives 0.3, -1.2 gives 0.2, raised to the floor 0.25,
  // and 5 gives 1.75, cut to 1.0. NaN takes the floor.
  const Case cases[] = {
      {2.0, 2.0, 1.0},  {-2.0, 2.0, 0.25},         {0.0, 2.0, 0.5},
      {1.0, 2.0, 0.75}, {5.0, 2.0, 1.0},           {-1.2, 2.0, 0.25},
      {-0.8, 2.0, 0.3}, {std::nan(""), 1.0, 0.25},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(depthShade(c.depth, c.radius), c.shade) << c.depth;

  struct ColorCase {
    std::size_t index;
    bool interpolated;
    double shade;
    std::uint32_t color;
  };
  // Index 0 is green at any shade and flag; other points are grey or orange scaled by the shade.
  const ColorCase colors[] = {
      {0, false, 0.25, kGreen},   {0, true, 1.0, kGreen},
      {1, false, 1.0, kGreyNear}, {1, false, 0.5, kGreyMid},
      {1, false, 0.25, kGreyFar}, {7, true, 1.0, kOrangeNear},
      {7, true, 0.5, kOrangeMid}, {7, true, 0.25, kOrangeFar},
  };
  for (const ColorCase& c : colors) {
    EXPECT_EQ(cloudPointColor(c.index, c.interpolated, c.shade), c.color)
        << c.index << " " << c.shade;
  }
}

TEST(ReviewMouse, DragTurnsAndWheelZoomsOnlyTheShown3dView) {
  struct Step {
    enum Kind { kDown, kMove, kUp, kWheel } kind;
    // For kWheel, x carries the delta and y is unused.
    std::int32_t x, y;  // position, or the wheel delta in x
    bool repaintOrCapture;
  };
  struct Case {
    const char* name;
    bool show3d;
    std::vector<Step> steps;
    double yaw, pitch, zoom;
  };
  // From the default yaw 0.6 and pitch 0.4, moving 30 right, then 20 more right and 20 up, gives
  // yaw 1.1 and pitch 0.2. Moving from (0, 0) to (-100, -100) subtracts a radian from each. A move
  // after release, or with no press, changes nothing.
  const Case cases[] = {
      {"100 pixels right adds a radian of yaw",
       true,
       {{Step::kDown, 10, 10, true}, {Step::kMove, 110, 10, true}},
       1.6,
       0.4,
       1.0},
      {"upward lowers the pitch",
       true,
       {{Step::kDown, 10, 60, true}, {Step::kMove, 10, 10, true}},
       0.6,
       -0.1,
       1.0},
      {"moves add up from the last position",
       true,
       {{Step::kDown, 0, 0, true},
        {Step::kMove, 30, 0, true},
        {Step::kMove, 50, -20, true}},
       1.1,
       0.2,
       1.0},
      {"no drag after the button is up",
       true,
       {{Step::kDown, 0, 0, true},
        {Step::kUp, 0, 0, false},
        {Step::kMove, 300, 300, false}},
       0.6,
       0.4,
       1.0},
      {"moving without the button",
       true,
       {{Step::kMove, 300, 300, false}},
       0.6,
       0.4,
       1.0},
      {"negative coordinates outside the view",
       true,
       {{Step::kDown, 0, 0, true}, {Step::kMove, -100, -100, true}},
       -0.4,
       -0.6,
       1.0},
      {"wheel forward then back",
       true,
       {{Step::kWheel, 120, 0, true}, {Step::kWheel, -120, 0, true}},
       0.6,
       0.4,
       1.0},
      {"wheel forward", true, {{Step::kWheel, 120, 0, true}}, 0.6, 0.4, 1.1},
      {"a wheel delta of 0 zooms out",
       true,
       {{Step::kWheel, 0, 0, true}},
       0.6,
       0.4,
       1 / 1.1},
      {"2D view: no drag",
       false,
       {{Step::kDown, 10, 10, false}, {Step::kMove, 110, 10, false}},
       0.6,
       0.4,
       1.0},
      {"2D view: no zoom",
       false,
       {{Step::kWheel, 120, 0, false}},
       0.6,
       0.4,
       1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh default state per case, so the angles start at 0.6 and 0.4 and the zoom at 1.
    ReviewViewState view;
    view.show3d = c.show3d;
    for (const Step& s : c.steps) {
      switch (s.kind) {
        case Step::kDown:
          EXPECT_EQ(reviewButtonDown(&view, s.x, s.y), s.repaintOrCapture);
          break;
        case Step::kMove:
          EXPECT_EQ(reviewMouseMove(&view, s.x, s.y), s.repaintOrCapture);
          break;
        case Step::kUp:
          reviewButtonUp(&view);
          // Release always clears the drag.
          EXPECT_FALSE(view.dragging);
          break;
        case Step::kWheel:
          EXPECT_EQ(reviewWheel(&view, s.x), s.repaintOrCapture);
          break;
      }
    }
    // A tolerance, since 1.1 times kZoomOut and the summed radians are not exact in floating
    // point.
    EXPECT_NEAR(view.yaw, c.yaw, 1e-12);
    EXPECT_NEAR(view.pitch, c.pitch, 1e-12);
    EXPECT_NEAR(view.zoom, c.zoom, 1e-12);
  }
}

}  // namespace
}  // namespace nsc::wizard
