// The decoder's accuracy survey. Renders whole scans of the scenes a user
// meets (sensor noise, spot size, pixel spacing, a drifting or shaking
// camera, colour orders, cross-talk, pixel counts, frame sizes, props of
// several shapes), decodes each one as the scan run does and prints a
// markdown table with one row per scene, scored against the ground truth.
//
//   decode_accuracy [--details] [WORD...]
//
// WORDs run only the scenes whose name contains one of them ("noise",
// "spacing 3"); --details lists, after the table, the wrong and missed ids
// of every scene with their positions.
//
// Scoring (the same text is printed above the table):
//   visible  ids whose true position lies on the sensor in the baseline
//            frame;
//   correct  measured records (estimated = 0) of a visible id that lie
//            within max(2 px, 0.5 x that id's distance to its nearest other
//            visible pixel) of its truth, so that a record nearer to a
//            neighbour than to its own pixel never counts as correct;
//   wrong    measured records farther than that, or of an invisible id;
//   missed   visible ids without a measured record;
//   filled   estimated records;
//   median and p95 error: distance to the truth over the correct records
//            (nearest rank);
//   less offset: the median error once the mean offset of the correct
//            records is taken off. The records sit where the reference
//            flood saw the pixels, so a moving camera moves them all by one
//            common offset from the baseline frame's truth.
#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/accuracy_survey.h"
#include "decode/decode.h"
#include "sim/rig/led_world.h"
#include "sim/rig/scan_render.h"

namespace {

using nsc::DecodedLed;
using nsc::sim::ImagePoint;
using nsc::sim::Scenario;
using nsc::sim::ScenarioCamera;
using nsc::sim::ScenarioView;
using nsc::sim::Vec3;

// The frame every prop is placed for; the frame-size scenes then scale the
// sensor and the focal length together, so the prop keeps its place in the
// picture and its spacing grows with the width.
constexpr int kReferenceWidth = 1280;
// Share of the reference frame's width and height a fitted prop may fill.
constexpr double kFitShare = 0.85;

enum class Layout {
  kMatrix,  // matrixLayout: rows from the top left, each read left to right;
            // with `columns`, rows that wide wired back and forth
  kZigzag,  // a string laid back and forth across a board turned in depth
  kSpiral,  // a string wound outwards as a flat spiral on a shallow cone
  kTree,    // a string wound from the tip down the outline of a cone
};

struct Scene {
  const char* name = "";
  Layout layout = Layout::kZigzag;
  int pixels = 500;
  // Median distance in reference-frame pixels from each pixel to its
  // nearest neighbour; 0 fits the prop to the frame instead.
  double spacingPx = 0;
  int width = kReferenceWidth;  // 16:9 frames
  double noise = 2;
  double spotSigmaPx = 1.5;
  // The prop's physical colour order, lit under the scan's "RGB" (or, with
  // a W, "RGBW") configuration.
  const char* colourOrder = "RGB";
  // Off-diagonal cross-talk between neighbouring camera colours (half of
  // it between red and blue).
  double crosstalk = 0;
  double driftPxPerSec = 0;  // along (0.8, 0.6)
  double shakePx = 0;
  int columns = 0;         // of a matrix; 0: near-square (matrixLayout)
  std::uint64_t seed = 1;  // of the sensor noise and the shake
  double peak = 400;       // a spot's centre value at full level
  double brightnessSpread = 0;
  double spotDiscRadiusPx = 0;
  double background = 8;
  double flickerAmplitude = 0;  // at 100 Hz unless flickerHz says otherwise
  double flickerHz = 100;
  double exposureMs = 0;
  // Time between pattern frames; a flickering scene takes one that its
  // camera's frame clock gives, as 0.25 s is a whole number of periods.
  double frameSeconds = 0.25;
  // As a scan run decodes: the pictures reduced to 1024 px on the longer
  // side, and with `chroma420`, colour at half resolution as an H.264
  // camera keeps it.
  bool asScanned = false;
  bool chroma420 = false;
};

// Each scene changes the base scene in what its name says.
const Scene kScenes[] = {
    {.name = "base: zigzag, noise 2, sigma 1.5, RGB"},
    {.name = "layout matrix", .layout = Layout::kMatrix},
    {.name = "layout spiral", .layout = Layout::kSpiral},
    {.name = "layout tree", .layout = Layout::kTree},
    {.name = "noise 0", .noise = 0},
    {.name = "noise 4", .noise = 4},
    {.name = "noise 6", .noise = 6},
    {.name = "noise 8", .noise = 8},
    {.name = "sigma 0.8", .spotSigmaPx = 0.8},
    {.name = "sigma 3", .spotSigmaPx = 3},
    {.name = "spacing 40 px", .pixels = 200, .spacingPx = 40},
    {.name = "spacing 15 px", .pixels = 200, .spacingPx = 15},
    {.name = "spacing 8 px", .pixels = 200, .spacingPx = 8},
    {.name = "spacing 5 px", .pixels = 200, .spacingPx = 5},
    {.name = "spacing 3 px", .pixels = 200, .spacingPx = 3},
    {.name = "drift 2 px/s", .driftPxPerSec = 2},
    {.name = "drift 5 px/s", .driftPxPerSec = 5},
    {.name = "drift 10 px/s", .driftPxPerSec = 10},
    {.name = "shake 0.3 px", .shakePx = 0.3},
    {.name = "shake 1 px", .shakePx = 1},
    {.name = "shake 2 px", .shakePx = 2},
    {.name = "order RBG", .colourOrder = "RBG"},
    {.name = "order GRB", .colourOrder = "GRB"},
    {.name = "order GBR", .colourOrder = "GBR"},
    {.name = "order BRG", .colourOrder = "BRG"},
    {.name = "order BGR", .colourOrder = "BGR"},
    {.name = "order GRBW", .colourOrder = "GRBW"},
    {.name = "crosstalk 0.15", .crosstalk = 0.15},
    {.name = "crosstalk 0.3", .crosstalk = 0.3},
    {.name = "pixels 50", .pixels = 50},
    {.name = "pixels 200", .pixels = 200},
    {.name = "pixels 1000", .pixels = 1000},
    {.name = "pixels 2000", .pixels = 2000},
    {.name = "frame 640x360", .width = 640},
    {.name = "frame 1920x1080", .width = 1920},
    {.name = "hard: tree, 8 px, noise 6, drift 5 px/s",
     .layout = Layout::kTree,
     .spacingPx = 8,
     .noise = 6,
     .driftPxPerSec = 5},
    {.name = "hard: zigzag, 5 px, noise 6, drift 5 px/s, shake 1 px, "
             "crosstalk 0.15",
     .pixels = 1000,
     .spacingPx = 5,
     .noise = 6,
     .crosstalk = 0.15,
     .driftPxPerSec = 5,
     .shakePx = 1},
    // Small matrices and sparse props, which leave much of the picture
    // dark: the camera stands still, drifts or shakes.
    {.name = "still: matrix 16x12, GRB, noise 3, seed 7",
     .layout = Layout::kMatrix,
     .pixels = 192,
     .noise = 3,
     .colourOrder = "GRB",
     .columns = 16,
     .seed = 7},
    {.name = "still: matrix 16x12, 24 px, noise 2, seed 11",
     .layout = Layout::kMatrix,
     .pixels = 192,
     .spacingPx = 24,
     .columns = 16,
     .seed = 11},
    {.name = "still: matrix 12x10, 30 px, 640x360, noise 4, seed 5",
     .layout = Layout::kMatrix,
     .pixels = 120,
     .spacingPx = 30,
     .width = 640,
     .noise = 4,
     .columns = 12,
     .seed = 5},
    {.name = "still: sparse zigzag 60, 40 px, noise 3, seed 9",
     .pixels = 60,
     .spacingPx = 40,
     .noise = 3,
     .seed = 9},
    {.name = "drift 1.5 px/s: matrix 16x12, noise 3, seed 3",
     .layout = Layout::kMatrix,
     .pixels = 192,
     .noise = 3,
     .driftPxPerSec = 1.5,
     .columns = 16,
     .seed = 3},
    {.name = "drift 1.5 px/s: matrix 16x12, 24 px, noise 3, seed 37",
     .layout = Layout::kMatrix,
     .pixels = 192,
     .spacingPx = 24,
     .noise = 3,
     .driftPxPerSec = 1.5,
     .columns = 16,
     .seed = 37},
    {.name = "drift 4 px/s: matrix 12x9, 28 px, noise 2, seed 13",
     .layout = Layout::kMatrix,
     .pixels = 108,
     .spacingPx = 28,
     .driftPxPerSec = 4,
     .columns = 12,
     .seed = 13},
    {.name = "drift 8 px/s: matrix 16x12, 20 px, noise 4, seed 17",
     .layout = Layout::kMatrix,
     .pixels = 192,
     .spacingPx = 20,
     .noise = 4,
     .driftPxPerSec = 8,
     .columns = 16,
     .seed = 17},
    {.name = "drift 3 px/s: sparse zigzag 60, 40 px, noise 3, seed 19",
     .pixels = 60,
     .spacingPx = 40,
     .noise = 3,
     .driftPxPerSec = 3,
     .seed = 19},
    {.name = "shake 0.5 px: matrix 16x12, GRB, noise 3, seed 23",
     .layout = Layout::kMatrix,
     .pixels = 192,
     .noise = 3,
     .colourOrder = "GRB",
     .shakePx = 0.5,
     .columns = 16,
     .seed = 23},
    {.name = "shake 1 px: matrix 16x12, 30 px, noise 2, seed 41",
     .layout = Layout::kMatrix,
     .pixels = 192,
     .spacingPx = 30,
     .shakePx = 1,
     .columns = 16,
     .seed = 41},
    {.name = "shake 1.5 px: matrix 12x10, 30 px, 640x360, noise 2, seed 29",
     .layout = Layout::kMatrix,
     .pixels = 120,
     .spacingPx = 30,
     .width = 640,
     .shakePx = 1.5,
     .columns = 12,
     .seed = 29},
    {.name = "shake 2 px, drift 1 px/s: matrix 16x12, 24 px, noise 4, seed 31",
     .layout = Layout::kMatrix,
     .pixels = 192,
     .spacingPx = 24,
     .noise = 4,
     .driftPxPerSec = 1,
     .shakePx = 2,
     .columns = 16,
     .seed = 31},
    // Behaviours of real props and cameras, decoded as a scan run decodes:
    // pixels that differ in brightness, small spots through 4:2:0 colour,
    // diffused discs that nearly touch, mains flicker, a dense tree.
    {.name = "as scanned: spread 0.4, zigzag 167, sigma 2, noise 2, seed 71",
     .pixels = 167,
     .spotSigmaPx = 2,
     .seed = 71,
     .brightnessSpread = 0.4,
     .asScanned = true},
    {.name = "as scanned: spread 0.25, zigzag 167, sigma 2, noise 2, seed 72",
     .pixels = 167,
     .spotSigmaPx = 2,
     .seed = 72,
     .brightnessSpread = 0.25,
     .asScanned = true},
    {.name = "as scanned: sigma 1, 4:2:0, 1920x1080, zigzag 150, peak 300, "
             "seed 73",
     .pixels = 150,
     .spacingPx = 30,
     .width = 1920,
     .spotSigmaPx = 1,
     .seed = 73,
     .peak = 300,
     .asScanned = true,
     .chroma420 = true},
    {.name = "as scanned: discs r3.5, tree 400, 1920x1080, 8.4 px, seed 75",
     .layout = Layout::kTree,
     .pixels = 400,
     .spacingPx = 5.6,
     .width = 1920,
     .spotSigmaPx = 1.2,
     .seed = 75,
     .spotDiscRadiusPx = 3.5,
     .asScanned = true},
    {.name = "as scanned: flicker 25 at 100 Hz, 4 ms, background 60, 30 fps, "
             "seed 76",
     .seed = 76,
     .background = 60,
     .flickerAmplitude = 25,
     .exposureMs = 4,
     .frameSeconds = 7 / 30.0,
     .asScanned = true},
    {.name = "as scanned: flicker 25 at 120 Hz, 4 ms, background 60, 25 fps, "
             "seed 77",
     .seed = 77,
     .background = 60,
     .flickerAmplitude = 25,
     .flickerHz = 120,
     .exposureMs = 4,
     .frameSeconds = 6 / 25.0,
     .asScanned = true},
    {.name = "as scanned: dense tree 3000, 1920x1080, seed 79",
     .layout = Layout::kTree,
     .pixels = 3000,
     .width = 1920,
     .seed = 79,
     .asScanned = true},
};

// ---------------------------------------------------------------------------
// Props. Each shape is in arbitrary units, ordered along the string, and is
// later scaled and centred by placeProp.

std::vector<Vec3> zigzagShape(int count) {
  // Landscape rows, one unit apart, on a board turned 35 degrees about the
  // vertical so that the spacing shrinks with depth across the picture.
  const int columns = static_cast<int>(std::ceil(std::sqrt(count * 16.0 / 9)));
  const double turn = 35 * std::acos(-1.0) / 180;
  std::vector<Vec3> shape;
  for (int k = 0; k < count; ++k) {
    const int row = k / columns;
    const int step = k % columns;
    const int column = row % 2 == 0 ? step : columns - 1 - step;
    shape.push_back({column * std::cos(turn), static_cast<double>(row),
                     column * std::sin(turn)});
  }
  return shape;
}

std::vector<Vec3> spiralShape(int count) {
  // One unit along the string, 1.5 units between turns, starting a little
  // off the centre as a string wound on a reel would.
  constexpr double kGap = 1.5;
  const double twoPi = 2 * std::acos(-1.0);
  std::vector<Vec3> shape;
  double angle = 0;
  for (int k = 0; k < count; ++k) {
    const double radius = 2 + kGap * angle / twoPi;
    shape.push_back(
        {radius * std::cos(angle), radius * std::sin(angle), 0.3 * radius});
    angle += 1 / radius;
  }
  return shape;
}

std::vector<Vec3> treeShape(int count) {
  // A helix from the tip down a cone whose base radius is 0.4 x its height,
  // 3 units between turns and one unit along the string; the height is the
  // one whose helix is `count` units long. The back half shows through the
  // front, as the pixels on a real tree do.
  constexpr double kPitch = 3;
  constexpr double kSlope = 0.4;
  const double pi = std::acos(-1.0);
  const double height = std::sqrt(count * kPitch / (kSlope * pi));
  std::vector<Vec3> shape;
  double angle = 0;
  for (int k = 0; k < count; ++k) {
    const double fromTip = kPitch / 2 + kPitch * angle / (2 * pi);
    const double radius = kSlope * fromTip;
    shape.push_back({radius * std::sin(angle), fromTip - height / 2,
                     radius * std::cos(angle)});
    angle += 1 / std::max(radius, 0.5);
  }
  return shape;
}

// `count` positions one unit apart, `columns` to a row, rows from the top
// wired back and forth, the way strings are hung on a matrix.
std::vector<Vec3> matrixShape(int count, int columns) {
  std::vector<Vec3> shape;
  for (int k = 0; k < count; ++k) {
    const int row = k / columns;
    const int step = k % columns;
    const int column = row % 2 == 0 ? step : columns - 1 - step;
    shape.push_back({static_cast<double>(column), static_cast<double>(row), 0});
  }
  return shape;
}

std::vector<Vec3> layoutShape(Layout layout, int count, int columns) {
  switch (layout) {
    case Layout::kMatrix:
      return columns > 0 ? matrixShape(count, columns)
                         : nsc::sim::matrixLayout(count);
    case Layout::kZigzag:
      return zigzagShape(count);
    case Layout::kSpiral:
      return spiralShape(count);
    case Layout::kTree:
      return treeShape(count);
  }
  return {};
}

// Distance from each point to its nearest other point among those with
// `use` set (infinity for a point alone); points without `use` get
// infinity too.
std::vector<double> nearestDistances(const std::vector<ImagePoint>& points,
                                     const std::vector<bool>& use) {
  std::vector<double> nearest(points.size(),
                              std::numeric_limits<double>::infinity());
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (!use[i]) continue;
    for (std::size_t j = i + 1; j < points.size(); ++j) {
      if (!use[j]) continue;
      const double d =
          std::hypot(points[i].u - points[j].u, points[i].v - points[j].v);
      nearest[i] = std::min(nearest[i], d);
      nearest[j] = std::min(nearest[j], d);
    }
  }
  return nearest;
}

// Nearest rank percentile (0 to 1) of values, which it sorts; needs values.
double percentile(std::vector<double>* values, double share) {
  std::sort(values->begin(), values->end());
  const auto rank = static_cast<std::size_t>(
      std::ceil(share * static_cast<double>(values->size())));
  return (*values)[std::clamp<std::size_t>(rank, 1, values->size()) - 1];
}

// The shape scaled and centred in front of the default view so that the
// reference camera sees its pixels `spacingPx` apart (median nearest
// neighbour) or, for 0, so that it fills kFitShare of the frame. Perspective
// makes the picture's size depend on the scale not quite linearly, hence a
// few rounds.
std::vector<Vec3> placeProp(const std::vector<Vec3>& shape, double spacingPx) {
  Vec3 low = shape.front();
  Vec3 high = shape.front();
  for (const Vec3& p : shape) {
    low = {std::min(low.x, p.x), std::min(low.y, p.y), std::min(low.z, p.z)};
    high = {std::max(high.x, p.x), std::max(high.y, p.y),
            std::max(high.z, p.z)};
  }
  const Vec3 centre = {(low.x + high.x) / 2, (low.y + high.y) / 2,
                       (low.z + high.z) / 2};
  const double extent =
      std::max({high.x - low.x, high.y - low.y, high.z - low.z, 1e-9});
  const ScenarioCamera camera;  // the reference frame
  const ScenarioView view;
  double metres = 1 / extent;  // per shape unit
  double offsetX = 0;          // metres, moving the picture to the centre
  double offsetY = 0;
  std::vector<Vec3> placed(shape.size());
  for (int round = 0; round < 6; ++round) {
    std::vector<ImagePoint> seen;
    for (std::size_t i = 0; i < shape.size(); ++i) {
      placed[i] = {(shape[i].x - centre.x) * metres + offsetX,
                   (shape[i].y - centre.y) * metres + offsetY,
                   (shape[i].z - centre.z) * metres};
      seen.push_back(nsc::sim::projectPoint(camera, view, placed[i]));
    }
    const auto [left, right] = std::minmax_element(
        seen.begin(), seen.end(),
        [](const ImagePoint& a, const ImagePoint& b) { return a.u < b.u; });
    const auto [top, bottom] = std::minmax_element(
        seen.begin(), seen.end(),
        [](const ImagePoint& a, const ImagePoint& b) { return a.v < b.v; });
    double ratio = 1;
    if (spacingPx > 0) {
      std::vector<double> nearest =
          nearestDistances(seen, std::vector<bool>(seen.size(), true));
      ratio = percentile(&nearest, 0.5) / spacingPx;
    } else {
      ratio = std::max((right->u - left->u) / (kFitShare * camera.width),
                       (bottom->v - top->v) / (kFitShare * camera.height));
    }
    if (!(ratio > 0)) break;
    // A turned prop's near side looks larger; centre its picture, not its
    // middle. The shift is taken at the distance of the origin.
    const double distance = view.t[2];
    offsetX -= ((left->u + right->u) / 2 - camera.cx) * distance / camera.fx;
    offsetY -= ((top->v + bottom->v) / 2 - camera.cy) * distance / camera.fy;
    metres /= ratio;
    offsetX /= ratio;
    offsetY /= ratio;
  }
  return placed;
}

// ---------------------------------------------------------------------------
// Scenarios.

int colourIndex(char letter) {
  return letter == 'R' ? 0 : letter == 'G' ? 1 : 2;
}

Scenario buildScenario(const Scene& scene) {
  Scenario scenario;
  scenario.name = scene.name;
  scenario.seed = scene.seed;
  const std::string order = scene.colourOrder;
  const bool white = order.find('W') != std::string::npos;

  nsc::sim::LedPort port;
  port.pixelCount = scene.pixels;
  port.startChannel = 0;
  // The scan configures every port as "RGB" or "RGBW", so channel k of a
  // pixel lights its physical emitter order[k]. The rendered scan keeps the
  // prop's own order as the configuration, which would show true colours;
  // the survey renders an RGB(W) prop instead and moves the colours in the
  // camera: cross-talk x the permutation from channel k to colour order[k]
  // gives the very picture of the physical order.
  port.colorOrder = white ? "RGBW" : "RGB";
  scenario.controller.ports = {port};
  scenario.select = {port.portNumber};
  scenario.pixels = placeProp(
      layoutShape(scene.layout, scene.pixels, scene.columns), scene.spacingPx);

  ScenarioCamera& camera = scenario.camera;
  const double zoom = static_cast<double>(scene.width) / kReferenceWidth;
  camera.width = scene.width;
  camera.height = scene.width * 9 / 16;
  camera.fx *= zoom;
  camera.fy *= zoom;
  camera.cx = camera.width / 2.0;
  camera.cy = camera.height / 2.0;
  camera.noise = scene.noise;
  camera.spotSigmaPx = scene.spotSigmaPx;
  camera.peak = scene.peak;
  camera.brightnessSpread = scene.brightnessSpread;
  camera.spotDiscRadiusPx = scene.spotDiscRadiusPx;
  camera.background = scene.background;
  camera.flickerAmplitude = scene.flickerAmplitude;
  camera.flickerHz = scene.flickerHz;
  camera.exposureMs = scene.exposureMs;
  const double x = scene.crosstalk;
  const std::array<std::array<double, 3>, 3> leak = {
      {{1, x, x / 2}, {x, 1, x}, {x / 2, x, 1}}};
  for (int c = 0; c < 3; ++c) {
    for (int k = 0; k < 3; ++k) {
      camera.crosstalk[c][k] = leak[c][colourIndex(order[k])];
    }
  }

  ScenarioView& view = scenario.views.front();
  view.driftPxPerSec = {0.8 * scene.driftPxPerSec, 0.6 * scene.driftPxPerSec};
  view.shakePx = scene.shakePx;
  return scenario;
}

// ---------------------------------------------------------------------------
// Scoring.

struct Listed {
  std::int32_t id = 0;
  double x = 0;  // the record's position; for a missed id, none
  double y = 0;
  ImagePoint truth;
  double nearest = 0;  // to the nearest other visible pixel
};

struct Score {
  int visible = 0;
  int correct = 0;
  int wrong = 0;
  int missed = 0;
  int filled = 0;
  std::vector<double> errors;  // of the correct records
  // record - truth of the correct records, x then y
  std::vector<std::array<double, 2>> deltas;
  double offsetX = 0;  // mean record - truth of the correct records
  double offsetY = 0;
  std::vector<Listed> wrongIds;
  std::vector<Listed> missedIds;
};

Score scoreDecode(const std::vector<ImagePoint>& truth,
                  const std::vector<DecodedLed>& records) {
  Score score;
  std::vector<bool> visible(truth.size());
  for (std::size_t i = 0; i < truth.size(); ++i) {
    visible[i] = truth[i].visible;
    score.visible += visible[i] ? 1 : 0;
  }
  const std::vector<double> nearest = nearestDistances(truth, visible);
  std::vector<bool> measured(truth.size());
  for (const DecodedLed& record : records) {
    if (record.estimated != 0) {
      ++score.filled;
      continue;
    }
    const auto index = static_cast<std::size_t>(record.id - 1);
    if (record.id < 1 || index >= truth.size()) {
      ++score.wrong;
      score.wrongIds.push_back({record.id, record.x, record.y, {}, 0});
      continue;
    }
    measured[index] = true;
    const ImagePoint& at = truth[index];
    const double error = std::hypot(record.x - at.u, record.y - at.v);
    if (at.visible && error <= std::max(2.0, 0.5 * nearest[index])) {
      ++score.correct;
      score.errors.push_back(error);
      score.deltas.push_back({record.x - at.u, record.y - at.v});
      score.offsetX += record.x - at.u;
      score.offsetY += record.y - at.v;
    } else {
      ++score.wrong;
      score.wrongIds.push_back(
          {record.id, record.x, record.y, at, nearest[index]});
    }
  }
  if (score.correct > 0) {
    score.offsetX /= score.correct;
    score.offsetY /= score.correct;
  }
  for (std::size_t i = 0; i < truth.size(); ++i) {
    if (visible[i] && !measured[i]) {
      ++score.missed;
      score.missedIds.push_back(
          {static_cast<std::int32_t>(i + 1), 0, 0, truth[i], nearest[i]});
    }
  }
  return score;
}

// ---------------------------------------------------------------------------
// Output. Numbers go through to_chars so that they read the same in any
// locale.

using nsc::bench::number;

struct Row {
  std::string scene;
  int pixels = 0;
  int width = 0;
  int height = 0;
  Score score;
  double decodeMs = 0;
  std::int32_t peaks = 0;
  // The decoder's mean motion of each frame against the true picture shift,
  // both relative to the baseline frame.
  double motionErrorMean = 0;
  double motionErrorMax = 0;
};

// How far the decoder's per-frame mean motion (2 doubles per frame) lies
// from the true shift of the picture, relative to the baseline frame.
void scoreMotion(const Scenario& scenario, const std::vector<double>& times,
                 const std::vector<double>& translations, Row* row) {
  const auto base = nsc::sim::pictureShift(scenario, 0, 0, times.front());
  double sum = 0;
  for (std::size_t f = 0; f < times.size(); ++f) {
    const auto shift = nsc::sim::pictureShift(
        scenario, 0, static_cast<std::int64_t>(f), times[f]);
    const double error =
        std::hypot(translations[2 * f] - (shift[0] - base[0]),
                   translations[2 * f + 1] - (shift[1] - base[1]));
    sum += error;
    row->motionErrorMax = std::max(row->motionErrorMax, error);
  }
  row->motionErrorMean = sum / static_cast<double>(times.size());
}

std::string tableRow(const Row& row) {
  const Score& s = row.score;
  std::vector<double> errors = s.errors;
  const bool any = !errors.empty();
  const std::string median = any ? number(percentile(&errors, 0.5), 2) : "-";
  const std::string p95 = any ? number(percentile(&errors, 0.95), 2) : "-";
  std::vector<double> less;
  for (const auto& d : s.deltas) {
    less.push_back(std::hypot(d[0] - s.offsetX, d[1] - s.offsetY));
  }
  const std::string lessOffset = any ? number(percentile(&less, 0.5), 2) : "-";
  return "| " + row.scene + " | " + number(row.pixels) + " | " +
         number(row.width) + "x" + number(row.height) + " | " +
         number(s.visible) + " | " + number(s.correct) + " | " +
         number(s.wrong) + " | " + number(s.missed) + " | " + number(s.filled) +
         " | " + median + " | " + lessOffset + " | " + p95 + " | " +
         number(row.decodeMs, 0) + " |";
}

std::string describe(const Listed& item, bool withRecord) {
  std::string text = "  id " + number(item.id);
  if (withRecord) {
    text += " at (" + number(item.x, 1) + ", " + number(item.y, 1) + ")";
  }
  if (item.truth.visible) {
    text += " truth (" + number(item.truth.u, 1) + ", " +
            number(item.truth.v, 1) + ")";
    if (withRecord) {
      text +=
          " error " +
          number(std::hypot(item.x - item.truth.u, item.y - item.truth.v), 1);
    }
    text += " nearest " + number(item.nearest, 1);
  } else {
    text += " truth invisible";
  }
  return text;
}

void printDetails(const Row& row) {
  // Enough to see a pattern without drowning the table.
  constexpr std::size_t kMaxListed = 40;
  std::printf(
      "\n### %s\nsignal peaks %d; mean offset of the correct records (%s, "
      "%s) px; the decoder's motion (mean over its cells) against the true "
      "picture shift: error mean %s px, largest %s px\n",
      row.scene.c_str(), static_cast<int>(row.peaks),
      number(row.score.offsetX, 2).c_str(),
      number(row.score.offsetY, 2).c_str(),
      number(row.motionErrorMean, 2).c_str(),
      number(row.motionErrorMax, 2).c_str());
  auto list = [&](const char* what, const std::vector<Listed>& items,
                  bool withRecord) {
    if (items.empty()) return;
    std::printf("%s:\n", what);
    for (std::size_t i = 0; i < items.size() && i < kMaxListed; ++i) {
      std::printf("%s\n", describe(items[i], withRecord).c_str());
    }
    if (items.size() > kMaxListed) {
      std::printf(
          "  ... %s more\n",
          number(static_cast<long long>(items.size() - kMaxListed)).c_str());
    }
  };
  list("wrong", row.score.wrongIds, true);
  list("missed", row.score.missedIds, false);
}

bool selected(std::string_view name, const std::vector<std::string>& words) {
  if (words.empty()) return true;
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) {
    return name.find(w) != std::string_view::npos;
  });
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

// Renders and decodes one scene into `row`; false with `error` set when the
// scene cannot be rendered or the decoder refuses its input. Adds the time
// spent rendering to *renderSeconds.
bool runScene(const Scene& scene, Row* row, double* renderSeconds,
              std::string* error) {
  const Scenario scenario = buildScenario(scene);
  const auto renderStart = std::chrono::steady_clock::now();
  nsc::sim::ScanRenderOptions render;
  render.frameSeconds = scene.frameSeconds;
  render.chroma420 = scene.chroma420;
  if (scene.asScanned) render.maxDimension = nsc::sim::kScanExtractMaxDimension;
  nsc::sim::RenderedScan scan;
  if (!nsc::sim::renderScan(scenario, render, &scan, error)) return false;
  *renderSeconds += secondsSince(renderStart);

  const nsc::DecodeOptions options = scan.decodeOptions();
  std::vector<DecodedLed> records(static_cast<std::size_t>(scan.pixelCount));
  std::vector<double> translations(2 * scan.frames.size());
  nsc::DecodeStats stats{};
  stats.frameTranslations = translations.data();
  const auto decodeStart = std::chrono::steady_clock::now();
  const std::int32_t count = nsc::decode_scan_frames(
      scan.frames.data(), scan.frameCount(), scan.times.data(), scan.schedule,
      options, records.data(), scan.pixelCount, &stats);
  row->decodeMs = secondsSince(decodeStart) * 1000;
  if (count < 0) {
    *error = "the decoder refused its input";
    return false;
  }
  records.resize(static_cast<std::size_t>(count));

  row->scene = scene.name;
  row->pixels = scan.pixelCount;
  row->width = scan.width;
  row->height = scan.height;
  row->score = scoreDecode(scan.truth, records);
  row->peaks = stats.signalPeakCount;
  scoreMotion(scenario, scan.times, translations, row);
  return true;
}

int survey(const std::vector<std::string>& words, bool details) {
  std::vector<const Scene*> scenes;
  for (const Scene& scene : kScenes) {
    if (selected(scene.name, words)) scenes.push_back(&scene);
  }
  if (scenes.empty()) {
    std::fprintf(stderr, "decode_accuracy: no scene matches; scenes are:\n");
    for (const Scene& scene : kScenes) {
      std::fprintf(stderr, "  %s\n", scene.name);
    }
    return 2;
  }

  std::printf(
      "Layout zigzag and 500 pixels fitted to the frame unless the scene "
      "says otherwise; spacing scenes hold 200 pixels. Pattern frames 0.25 s "
      "apart (flicker scenes: 7 frames of a 30 fps camera or 6 of a 25 fps "
      "one); drift runs along (0.8, 0.6). Scenes \"as scanned\" are "
      "reduced to 1024 px on the longer side as the scan run extracts them "
      "(errors in those frames' pixels); 4:2:0 keeps colour at half "
      "resolution as an H.264 camera does.\n"
      "visible: ids whose truth lies on the sensor in the baseline frame. "
      "correct: measured records (estimated = 0) of a visible id within "
      "max(2 px, 0.5 x its distance to the nearest other visible pixel) of "
      "the truth. wrong: measured records farther than that, or of an "
      "invisible id. missed: visible ids without a measured record. filled: "
      "estimated records. Errors over the correct records; less offset: "
      "their median once their mean offset is taken off (a moving camera "
      "moves all records by one offset from the baseline frame's truth).\n\n"
      "| scene | pixels | frame size | visible | ids correct | wrong | "
      "missed | filled | median error px | less offset px | p95 error px | "
      "decode ms |\n"
      "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  std::fflush(stdout);

  const auto start = std::chrono::steady_clock::now();
  double renderSeconds = 0;
  double decodeSeconds = 0;
  bool failed = false;
  std::vector<Row> rows;
  for (const Scene* scene : scenes) {
    Row row;
    std::string error;
    if (!runScene(*scene, &row, &renderSeconds, &error)) {
      std::fprintf(stderr, "decode_accuracy: %s: %s\n", scene->name,
                   error.c_str());
      failed = true;
      continue;
    }
    decodeSeconds += row.decodeMs / 1000;
    std::printf("%s\n", tableRow(row).c_str());
    std::fflush(stdout);
    if (details) rows.push_back(std::move(row));
  }
  std::printf("\nTotal %s s for %s scenes (rendering %s s, decoding %s s).\n",
              number(secondsSince(start), 1).c_str(),
              number(static_cast<long long>(scenes.size())).c_str(),
              number(renderSeconds, 1).c_str(),
              number(decodeSeconds, 1).c_str());
  for (const Row& row : rows) printDetails(row);
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  return nsc::bench::accuracyMain("decode_accuracy", survey, argc, argv);
}
