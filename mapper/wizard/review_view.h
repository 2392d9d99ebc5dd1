// The review view of the wizard: the 2D view (the last scan's pixel
// positions as dots joined in id order) and the 3D view (the solved point
// cloud, turned by dragging and zoomed by the wheel). This module works out
// what to draw, as screen points and colours; the Win32 shell fills the
// background, draws the line through `line` and a dot for each of `dots`
// in order, and feeds the mouse to the view state.
#ifndef NSC_WIZARD_REVIEW_VIEW_H_
#define NSC_WIZARD_REVIEW_VIEW_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/results.h"

namespace nsc::wizard {

// Colours as the system's 0x00BBGGRR values.
inline constexpr std::uint32_t kReviewBackground = 0x1A1A1A;
inline constexpr std::uint32_t kReviewLine2d = 0x5A5A5A;
inline constexpr std::uint32_t kReviewLine3d = 0x464646;
inline constexpr std::uint32_t kReviewFirstPoint = 0x28FF28;   // green
inline constexpr std::uint32_t kReviewEstimated2d = 0x1E96FF;  // orange
inline constexpr std::uint32_t kReviewSeen2d = 0xFFFFFF;       // white

// A dot covers (x - 3, y - 3) to (x + 3, y + 3).
inline constexpr std::int32_t kReviewDotRadius = 3;

// 3D view rotation per pixel dragged, and zoom per wheel notch.
inline constexpr double kDragRadiansPerPixel = 0.01;
inline constexpr double kZoomIn = 1.1;
inline constexpr double kZoomOut = 0.9090909090909091;

// The view state the wizard keeps for the life of the window; a new scan
// does not reset it.
struct ReviewViewState {
  bool show3d = false;  // the 3D cloud is shown instead of the 2D points
  double yaw = 0.6;     // radians about the vertical axis
  double pitch = 0.4;   // radians about the horizontal axis
  double zoom = 1.0;
  bool dragging = false;       // a left-button drag is in progress
  std::int32_t dragLastX = 0;  // last mouse position of the drag
  std::int32_t dragLastY = 0;
};

// Left button down at (x, y): starts a drag while the 3D view is shown.
// True when the view is to capture the mouse.
bool reviewButtonDown(ReviewViewState* view, std::int32_t x, std::int32_t y);
// Mouse at (x, y): during a drag in the 3D view, turns the view by the
// distance moved (right raises yaw, down raises pitch). True when the view
// is to be repainted.
bool reviewMouseMove(ReviewViewState* view, std::int32_t x, std::int32_t y);
// Left button up: ends a drag.
void reviewButtonUp(ReviewViewState* view);
// Wheel turned by `delta` (signed): in the 3D view, a forward turn zooms in
// by 1.1, any other by 1 / 1.1. True when the view is to be repainted.
bool reviewWheel(ReviewViewState* view, std::int32_t delta);

struct ScreenPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

struct ReviewDot {
  ScreenPoint at;
  std::uint32_t color = 0;  // 0x00BBGGRR
};

// What one paint draws over the background: a line of lineColor through
// `line` in order (nothing for fewer than 2 points), then the dots in
// order, later ones over earlier ones. Screen coordinates stay within
// ±2^30, so that a dot's box never overflows.
struct ReviewDrawing {
  std::uint32_t lineColor = 0;
  std::vector<ScreenPoint> line;
  std::vector<ReviewDot> dots;
};

// The 2D view of `points` (in id order) in a view of width x height: the
// points' bounding box scaled to fit within a 16-pixel margin, centred,
// with the image's downward axis downward.
ReviewDrawing reviewDrawing2d(const std::vector<PreviewPoint>& points,
                              std::int32_t width, std::int32_t height);

// One point of the cloud as the 3D view projects it.
struct ProjectedPoint {
  ScreenPoint at;
  double depth = 0.0;     // larger is nearer the viewer
  std::size_t index = 0;  // position in the point list
};

// The orthographic projection of `points` (sorted by id) turned by the
// view's yaw and pitch about their centre and scaled so that the cloud's
// radius spans 0.42 of the smaller view side times the zoom. In list order.
// `radius` receives the cloud's radius (at least 0.001).
std::vector<ProjectedPoint> projectCloud(
    const std::vector<MappedPoint3D>& points, const ReviewViewState& view,
    std::int32_t width, std::int32_t height, double* radius);

// The brightness of a dot at `depth` in a cloud of radius `radius`: 0.25 at
// the far side (-radius) up to 1.0 at the near side.
double depthShade(double depth, double radius);

// The colour of a cloud point of shade `shade`: green for the first point,
// shaded orange for an interpolated one, shaded grey for a solved one.
std::uint32_t cloudPointColor(std::size_t index, bool interpolated,
                              double shade);

// The 3D view of `points`: the line through them in list order, the dots
// from the farthest to the nearest.
ReviewDrawing reviewDrawing3d(const std::vector<MappedPoint3D>& points,
                              const ReviewViewState& view, std::int32_t width,
                              std::int32_t height);

}  // namespace nsc::wizard

#endif  // NSC_WIZARD_REVIEW_VIEW_H_
