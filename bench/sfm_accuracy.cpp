// The 3D solve's accuracy survey. Props of 500 pixels (a string wound down
// a cone, a helix on a cylinder, a shallow bowl facing the camera, a flat
// board) are seen by two or three cameras of the rig's default kind, turned
// about the vertical axis through the prop: views at 0 and +a degrees, and
// with three views a third at -a. Each view sees the exact projections
// with 0.3 px of Gaussian noise and misses 3 % of its pixels. The views go
// into a scan session, which solves them as Show 3D does, once with the
// camera's true field of view and once with the search; the solved points
// are scored against the truth after the best similarity alignment. The
// "true fov" cases (a tree of strands, the cone, the bowl; three views 20
// degrees apart) take the camera's lens from 50 to 80 degrees, so that the
// search's chosen field of view can be read next to the true one.
//
//   sfm_accuracy [--details] [WORD...]
//
// WORDs run only the cases whose name contains one of them ("cone",
// "3 views", "rendered", "true fov"); --details lists, after each case,
// what every field of view of the search gives (triangulated pixels, the
// reprojection error in pixels over the pixels seen by three or more views,
// which is what the search chooses by, rmsOffPlane, the error).
//
// The "rendered" cases go through the whole image path instead: every view
// is rendered as the camera sees the scan's pattern frames and decoded by
// the scan decoder; their observations carry the decoder's errors and its
// filled-in (estimated) records, which the solve leaves out.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench/accuracy_survey.h"
#include "decode/decode.h"
#include "reconstruct/sfm.h"
#include "session/session.h"
#include "session/session_impl.h"
#include "sim/rig/align.h"
#include "sim/rig/led_world.h"
#include "sim/rig/scan_render.h"
#include "sim/rig/virtual_camera.h"

namespace {

using nsc::CapturedView;
using nsc::MappedPoint3D;
using nsc::ScanSession;
using nsc::sim::AlignmentError;
using nsc::sim::Scenario;
using nsc::sim::ScenarioCamera;
using nsc::sim::ScenarioView;
using nsc::sim::Vec3;

constexpr int kPixels = 500;
constexpr double kNoisePx = 0.3;
constexpr double kMissedShare = 0.03;
// Metres from every camera to the vertical axis through the prop.
constexpr double kDistance = 3;
const double kPi = std::acos(-1.0);

enum class Prop { kCone, kHelix, kBowl, kFlat, kTree };

struct PropKind {
  Prop prop;
  const char* name;
};

const PropKind kProps[] = {{Prop::kCone, "cone"},
                           {Prop::kHelix, "helix"},
                           {Prop::kBowl, "bowl"},
                           {Prop::kFlat, "flat"}};
const int kViewCounts[] = {2, 3};
const double kAngles[] = {5, 10, 20, 40, 60};

// Three views 20 degrees apart taken with lenses of these fields of view,
// in degrees: the search has to find the lens, not only the shape.
const PropKind kLensProps[] = {
    {Prop::kTree, "tree"}, {Prop::kCone, "cone"}, {Prop::kBowl, "bowl"}};
const double kLensFovs[] = {50, 55, 60, 65, 70, 75, 80};
constexpr double kLensAngle = 20;

// The cases that run through the renderer and the decoder: slow, so few.
struct RenderedCase {
  Prop prop;
  const char* name;
  int views;
  double angle;
};
const RenderedCase kRenderedCases[] = {
    {Prop::kCone, "cone", 2, 20},
    {Prop::kCone, "cone", 3, 20},
    {Prop::kFlat, "flat", 3, 20},
};

// ---------------------------------------------------------------------------
// Props, in metres, in string order, centred on the origin. World y points
// down in the picture; the cameras look along +z.

std::vector<Vec3> centred(std::vector<Vec3> points) {
  Vec3 low = points.front();
  Vec3 high = points.front();
  for (const Vec3& p : points) {
    low = {std::min(low.x, p.x), std::min(low.y, p.y), std::min(low.z, p.z)};
    high = {std::max(high.x, p.x), std::max(high.y, p.y),
            std::max(high.z, p.z)};
  }
  for (Vec3& p : points) {
    p = {p.x - (low.x + high.x) / 2, p.y - (low.y + high.y) / 2,
         p.z - (low.z + high.z) / 2};
  }
  return points;
}

std::vector<Vec3> propPoints(Prop prop, int count) {
  std::vector<Vec3> points;
  for (int k = 0; k < count; ++k) {
    // Along a spiral whose radius grows with the angle, equal steps of
    // string need an angle growing with the square root of the index.
    const double grow = std::sqrt((k + 1.0) / count);
    const double along = static_cast<double>(k) / (count - 1);
    switch (prop) {
      case Prop::kCone: {  // 1.5 m tall, 0.6 m base radius, 8 turns
        const double angle = 2 * kPi * 8 * grow;
        points.push_back({0.6 * grow * std::sin(angle), 1.5 * grow,
                          0.6 * grow * std::cos(angle)});
        break;
      }
      case Prop::kHelix: {  // 1.4 m tall, 0.4 m radius, 7 turns
        const double angle = 2 * kPi * 7 * along;
        points.push_back(
            {0.4 * std::sin(angle), 1.4 * along, 0.4 * std::cos(angle)});
        break;
      }
      case Prop::kBowl: {  // 1.2 m across, 0.15 m deep, open to the camera
        const double angle = 2 * kPi * 8 * grow;
        points.push_back({0.6 * grow * std::cos(angle),
                          0.6 * grow * std::sin(angle), 0.15 * grow * grow});
        break;
      }
      case Prop::kTree: {  // 20 strands from a 1.6 m apex to a 0.6 m circle
        constexpr int kStrands = 20;
        const int perStrand = count / kStrands;
        const int strand = std::min(k / perStrand, kStrands - 1);
        const int step = k - strand * perStrand;
        // Down one strand and up the next, as the string is laid.
        const double down =
            (strand % 2 == 0 ? step + 1.0 : perStrand - step) / perStrand;
        const double angle = 2 * kPi * strand / kStrands;
        points.push_back({0.6 * down * std::sin(angle), 1.6 * down,
                          0.6 * down * std::cos(angle)});
        break;
      }
      case Prop::kFlat: {  // 25 x 20 pixels 5 cm apart, a zig-zag string
        constexpr int kColumns = 25;
        const int row = k / kColumns;
        const int step = k % kColumns;
        const int column = row % 2 == 0 ? step : kColumns - 1 - step;
        points.push_back({0.05 * column, 0.05 * row, 0.0});
        break;
      }
    }
  }
  return centred(std::move(points));
}

// A camera kDistance from the vertical axis through the origin, looking at
// it, turned about that axis by `degrees` (world to camera: R = Ry, t on
// the optical axis).
ScenarioView turnedView(double degrees) {
  const double a = degrees * kPi / 180;
  ScenarioView view;
  view.R = {std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a)};
  view.t = {0, 0, kDistance};
  return view;
}

std::vector<ScenarioView> caseViews(int count, double angle) {
  std::vector<ScenarioView> views = {turnedView(0), turnedView(angle)};
  if (count > 2) views.push_back(turnedView(-angle));
  return views;
}

double trueFov(const ScenarioCamera& camera) {
  return 2 * std::atan(camera.width / 2.0 / camera.fx) * 180 / kPi;
}

// The rig's default camera with a lens of horizontal field of view `fov`.
ScenarioCamera cameraWithFov(double fov) {
  ScenarioCamera camera;
  camera.fx = camera.fy = camera.width / 2.0 / std::tan(fov * kPi / 360);
  return camera;
}

// ---------------------------------------------------------------------------
// Views.

// Gaussian draws by Box-Muller on the raw engine, so that every build
// draws the same numbers.
class Noise {
 public:
  explicit Noise(std::uint32_t seed) : engine_(seed) {}
  double uniform() {  // in (0, 1)
    return (static_cast<double>(engine_()) + 0.5) / 4294967296.0;
  }
  double gaussian(double sigma) {
    return sigma * std::sqrt(-2 * std::log(uniform())) *
           std::cos(2 * kPi * uniform());
  }

 private:
  std::mt19937 engine_;
};

// Exact projections with noise; a missed pixel has no observation.
std::vector<CapturedView> projectedViews(const std::vector<Vec3>& points,
                                         const ScenarioCamera& camera,
                                         const std::vector<ScenarioView>& views,
                                         std::uint32_t seed) {
  Noise noise(seed);
  std::vector<CapturedView> captured;
  for (const ScenarioView& view : views) {
    CapturedView c;
    c.imageWidth = static_cast<float>(camera.width);
    c.imageHeight = static_cast<float>(camera.height);
    for (std::size_t i = 0; i < points.size(); ++i) {
      const nsc::sim::ImagePoint at =
          nsc::sim::projectPoint(camera, view, points[i]);
      const double du = noise.gaussian(kNoisePx);
      const double dv = noise.gaussian(kNoisePx);
      if (!at.visible || noise.uniform() < kMissedShare) continue;
      c.observations.push_back({static_cast<std::int32_t>(i + 1),
                                static_cast<float>(at.u + du),
                                static_cast<float>(at.v + dv), 0});
    }
    captured.push_back(std::move(c));
  }
  return captured;
}

// The views as the scan run leaves them: each rendered and decoded.
bool renderedViews(const std::vector<Vec3>& points,
                   const std::vector<ScenarioView>& views,
                   std::vector<CapturedView>* captured, std::string* error) {
  Scenario scenario;
  scenario.name = "sfm accuracy";
  nsc::sim::LedPort port;
  port.pixelCount = static_cast<int>(points.size());
  port.startChannel = 0;
  scenario.controller.ports = {port};
  scenario.select = {port.portNumber};
  scenario.pixels = points;
  scenario.views = views;
  for (int v = 0; v < static_cast<int>(views.size()); ++v) {
    nsc::sim::ScanRenderOptions options;
    options.view = v;
    nsc::sim::RenderedScan scan;
    if (!nsc::sim::renderScan(scenario, options, &scan, error)) return false;
    std::vector<nsc::DecodedLed> records(
        static_cast<std::size_t>(scan.pixelCount));
    const std::int32_t count = nsc::decode_scan_frames(
        scan.frames.data(), scan.frameCount(), scan.times.data(), scan.schedule,
        scan.decodeOptions(), records.data(), scan.pixelCount, nullptr);
    if (count < 0) {
      *error = "the decoder refused its input";
      return false;
    }
    CapturedView c;
    c.imageWidth = static_cast<float>(scan.width);
    c.imageHeight = static_cast<float>(scan.height);
    for (std::int32_t i = 0; i < count; ++i) {
      const nsc::DecodedLed& r = records[static_cast<std::size_t>(i)];
      c.observations.push_back({r.id, static_cast<float>(r.x),
                                static_cast<float>(r.y), r.estimated != 0});
    }
    captured->push_back(std::move(c));
  }
  return true;
}

// ---------------------------------------------------------------------------
// Solving and scoring.

struct Outcome {
  bool solved = false;
  int triangulated = 0;
  int filled = 0;
  bool planar = false;
  int fov = 0;           // as the status text gives it
  AlignmentError error;  // of the triangulated points
  double ms = 0;
};

// Id k is points[k - 1].
AlignmentError scoreTriangulated(const std::vector<MappedPoint3D>& solved,
                                 const std::vector<Vec3>& truth) {
  std::vector<Vec3> source;
  std::vector<Vec3> target;
  for (const MappedPoint3D& p : solved) {
    if (p.interpolated || p.lightId < 1 ||
        p.lightId > static_cast<int>(truth.size())) {
      continue;
    }
    source.push_back({p.x, p.y, p.z});
    target.push_back(truth[static_cast<std::size_t>(p.lightId - 1)]);
  }
  return nsc::sim::alignedError(source, target);
}

// The field of view of a status text ("... (FOV 60°)").
int fovOf(const std::string& status) {
  const std::size_t at = status.rfind("(FOV ");
  int fov = 0;
  if (at != std::string::npos) {
    const char* begin = status.c_str() + at + 5;
    std::from_chars(begin, status.c_str() + status.size(), fov);
  }
  return fov;
}

Outcome solve(ScanSession& session, double fov,
              const std::vector<Vec3>& truth) {
  Outcome o;
  const auto start = std::chrono::steady_clock::now();
  o.solved = session.solve3d(fov, nullptr);
  o.ms = std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now() - start)
             .count();
  if (!o.solved) return o;
  const std::vector<MappedPoint3D> points = session.points3d();
  const std::string status = session.statusText();
  for (const MappedPoint3D& p : points) {
    (p.interpolated ? o.filled : o.triangulated) += 1;
  }
  o.planar = status.find(", planar") != std::string::npos;
  o.fov = fovOf(status);
  o.error = scoreTriangulated(points, truth);
  return o;
}

// ---------------------------------------------------------------------------
// Output. Numbers go through to_chars so that they read the same in any
// locale.

using nsc::bench::number;

std::string percent(double share) { return number(100 * share, 2); }

std::string cells(const Outcome& o, bool withFov) {
  std::string text = withFov ? " | " + (o.solved ? number(o.fov) : "-") : "";
  if (!o.solved) return text + " | failed | | | | | " + number(o.ms, 1);
  return text + " | " + number(o.triangulated) + " | " + number(o.filled) +
         " | " + (o.planar ? "yes" : "no") + " | " + percent(o.error.median) +
         " | " + percent(o.error.p95) + " | " + number(o.ms, 1);
}

// What each field of view of the search gives.
void printFovs(const ScanSession::Impl& state, const std::vector<Vec3>& truth) {
  for (double f = 50; f <= 130.000001; f += 10) {
    std::unique_ptr<nsc::SfmResult, nsc::ReleaseWith<nsc::sfm_free_result>>
        result(state.solveAtFov(f));
    if (!result) {
      std::printf("  fov %3.0f: failed\n", f);
      continue;
    }
    std::vector<MappedPoint3D> points;
    for (std::int32_t i = 0; i < result->pointCount; ++i) {
      const nsc::SfmPoint& p = result->points[i];
      points.push_back({p.lightId, p.x, p.y, p.z, p.interpolated != 0});
    }
    const AlignmentError e = scoreTriangulated(points, truth);
    std::printf(
        "  fov %3.0f: triangulated %d, reprojection %s px over %d, "
        "rmsOffPlane %s, extents %s %s %s%s, error median %s %%, p95 %s %%\n",
        f, static_cast<int>(result->triangulatedCount),
        number(result->rmsReprojection, 3).c_str(),
        static_cast<int>(result->multiViewCount),
        number(result->rmsOffPlane, 5).c_str(),
        number(result->extentU, 4).c_str(), number(result->extentV, 4).c_str(),
        number(result->extentW, 4).c_str(), result->planar ? ", planar" : "",
        percent(e.median).c_str(), percent(e.p95).c_str());
  }
}

bool selected(std::string_view name, const std::vector<std::string>& words) {
  if (words.empty()) return true;
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) {
    return name.find(w) != std::string_view::npos;
  });
}

std::string caseName(const char* prop, int views, double angle, bool rendered) {
  return std::string(prop) + ", " + number(static_cast<long long>(views)) +
         " views, " + number(angle, 0) + " deg" +
         (rendered ? ", rendered" : "");
}

// Solves one case's views both ways (with the lens's true field of view
// `fov` and with the search) and prints its row.
void runCase(const std::string& name, const std::vector<Vec3>& truth,
             std::vector<CapturedView> views, double fov, bool details) {
  ScanSession session(std::make_unique<nsc::sim::VirtualCamera>(), "", "");
  session.state().views = std::move(views);
  const Outcome given = solve(session, fov, truth);
  const Outcome searched = solve(session, 0, truth);
  std::printf("| %s%s%s |\n", name.c_str(), cells(given, false).c_str(),
              cells(searched, true).c_str());
  std::fflush(stdout);
  if (details) printFovs(session.state(), truth);
}

int survey(const std::vector<std::string>& words, bool details) {
  const ScenarioCamera camera;
  std::printf(
      "%d pixels per prop; camera %dx%d, true field of view %s deg, %s m "
      "from the prop's vertical axis; views at 0 and +a deg, with three "
      "views also -a. Projections with %s px noise, %s %% of the pixels "
      "missed per view (rendered cases: the decoder's records). Errors of "
      "the triangulated pixels after the best similarity alignment, in %% of "
      "the prop's extent; ms per solve3d call.\n\n"
      "| case | true fov: triangulated | filled | planar | median %% | p95 "
      "%% | ms | search: fov | triangulated | filled | planar | median %% | "
      "p95 %% | ms |\n"
      "|---|---:|---:|---|---:|---:|---:|---:|---:|---:|---|---:|---:|---:|\n",
      kPixels, camera.width, camera.height, number(trueFov(camera), 2).c_str(),
      number(kDistance, 1).c_str(), number(kNoisePx, 1).c_str(),
      number(100 * kMissedShare, 0).c_str());
  std::uint32_t seed = 1;
  int ran = 0;
  for (const PropKind& kind : kProps) {
    const std::vector<Vec3> truth = propPoints(kind.prop, kPixels);
    for (const int count : kViewCounts) {
      for (const double angle : kAngles) {
        ++seed;
        const std::string name = caseName(kind.name, count, angle, false);
        if (!selected(name, words)) continue;
        ++ran;
        runCase(name, truth,
                projectedViews(truth, camera, caseViews(count, angle), seed),
                trueFov(camera), details);
      }
    }
  }
  // The lens cases draw their own seeds, so that the cases above keep
  // theirs whichever are selected.
  std::uint32_t lensSeed = 1000;
  for (const PropKind& kind : kLensProps) {
    const std::vector<Vec3> truth = propPoints(kind.prop, kPixels);
    for (const double fov : kLensFovs) {
      ++lensSeed;
      const std::string name = caseName(kind.name, 3, kLensAngle, false) +
                               ", true fov " + number(fov, 0);
      if (!selected(name, words)) continue;
      ++ran;
      const ScenarioCamera lens = cameraWithFov(fov);
      runCase(name, truth,
              projectedViews(truth, lens, caseViews(3, kLensAngle), lensSeed),
              fov, details);
    }
  }
  bool failed = false;
  for (const RenderedCase& c : kRenderedCases) {
    const std::string name = caseName(c.name, c.views, c.angle, true);
    if (!selected(name, words)) continue;
    ++ran;
    const std::vector<Vec3> truth = propPoints(c.prop, kPixels);
    std::vector<CapturedView> views;
    std::string error;
    if (!renderedViews(truth, caseViews(c.views, c.angle), &views, &error)) {
      std::fprintf(stderr, "sfm_accuracy: %s: %s\n", name.c_str(),
                   error.c_str());
      failed = true;
      continue;
    }
    runCase(name, truth, std::move(views), trueFov(camera), details);
  }
  if (ran == 0) {
    std::fprintf(stderr, "sfm_accuracy: no case matches\n");
    return 2;
  }
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  return nsc::bench::accuracyMain("sfm_accuracy", survey, argc, argv);
}
