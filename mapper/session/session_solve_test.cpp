#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "base/results.h"
#include "reconstruct/sfm.h"
#include "session/session.h"
#include "session/session_impl.h"
#include "sim/rig/align.h"
#include "sim/rig/led_world.h"
#include "sim/rig/virtual_camera.h"

namespace nsc {
namespace {

using sim::Vec3;
using ResultOwner = std::unique_ptr<SfmResult, ReleaseWith<sfm_free_result>>;

constexpr char kDegree[] = "\xC2\xB0";
constexpr char kFailure[] =
    "3D solve failed \xE2\x80\x94 try another angle, a less planar prop, or "
    "set FOV";

// A session that is never connected: the solve only reads its views.
std::unique_ptr<ScanSession> makeSession() {
  sim::VirtualCameraOptions options;
  options.width = 32;
  options.height = 24;
  return std::make_unique<ScanSession>(
      std::make_unique<sim::VirtualCamera>(options), "cam", "");
}

// The focal length in pixels of a camera `width` pixels wide with the
// horizontal field of view `fov` degrees, as the solve assumes it.
double focalFor(int width, double fov) {
  const double t = std::tan(fov * 3.14159265358979 / 360.0);
  return static_cast<float>(static_cast<double>(width) * 0.5 / t);
}

// 40 pixels on a helix around the y axis, about a metre across: not flat.
std::vector<Vec3> helix() {
  std::vector<Vec3> points;
  for (int k = 0; k < 40; ++k) {
    const double angle = 0.45 * k;
    points.push_back(
        {0.5 * std::cos(angle), -0.6 + 1.2 * k / 39.0, 0.5 * std::sin(angle)});
  }
  return points;
}

// 48 pixels on a gently rippled sheet in the x-y plane: the ripple keeps
// the geometry solvable, but the cloud counts as flat.
std::vector<Vec3> rippledSheet() {
  std::vector<Vec3> points;
  for (int j = 0; j < 6; ++j) {
    for (int i = 0; i < 8; ++i) {
      points.push_back(
          {-0.7 + 0.2 * i, -0.5 + 0.2 * j, 0.08 * std::sin(1.3 * i + 0.7 * j)});
    }
  }
  return points;
}

Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

Vec3 unit(const Vec3& v) {
  const double length = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
  return {v.x / length, v.y / length, v.z / length};
}

// A camera 3 m from the origin, looking at it from `azimuth` degrees around
// the y axis (0: from -z) and `elevation` degrees above, image y downwards.
sim::ScenarioView cameraAt(double azimuth, double elevation) {
  const double a = azimuth * std::numbers::pi / 180.0;
  const double e = elevation * std::numbers::pi / 180.0;
  const Vec3 centre = {3 * std::sin(a) * std::cos(e), -3 * std::sin(e),
                       -3 * std::cos(a) * std::cos(e)};
  const Vec3 forward = unit({-centre.x, -centre.y, -centre.z});
  const Vec3 right = unit(cross({0, 1, 0}, forward));
  const Vec3 down = cross(forward, right);
  sim::ScenarioView view;
  view.R = {right.x, right.y,   right.z,   down.x,   down.y,
            down.z,  forward.x, forward.y, forward.z};
  for (int r = 0; r < 3; ++r) {
    view.t[r] = -(view.R[r * 3] * centre.x + view.R[r * 3 + 1] * centre.y +
                  view.R[r * 3 + 2] * centre.z);
  }
  return view;
}

struct Shot {
  double azimuth = 0;
  double elevation = 0;
  int width = 1280;
  int height = 720;
};

// What a scan from `shot` with a centred pinhole camera of field of view
// `fov` decodes: every pixel of `layout` (ids from 1) measured, in id order.
CapturedView render(const std::vector<Vec3>& layout, const Shot& shot,
                    double fov) {
  sim::ScenarioCamera camera;
  camera.width = shot.width;
  camera.height = shot.height;
  camera.fx = camera.fy = focalFor(shot.width, fov);
  camera.cx = shot.width * 0.5;
  camera.cy = shot.height * 0.5;
  const sim::ScenarioView pose = cameraAt(shot.azimuth, shot.elevation);
  CapturedView view;
  view.imageWidth = static_cast<float>(shot.width);
  view.imageHeight = static_cast<float>(shot.height);
  for (std::size_t k = 0; k < layout.size(); ++k) {
    const sim::ImagePoint p = sim::projectPoint(camera, pose, layout[k]);
    EXPECT_TRUE(p.visible) << "pixel " << k + 1 << " is off the frame";
    view.observations.push_back({static_cast<std::int32_t>(k) + 1,
                                 static_cast<float>(p.u),
                                 static_cast<float>(p.v), false});
  }
  return view;
}

const std::vector<Shot> kThreeShots = {{-20, 10}, {15, 0}, {45, -15}};

std::vector<CapturedView> renderShots(
    const std::vector<Vec3>& layout, double fov,
    const std::vector<Shot>& shots = kThreeShots) {
  std::vector<CapturedView> views;
  for (const Shot& shot : shots) {
    views.push_back(render(layout, shot, fov));
  }
  return views;
}

// Keeps the observations of `view` whose id passes `keep`.
void keepOnly(CapturedView& view, const std::function<bool(int)>& keep) {
  std::erase_if(view.observations,
                [&](const ViewObservation& o) { return !keep(o.lightId); });
}

// How far the triangulated points lie from the truth after the best
// similarity, relative to the layout's extent.
sim::AlignmentError errorAgainst(const std::vector<MappedPoint3D>& solved,
                                 const std::vector<Vec3>& truth) {
  std::vector<Vec3> source;
  std::vector<Vec3> target;
  for (const MappedPoint3D& p : solved) {
    if (p.interpolated) continue;
    source.push_back({p.x, p.y, p.z});
    target.push_back(truth[p.lightId - 1]);
  }
  return sim::alignedError(source, target);
}

void expectSortedIds(const std::vector<MappedPoint3D>& points) {
  EXPECT_TRUE(std::is_sorted(
      points.begin(), points.end(),
      [](const auto& a, const auto& b) { return a.lightId < b.lightId; }));
}

// ---------------------------------------------------------------------------

TEST(SessionSolve3d, NeedsTwoViews) {
  for (std::size_t count : {0u, 1u}) {
    SCOPED_TRACE(count);
    auto session = makeSession();
    session->state().views = renderShots(helix(), 65);
    session->state().views.resize(count);
    for (double fov : {65.0, 0.0}) {
      std::string error = "before";
      EXPECT_FALSE(session->solve3d(fov, &error));
      EXPECT_EQ(error, "need at least 2 viewpoints");
      EXPECT_FALSE(session->solve3d(fov, nullptr));
    }
    EXPECT_TRUE(session->points3d().empty());
    EXPECT_EQ(session->statusText(), "");
  }
}

TEST(SessionSolve3d, GivenFovSolvesTheHelix) {
  const std::vector<Vec3> truth = helix();
  auto session = makeSession();
  session->state().views = renderShots(truth, 65.7);

  std::string error = "untouched";
  ASSERT_TRUE(session->solve3d(65.7, &error));

  EXPECT_EQ(error, "untouched");
  EXPECT_EQ(session->statusText(),
            std::string("40 points, 40 triangulated from 3 views (FOV 65") +
                kDegree + ")");
  const std::vector<MappedPoint3D> points = session->points3d();
  ASSERT_EQ(points.size(), 40u);
  expectSortedIds(points);
  for (const MappedPoint3D& p : points) EXPECT_FALSE(p.interpolated);
  const sim::AlignmentError fit = errorAgainst(points, truth);
  EXPECT_EQ(fit.count, 40);
  EXPECT_LT(fit.maximum, 1e-3);
}

TEST(SessionSolve3d, StatusTextTruncatesTheFov) {
  struct Case {
    double fov;
    const char* shown;
  };
  const Case cases[] = {
      {65.7, "65"}, {70.0, "70"}, {59.999, "59"}, {101.2, "101"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fov);
    auto session = makeSession();
    session->state().views = renderShots(helix(), c.fov);
    ASSERT_TRUE(session->solve3d(c.fov, nullptr));
    EXPECT_EQ(session->statusText(),
              std::string("40 points, 40 triangulated from 3 views (FOV ") +
                  c.shown + kDegree + ")");
  }
}

TEST(SessionSolve3d, FlatPropIsReportedPlanar) {
  auto session = makeSession();
  session->state().views = renderShots(rippledSheet(), 65.7);

  ASSERT_TRUE(session->solve3d(65.7, nullptr));

  EXPECT_EQ(session->statusText(),
            std::string("48 points, 48 triangulated from 3 views, planar "
                        "(FOV 65") +
                kDegree + ")");
  for (const MappedPoint3D& p : session->points3d()) EXPECT_EQ(p.z, 0.0f);
}

// The first two views need 8 measured pixels in common for their pose; the
// third view, which sees everything, cannot make up for fewer. Pixels the
// decoder only estimated do not count, however well placed.
TEST(SessionSolve3d, BasePairNeedsEightSharedMeasuredPixels) {
  struct Case {
    int shared;
    bool solves;
  };
  for (const Case c : {Case{7, false}, Case{8, true}}) {
    SCOPED_TRACE(c.shared);
    auto session = makeSession();
    session->state().views = renderShots(helix(), 65.7);
    for (ViewObservation& o : session->state().views[1].observations) {
      if (o.lightId > c.shared) o.estimated = true;
    }
    for (double fov : {65.7, 0.0}) {
      SCOPED_TRACE(fov);
      std::string error;
      EXPECT_EQ(session->solve3d(fov, &error), c.solves);
      EXPECT_EQ(error, c.solves ? "" : kFailure);
    }
  }
}

TEST(SessionSolve3d, FailureKeepsThePreviousSolve) {
  auto session = makeSession();
  session->state().views = renderShots(helix(), 65.7);
  ASSERT_TRUE(session->solve3d(65.7, nullptr));
  const std::vector<MappedPoint3D> before = session->points3d();
  const std::string status = session->statusText();

  // The second view loses all but seven of its pixels.
  keepOnly(session->state().views[1], [](int id) { return id <= 7; });
  std::string error;
  EXPECT_FALSE(session->solve3d(65.7, &error));
  EXPECT_EQ(error, kFailure);
  EXPECT_FALSE(session->solve3d(0, nullptr));
  session->state().views.resize(1);
  EXPECT_FALSE(session->solve3d(65.7, nullptr));

  EXPECT_EQ(session->statusText(), status);
  const std::vector<MappedPoint3D> after = session->points3d();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t k = 0; k < before.size(); ++k) {
    EXPECT_EQ(after[k].lightId, before[k].lightId);
    EXPECT_EQ(after[k].x, before[k].x);
    EXPECT_EQ(after[k].y, before[k].y);
    EXPECT_EQ(after[k].z, before[k].z);
  }
}

// Pixels 21..25 are measured only by the first and the third view (the
// second view's decoder merely estimated them, at nonsense positions). They
// are triangulated only when the third view is registered, which takes 6 of
// the base pair's points (spread over the helix, so that the resection is
// well posed); otherwise they are filled in along the id order. Either way
// the third view counts among the views of the status text.
TEST(SessionSolve3d, ThirdViewNeedsSixBasePairPoints) {
  struct Case {
    std::vector<int> seenOfBasePair;
    int triangulated;
  };
  const std::vector<Vec3> truth = helix();
  const Case cases[] = {{{1, 9, 17, 30, 40}, 35}, {{1, 9, 17, 30, 35, 40}, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seenOfBasePair.size());
    auto session = makeSession();
    std::vector<CapturedView>& views = session->state().views;
    views = renderShots(truth, 65.7);
    for (ViewObservation& o : views[1].observations) {
      if (o.lightId >= 21 && o.lightId <= 25) o = {o.lightId, 5, 5, true};
    }
    keepOnly(views[2], [&](int id) {
      return std::ranges::count(c.seenOfBasePair, id) == 1 ||
             (id >= 21 && id <= 25);
    });

    ASSERT_TRUE(session->solve3d(65.7, nullptr));

    char expected[80];
    std::snprintf(expected, sizeof expected,
                  "40 points, %d triangulated from 3 views (FOV 65%s)",
                  c.triangulated, kDegree);
    EXPECT_EQ(session->statusText(), expected);
    const std::vector<MappedPoint3D> points = session->points3d();
    ASSERT_EQ(points.size(), 40u);
    expectSortedIds(points);
    for (const MappedPoint3D& p : points) {
      const bool filled =
          c.triangulated < 40 && p.lightId >= 21 && p.lightId <= 25;
      EXPECT_EQ(p.interpolated, filled) << "pixel " << p.lightId;
    }
    const sim::AlignmentError fit = errorAgainst(points, truth);
    EXPECT_EQ(fit.count, c.triangulated);
    EXPECT_LT(fit.maximum, 1e-3);
  }
}

// The solve's camera per view: f = w / 2 / tan(fov / 2) for both axes,
// centred on the frame. Views rendered with exactly that camera (frames of
// different sizes, one upright) solve back to the truth, and the session's
// solve is the plain solve over views built that way, bit for bit.
TEST(SessionSolveAtFov, UsesACentredCameraOfTheFrameWidth) {
  const std::vector<Vec3> truth = helix();
  const double fov = 58.3;
  const Shot shots[] = {
      {-20, 10, 1280, 720}, {15, 0, 960, 540}, {45, -15, 720, 1280}};
  auto session = makeSession();
  for (const Shot& shot : shots) {
    session->state().views.push_back(render(truth, shot, fov));
  }

  ResultOwner result(session->state().solveAtFov(fov));
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->triangulatedCount, 40);

  std::vector<SfmView> cameras;
  for (const CapturedView& view : session->state().views) {
    SfmView camera;
    camera.observations = view.observations.data();
    camera.count = view.observations.size();
    camera.imageWidth = view.imageWidth;
    camera.imageHeight = view.imageHeight;
    const auto f =
        static_cast<float>(focalFor(static_cast<int>(view.imageWidth), fov));
    const float K[9] = {
        f, 0, view.imageWidth / 2, 0, f, view.imageHeight / 2, 0, 0, 1};
    std::copy(std::begin(K), std::end(K), camera.K);
    cameras.push_back(camera);
  }
  ResultOwner direct(sfm_solve(cameras.data(), cameras.size()));
  ASSERT_NE(direct, nullptr);
  ASSERT_EQ(direct->pointCount, result->pointCount);
  EXPECT_EQ(direct->rmsOffPlane, result->rmsOffPlane);
  std::vector<MappedPoint3D> solved;
  for (std::int32_t k = 0; k < result->pointCount; ++k) {
    const SfmPoint& p = result->points[k];
    const SfmPoint& q = direct->points[k];
    EXPECT_EQ(p.lightId, q.lightId);
    EXPECT_EQ(p.x, q.x);
    EXPECT_EQ(p.y, q.y);
    EXPECT_EQ(p.z, q.z);
    solved.push_back({p.lightId, p.x, p.y, p.z, p.interpolated != 0});
  }
  EXPECT_LT(errorAgainst(solved, truth).maximum, 1e-3);
}

// Three shots 20 degrees apart round the prop, level, as a user walks
// round it.
const std::vector<Shot> kWalkRound = {{-20, 0}, {0, 0}, {20, 0}};

// Without a field of view the session tries 50, 60, ..., 130 and keeps the
// one whose cameras reproject the pixels best, among those that triangulate
// nearly as many pixels as any; closer than a third of a pixel or so counts
// as equal, and the smaller field of view wins. The reconstruction's own
// units grow with the assumed field of view, so what is measured in them
// (how far the points lie off their plane) used to pick the narrowest field
// of view that solved. Two views fit any field of view alike: there the
// smallest that triangulates nearly everything wins.
TEST(SessionSolve3d, SearchFindsTheLens) {
  struct Case {
    std::string name;
    std::vector<Vec3> layout;
    std::vector<Shot> shots;
    double renderedFov;
    int lowest;  // the chosen field of view lies in [lowest, highest]
    int highest;
  };
  const std::vector<Shot> twoShots(kWalkRound.begin(), kWalkRound.begin() + 2);
  const Case cases[] = {
      {"helix walked round, 65-degree lens", helix(), kWalkRound, 65, 60, 70},
      {"helix walked round, 70-degree lens", helix(), kWalkRound, 70, 70, 70},
      {"helix walked round, 80-degree lens", helix(), kWalkRound, 80, 80, 80},
      {"helix walked round, 55-degree lens", helix(), kWalkRound, 55, 50, 60},
      {"helix, 72-degree lens", helix(), kThreeShots, 72, 70, 70},
      {"sheet walked round, 70-degree lens", rippledSheet(), kWalkRound, 70, 60,
       80},
      // A lens narrower than the grid: the nearest field of view of it.
      {"helix with a view round the side, 40-degree lens",
       helix(),
       {{-20, 0, 1280, 1280}, {0, 0, 1280, 1280}, {40, 0, 1280, 1280}},
       40,
       50,
       50},
      {"helix in two views, 70-degree lens", helix(), twoShots, 70, 50, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = makeSession();
    session->state().views = renderShots(c.layout, c.renderedFov, c.shots);

    std::string trace;
    for (int fov = 50; fov <= 130; fov += 10) {
      ResultOwner result(session->state().solveAtFov(fov));
      char line[96];
      std::snprintf(line, sizeof line,
                    "fov %d: %d triangulated, off plane %.7g\n", fov,
                    result ? result->triangulatedCount : 0,
                    result ? result->rmsOffPlane : 0.0f);
      trace += line;
    }
    SCOPED_TRACE(trace);

    ASSERT_TRUE(session->solve3d(0, nullptr));
    const std::string status = session->statusText();
    const std::size_t at = status.rfind("(FOV ");
    ASSERT_NE(at, std::string::npos) << status;
    const int chosen = std::atoi(status.c_str() + at + 5);
    EXPECT_GE(chosen, c.lowest) << status;
    EXPECT_LE(chosen, c.highest) << status;

    // The kept points are exactly those of the chosen solve.
    ResultOwner best(session->state().solveAtFov(chosen));
    ASSERT_NE(best, nullptr);
    const std::vector<MappedPoint3D> points = session->points3d();
    ASSERT_EQ(points.size(), static_cast<std::size_t>(best->pointCount));
    for (std::size_t k = 0; k < points.size(); ++k) {
      EXPECT_EQ(points[k].lightId, best->points[k].lightId);
      EXPECT_EQ(points[k].x, best->points[k].x);
      EXPECT_EQ(points[k].y, best->points[k].y);
      EXPECT_EQ(points[k].z, best->points[k].z);
      EXPECT_EQ(points[k].interpolated, best->points[k].interpolated != 0);
    }

    // Any field of view not above 0 searches.
    ASSERT_TRUE(session->solve3d(-5, nullptr));
    EXPECT_EQ(session->statusText(), status);
  }
}

// A narrow field of view that keeps only a handful of pixels never wins
// over one that triangulates them all, however well that handful fits.
TEST(SessionSolve3d, SearchKeepsNearlyAllPixels) {
  const std::vector<Vec3> truth = helix();
  auto session = makeSession();
  session->state().views = renderShots(
      truth, 60,
      {{-30, 0, 1280, 1280}, {0, 0, 1280, 1280}, {30, 0, 1280, 1280}});
  int most = 0;
  for (int fov = 50; fov <= 130; fov += 10) {
    ResultOwner result(session->state().solveAtFov(fov));
    if (result) most = std::max(most, int{result->triangulatedCount});
  }
  ASSERT_TRUE(session->solve3d(0, nullptr));
  int triangulated = 0;
  for (const MappedPoint3D& p : session->points3d()) {
    if (!p.interpolated) ++triangulated;
  }
  EXPECT_GE(triangulated * 10, most * 9) << session->statusText();
  EXPECT_LT(errorAgainst(session->points3d(), truth).median, 0.02)
      << session->statusText();
}

}  // namespace
}  // namespace nsc
