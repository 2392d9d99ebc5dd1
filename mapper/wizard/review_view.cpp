/*
 * Works out, from the view state and a point list, the screen points and colours the review view
 * draws, and updates that state from the mouse. The button, move and wheel handlers change only
 * yaw, pitch, zoom and the drag fields, and report whether a capture or repaint is due.
 * reviewDrawing2d fits the 2D points' bounding box to the view. reviewDrawing3d has projectCloud
 * centre, turn and scale the cloud, then sorts the projections by depth and colours each with
 * depthShade and cloudPointColor. Every screen coordinate passes through toScreen.
 */
#include "wizard/review_view.h"

#include <algorithm>
#include <cmath>

namespace nsc::wizard {
namespace {

// 2^30 leaves room to add or subtract a dot radius without leaving the int32 range.
constexpr double kScreenLimit = 1 << 30;
constexpr double kMinRadius = 0.001;
constexpr double kMargin2d = 32.0;   // 16 pixels on each side
constexpr double kCloudSpan = 0.42;  // radius as part of the view side
// The floor of depthShade: every depth at or beyond -radius / 2 gets it, since s = (depth / radius
// + 1) / 2 falls below 0.25 there.
constexpr double kFarShade = 0.25;

// Truncation toward zero, as the drawing code takes it. A turned or zoomed
// view can put points far outside any screen (zoom has no limit) and a
// solve can hand back a point that is not finite: those land at the
// limit, or at 0, instead of converting out of range.
std::int32_t toScreen(double v) {
  // Checked first because std::clamp hands a NaN back unchanged, and casting NaN to an integer is
  // undefined; infinities clamp to ±2^30 like any large value.
  if (std::isnan(v)) return 0;
  return static_cast<std::int32_t>(std::clamp(v, -kScreenLimit, kScreenLimit));
}

// Red goes in the low byte; each channel is masked to 8 bits before it is shifted.
std::uint32_t rgb(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  return (r & 0xFF) | (g & 0xFF) << 8 | (b & 0xFF) << 16;
}

// Truncates toward zero: shade 0.5 of 255 is 127.5, giving 127 (0x7F), and 0.25 of 150 gives 37.
std::uint32_t channel(double shade, double full) {
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(shade * full));
}

}  // namespace

// Does nothing in the 2D view; the press position gives the first move a point to measure from.
bool reviewButtonDown(ReviewViewState* view, std::int32_t x, std::int32_t y) {
  if (!view->show3d) return false;
  view->dragging = true;
  view->dragLastX = x;
  view->dragLastY = y;
  return true;
}

// Turns by the distance from the last position, then stores this one, so moves add up: 30 then 20
// more pixels right add 0.5 radians of yaw. A drag still set while the 2D view is shown changes
// nothing.
bool reviewMouseMove(ReviewViewState* view, std::int32_t x, std::int32_t y) {
  if (!view->show3d || !view->dragging) return false;
  view->yaw +=
      (static_cast<double>(x) - view->dragLastX) * kDragRadiansPerPixel;
  view->pitch +=
      (static_cast<double>(y) - view->dragLastY) * kDragRadiansPerPixel;
  view->dragLastX = x;
  view->dragLastY = y;
  return true;
}

// Clears the drag in either view, so a release always ends it.
void reviewButtonUp(ReviewViewState* view) { view->dragging = false; }

// Only the sign of delta counts: 240 zooms by the same 1.1 as 120, and 0 zooms out.
bool reviewWheel(ReviewViewState* view, std::int32_t delta) {
  if (!view->show3d) return false;
  view->zoom *= delta > 0 ? kZoomIn : kZoomOut;
  return true;
}

ReviewDrawing reviewDrawing2d(const std::vector<PreviewPoint>& points,
                              std::int32_t width, std::int32_t height) {
  ReviewDrawing drawing;
  drawing.lineColor = kReviewLine2d;
  // No points: only the line colour is set, so the paint shows the bare background.
  if (points.empty()) return drawing;
  float minX = 1e9f, maxX = -1e9f, minY = 1e9f, maxY = -1e9f;
  for (const PreviewPoint& p : points) {
    minX = std::min(minX, p.normX);
    maxX = std::max(maxX, p.normX);
    minY = std::min(minY, p.normY);
    maxY = std::max(maxY, p.normY);
  }
  // A zero span (one point, or points in a row) or a NaN one falls back to 1.0, keeping the scale
  // finite.
  double spanX = double{maxX} - minX;
  double spanY = double{maxY} - minY;
  if (!(spanX > 0.0)) spanX = 1.0;
  if (!(spanY > 0.0)) spanY = 1.0;
  // One scale for both axes keeps the shape, and the axis with less room per unit sets it: for 640
  // x 270 and spans 2 and 1, min(608 / 2, 238 / 1) = 238.
  const double scale =
      std::min((width - kMargin2d) / spanX, (height - kMargin2d) / spanY);
  // Continuing, offsetX = (640 - 476) / 2 = 82 and offsetY = 16, so (2, 1) lands at (558, 254); a
  // lone point sits at the fallback box's top left, (201, 16).
  const double offsetX = (width - spanX * scale) * 0.5;
  const double offsetY = (height - spanY * scale) * 0.5;
  drawing.line.reserve(points.size());
  drawing.dots.reserve(points.size());
  // Line and dots take the points in the same order; the first point is green even when estimated.
  for (std::size_t i = 0; i < points.size(); ++i) {
    const PreviewPoint& p = points[i];
    const ScreenPoint at{toScreen((double{p.normX} - minX) * scale + offsetX),
                         toScreen((double{p.normY} - minY) * scale + offsetY)};
    drawing.line.push_back(at);
    const std::uint32_t color = i == 0        ? kReviewFirstPoint
                                : p.estimated ? kReviewEstimated2d
                                              : kReviewSeen2d;
    drawing.dots.push_back({at, color});
  }
  return drawing;
}

std::vector<ProjectedPoint> projectCloud(
    const std::vector<MappedPoint3D>& points, const ReviewViewState& view,
    std::int32_t width, std::int32_t height, double* radius) {
  // The radius is written before the empty check, so the caller always receives at least
  // kMinRadius.
  std::vector<ProjectedPoint> projected;
  *radius = kMinRadius;
  if (points.empty()) return projected;
  // The centre is the mean, summed in double; a NaN coordinate makes it NaN, so every offset and
  // screen coordinate is NaN and toScreen puts each at 0.
  double sum[3] = {0.0, 0.0, 0.0};
  for (const MappedPoint3D& p : points) {
    sum[0] += p.x;
    sum[1] += p.y;
    sum[2] += p.z;
  }
  const double n = static_cast<double>(points.size());
  const float cx = static_cast<float>(sum[0] / n);
  const float cy = static_cast<float>(sum[1] / n);
  const float cz = static_cast<float>(sum[2] / n);
  // The largest distance from the centre, never below 0.001, so the divide below is never by zero,
  // even when all points coincide.
  double r = kMinRadius;
  for (const MappedPoint3D& p : points) {
    const double dx = p.x - cx, dy = p.y - cy, dz = p.z - cz;
    const double distance = std::sqrt(dx * dx + dy * dy + dz * dz);
    if (distance > r) r = distance;  // a point that is not finite counts not
  }
  *radius = r;
  // Pixels per unit: for 640 x 270, radius 1 and zoom 1 this is 270 * 0.42 = 113.4, so a point one
  // unit right of centre lands at 433.4, truncated to 433.
  const double f = std::min(width, height) * kCloudSpan / r * view.zoom;
  const double cosYaw = std::cos(view.yaw), sinYaw = std::sin(view.yaw);
  const double cosPitch = std::cos(view.pitch), sinPitch = std::sin(view.pitch);
  projected.reserve(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const MappedPoint3D& p = points[i];
    const double dx = p.x - cx, dy = p.y - cy, dz = p.z - cz;
    // Yaw turns x and z about the vertical axis; pitch then turns y and the new z about the
    // horizontal one. Screen y follows +y downward, and with no turn a point at z + 1 has depth 1,
    // the nearest.
    const double x1 = dx * cosYaw + dz * sinYaw;
    const double z1 = dz * cosYaw - dx * sinYaw;
    ProjectedPoint out;
    out.at.x = toScreen(x1 * f + width * 0.5);
    out.at.y = toScreen((dy * cosPitch - z1 * sinPitch) * f + height * 0.5);
    out.depth = z1 * cosPitch + dy * sinPitch;
    // Lets the colour be looked up in the original list after the sort.
    out.index = i;
    projected.push_back(out);
  }
  return projected;
}

// Depth 1 of radius 2 gives 0.75; depth 5 gives 1.75, cut to 1.0.
double depthShade(double depth, double radius) {
  const double s = (depth / radius + 1.0) * 0.5;
  if (!(s >= kFarShade)) return kFarShade;  // also a depth that is not finite
  return std::min(s, 1.0);
}

std::uint32_t cloudPointColor(std::size_t index, bool interpolated,
                              double shade) {
  if (index == 0) return kReviewFirstPoint;
  // A NaN shade counts as 0; full shade gives orange 0x1E96FF, the 2D estimated colour.
  shade = std::isnan(shade) ? 0.0 : std::clamp(shade, 0.0, 1.0);
  if (interpolated)
    return rgb(channel(shade, 255), channel(shade, 150), channel(shade, 30));
  const std::uint32_t grey = channel(shade, 255);
  return rgb(grey, grey, grey);
}

ReviewDrawing reviewDrawing3d(const std::vector<MappedPoint3D>& points,
                              const ReviewViewState& view, std::int32_t width,
                              std::int32_t height) {
  ReviewDrawing drawing;
  drawing.lineColor = kReviewLine3d;
  double radius = kMinRadius;
  std::vector<ProjectedPoint> projected =
      projectCloud(points, view, width, height, &radius);
  // Taken before the sort, so the line keeps list order.
  drawing.line.reserve(projected.size());
  for (const ProjectedPoint& p : projected) drawing.line.push_back(p.at);
  // Nearer points are drawn last, over farther ones. A depth that is not a
  // number sorts first, which keeps the order a strict one.
  std::stable_sort(projected.begin(), projected.end(),
                   [](const ProjectedPoint& a, const ProjectedPoint& b) {
                     // stable_sort leaves equal depths in list order, so of two coinciding points
                     // the later is drawn over the earlier.
                     if (std::isnan(a.depth)) return !std::isnan(b.depth);
                     if (std::isnan(b.depth)) return false;
                     return a.depth < b.depth;
                   });
  drawing.dots.reserve(projected.size());
  for (const ProjectedPoint& p : projected) {
    // Shaded against the radius projectCloud measured; the interpolated flag is read from the
    // original list through index.
    const double shade = depthShade(p.depth, radius);
    drawing.dots.push_back(
        {p.at, cloudPointColor(p.index, points[p.index].interpolated, shade)});
  }
  return drawing;
}

}  // namespace nsc::wizard
