// Speed of the 3D solve on three views of a string of pixels wound down a
// cone (1.5 m tall, 0.6 m base radius, 8 turns) 3 m from the rig's default
// camera, seen from 0, +20 and -20 degrees about its vertical axis: exact
// projections with 0.3 px of Gaussian noise, every pixel measured. The
// views are made once per pixel count, before anything is timed, and put
// into a scan session as its scans leave them.
//
//   SolveAtFov/N  one solve of the three views at the camera's true field
//       of view (the session's solveAtFov: the pinhole cameras and one
//       sfm_solve)
//   FovSearch/N   the whole Show 3D search, solve3d(0): nine solves from 50
//       to 130 degrees and the session's 3D points of the flattest
//
// Each run reports the triangulated pixels as a counter, so that a solve
// that went wrong does not pass for a fast one. Run it with
// `tools/run bench3d --benchmark_repetitions=5`.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "reconstruct/sfm.h"
#include "session/session.h"
#include "session/session_impl.h"
#include "sim/rig/led_world.h"
#include "sim/rig/virtual_camera.h"

namespace nsc {
namespace {

const double kPi = std::acos(-1.0);
constexpr double kNoisePx = 0.3;

using SfmOwner = std::unique_ptr<SfmResult, ReleaseWith<sfm_free_result>>;

std::vector<sim::Vec3> conePoints(int count) {
  std::vector<sim::Vec3> points;
  for (int k = 0; k < count; ++k) {
    // Equal steps along the widening spiral: the angle grows with the
    // square root of the index.
    const double grow = std::sqrt((k + 1.0) / count);
    const double angle = 2 * kPi * 8 * grow;
    points.push_back({0.6 * grow * std::sin(angle), 1.5 * grow - 0.75,
                      0.6 * grow * std::cos(angle)});
  }
  return points;
}

// World to camera: turned about the vertical axis, 3 m from it.
sim::ScenarioView turnedView(double degrees) {
  const double a = degrees * kPi / 180;
  sim::ScenarioView view;
  view.R = {std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a)};
  view.t = {0, 0, 3};
  return view;
}

double trueFov() {
  const sim::ScenarioCamera camera;
  return 2 * std::atan(camera.width / 2.0 / camera.fx) * 180 / kPi;
}

// A session holding the three views of `count` pixels, made once.
ScanSession& sessionWith(int count) {
  static std::map<int, std::unique_ptr<ScanSession>> sessions;
  std::unique_ptr<ScanSession>& session = sessions[count];
  if (session) return *session;
  session = std::make_unique<ScanSession>(
      std::make_unique<sim::VirtualCamera>(), "", "");
  const sim::ScenarioCamera camera;
  const std::vector<sim::Vec3> points = conePoints(count);
  std::mt19937 engine(17);
  // Box-Muller on the raw engine: the same draws in every build.
  auto uniform = [&] {
    return (static_cast<double>(engine()) + 0.5) / 4294967296.0;
  };
  auto gaussian = [&] {
    return kNoisePx * std::sqrt(-2 * std::log(uniform())) *
           std::cos(2 * kPi * uniform());
  };
  for (const double degrees : {0.0, 20.0, -20.0}) {
    const sim::ScenarioView view = turnedView(degrees);
    CapturedView captured;
    captured.imageWidth = static_cast<float>(camera.width);
    captured.imageHeight = static_cast<float>(camera.height);
    for (std::size_t i = 0; i < points.size(); ++i) {
      const sim::ImagePoint at = sim::projectPoint(camera, view, points[i]);
      const double du = gaussian();
      const double dv = gaussian();
      if (!at.visible) continue;
      captured.observations.push_back({static_cast<std::int32_t>(i + 1),
                                       static_cast<float>(at.u + du),
                                       static_cast<float>(at.v + dv), 0});
    }
    session->state().views.push_back(std::move(captured));
  }
  return *session;
}

void BM_SolveAtFov(benchmark::State& state) {
  const ScanSession::Impl& session =
      sessionWith(static_cast<int>(state.range(0))).state();
  const double fov = trueFov();
  std::int32_t triangulated = -1;
  for (auto _ : state) {
    SfmOwner result(session.solveAtFov(fov));
    triangulated = result ? result->triangulatedCount : -1;
    benchmark::DoNotOptimize(triangulated);
  }
  if (triangulated < 0) state.SkipWithError("the solve failed");
  state.counters["triangulated"] = triangulated;
}

void BM_FovSearch(benchmark::State& state) {
  ScanSession& session = sessionWith(static_cast<int>(state.range(0)));
  bool solved = false;
  for (auto _ : state) {
    solved = session.solve3d(0, nullptr);
    benchmark::DoNotOptimize(solved);
  }
  if (!solved) {
    state.SkipWithError("the search failed");
    return;
  }
  int triangulated = 0;
  for (const MappedPoint3D& p : session.points3d()) {
    triangulated += p.interpolated ? 0 : 1;
  }
  state.counters["triangulated"] = triangulated;
  state.SetLabel(session.statusText());
}

BENCHMARK(BM_SolveAtFov)
    ->Name("SolveAtFov")
    ->Arg(500)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FovSearch)
    ->Name("FovSearch")
    ->Arg(500)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nsc

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Make the views before anything is timed.
  nsc::sessionWith(500);
  nsc::sessionWith(2000);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
