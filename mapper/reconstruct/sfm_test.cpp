#include "reconstruct/sfm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "sim/rig/align.h"
#include "sim/rig/led_world.h"

namespace nsc {
namespace {

using sim::Vec3;

constexpr double kPi = 3.14159265358979323846;

struct FreeResult {
  void operator()(SfmResult* result) const { sfm_free_result(result); }
};
using Result = std::unique_ptr<SfmResult, FreeResult>;

// Reproducible draws: the raw generator output mapped by hand.
double uniform(std::mt19937& rng) {
  return (static_cast<double>(rng()) + 0.5) / 4294967296.0;
}

double gaussian(std::mt19937& rng) {
  const double a = uniform(rng);
  const double b = uniform(rng);
  return std::sqrt(-2.0 * std::log(a)) * std::cos(2.0 * kPi * b);
}

// A string of pixels wound round a cone standing on the y axis (y points
// down in the first view), apex up, with roughly even spacing along it.
std::vector<Vec3> coneLayout(int count) {
  std::vector<Vec3> pixels;
  const double height = 1.2, baseRadius = 0.45, turns = 7.0;
  for (int i = 0; i < count; ++i) {
    // Even spacing along a cone spiral puts the pixels at sqrt steps of the
    // radius.
    const double s = std::sqrt((i + 1.0) / count);
    const double angle = 2.0 * kPi * turns * s;
    const double radius = baseRadius * s;
    pixels.push_back({radius * std::cos(angle), -height / 2 + height * s,
                      radius * std::sin(angle)});
  }
  return pixels;
}

std::vector<Vec3> helixLayout(int count) {
  std::vector<Vec3> pixels;
  const double height = 1.0, radius = 0.3, turns = 5.0;
  for (int i = 0; i < count; ++i) {
    const double s = static_cast<double>(i) / (count - 1);
    const double angle = 2.0 * kPi * turns * s;
    pixels.push_back({radius * std::cos(angle), height * (s - 0.5),
                      radius * std::sin(angle)});
  }
  return pixels;
}

// A camera `distance` from the origin looking at it, turned by `yawDegrees`
// about the vertical axis from the default view (which looks along +z).
sim::ScenarioView cameraAt(double yawDegrees, double distance = 3.0) {
  const double a = yawDegrees * kPi / 180.0;
  const double c = std::cos(a), s = std::sin(a);
  sim::ScenarioView view;
  // World to camera: the inverse of the turn Ry(a).
  view.R = {c, 0, -s, 0, 1, 0, s, 0, c};
  view.t = {0, 0, distance};
  return view;
}

double distanceBetweenCentres(const sim::ScenarioView& a,
                              const sim::ScenarioView& b) {
  // C = -Rᵀ t.
  auto centre = [](const sim::ScenarioView& v) {
    Vec3 c;
    c.x = -(v.R[0] * v.t[0] + v.R[3] * v.t[1] + v.R[6] * v.t[2]);
    c.y = -(v.R[1] * v.t[0] + v.R[4] * v.t[1] + v.R[7] * v.t[2]);
    c.z = -(v.R[2] * v.t[0] + v.R[5] * v.t[1] + v.R[8] * v.t[2]);
    return c;
  };
  const Vec3 ca = centre(a), cb = centre(b);
  return std::sqrt((ca.x - cb.x) * (ca.x - cb.x) +
                   (ca.y - cb.y) * (ca.y - cb.y) +
                   (ca.z - cb.z) * (ca.z - cb.z));
}

// The measured observations of every visible pixel (ids are the pixels'
// indices), with Gaussian noise of `noisePx` on each coordinate.
std::vector<ViewObservation> observe(const std::vector<Vec3>& pixels,
                                     const sim::ScenarioCamera& camera,
                                     const sim::ScenarioView& view,
                                     double noisePx, std::mt19937& rng) {
  std::vector<ViewObservation> observations;
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    const sim::ImagePoint p = sim::projectPoint(camera, view, pixels[i]);
    if (!p.visible) continue;
    ViewObservation o;
    o.lightId = static_cast<std::int32_t>(i);
    o.x = static_cast<float>(p.u + noisePx * gaussian(rng));
    o.y = static_cast<float>(p.v + noisePx * gaussian(rng));
    observations.push_back(o);
  }
  return observations;
}

// Solves the views with the camera's true intrinsics.
Result solve(const std::vector<std::vector<ViewObservation>>& views,
             const sim::ScenarioCamera& camera) {
  std::vector<SfmView> sfmViews(views.size());
  for (std::size_t v = 0; v < views.size(); ++v) {
    SfmView& s = sfmViews[v];
    s.observations = views[v].data();
    s.count = views[v].size();
    s.imageWidth = static_cast<float>(camera.width);
    s.imageHeight = static_cast<float>(camera.height);
    const float K[9] = {static_cast<float>(camera.fx),
                        0,
                        static_cast<float>(camera.cx),
                        0,
                        static_cast<float>(camera.fy),
                        static_cast<float>(camera.cy),
                        0,
                        0,
                        1};
    std::copy(std::begin(K), std::end(K), s.K);
  }
  return Result(sfm_solve(sfmViews.data(), sfmViews.size()));
}

// The result's triangulated points against the truth, after the best
// similarity; also the similarity's scale.
sim::AlignmentError compare(const SfmResult& result,
                            const std::vector<Vec3>& truth,
                            double* scale = nullptr) {
  std::vector<Vec3> solved, expected;
  for (int i = 0; i < result.pointCount; ++i) {
    const SfmPoint& p = result.points[i];
    if (p.interpolated) continue;
    solved.push_back({p.x, p.y, p.z});
    expected.push_back(truth.at(p.lightId));
  }
  if (scale) {
    sim::Similarity s;
    *scale = sim::alignSimilarity(solved, expected, &s) ? s.scale : 0.0;
  }
  return sim::alignedError(solved, expected);
}

// What every result must hold, whatever the data.
void expectWellFormed(const SfmResult& result) {
  ASSERT_NE(result.points, nullptr);
  EXPECT_EQ(result.pointCount, result.triangulatedCount + result.filledCount);
  int interpolated = 0;
  for (int i = 0; i < result.pointCount; ++i) {
    if (i > 0) {
      EXPECT_LT(result.points[i - 1].lightId, result.points[i].lightId);
    }
    if (result.points[i].interpolated) ++interpolated;
  }
  EXPECT_EQ(interpolated, result.filledCount);
  EXPECT_GE(result.extentU, 0.0001f);
  EXPECT_GE(result.extentV, 0.0001f);
  if (result.planar) {
    EXPECT_EQ(result.extentW, 0.0f);
  } else {
    EXPECT_GE(result.extentW, 0.0001f);
  }
  EXPECT_GE(result.rmsOffPlane, 0.0f);
}

bool samePoints(const SfmResult& a, const SfmResult& b) {
  if (a.pointCount != b.pointCount) return false;
  for (int i = 0; i < a.pointCount; ++i) {
    const SfmPoint& p = a.points[i];
    const SfmPoint& q = b.points[i];
    if (p.lightId != q.lightId || p.x != q.x || p.y != q.y || p.z != q.z ||
        p.interpolated != q.interpolated) {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Round trips: known layouts seen by synthetic cameras, solved at the true
// focal length and compared with the truth after the best similarity.

struct RoundTrip {
  const char* name;
  std::vector<Vec3> (*layout)(int);
  int pixels;
  int cameras;
  double stepDegrees;  // between neighbouring cameras
  double noisePx;
  double maxMedian;  // relative to the layout's extent
  double maxP95;
};

void PrintTo(const RoundTrip& c, std::ostream* out) { *out << c.name; }

class SfmRoundTrip : public testing::TestWithParam<RoundTrip> {};

TEST_P(SfmRoundTrip, RecoversTheLayout) {
  const RoundTrip& c = GetParam();
  const std::vector<Vec3> truth = c.layout(c.pixels);
  const sim::ScenarioCamera camera;  // 1280 x 720, f = 1100 px
  std::mt19937 rng(20240607);
  std::vector<sim::ScenarioView> cameras;
  std::vector<std::vector<ViewObservation>> views;
  for (int k = 0; k < c.cameras; ++k) {
    cameras.push_back(cameraAt(k * c.stepDegrees));
    views.push_back(observe(truth, camera, cameras.back(), c.noisePx, rng));
    ASSERT_EQ(views.back().size(), truth.size()) << "view " << k;
  }

  const Result result = solve(views, camera);
  ASSERT_NE(result, nullptr);
  expectWellFormed(*result);
  EXPECT_EQ(result->planar, 0);
  EXPECT_EQ(result->filledCount, 0);
  EXPECT_EQ(result->repairedOutliers, 0);
  EXPECT_EQ(result->triangulatedCount, c.pixels);

  double scale = 0;
  const sim::AlignmentError error = compare(*result, truth, &scale);
  std::printf(
      "[ accuracy ] %s: median %.2e p95 %.2e max %.2e, %d of %d "
      "triangulated, %d filled\n",
      c.name, error.median, error.p95, error.maximum, result->triangulatedCount,
      c.pixels, result->filledCount);
  EXPECT_EQ(error.count, c.pixels);
  EXPECT_LT(error.median, c.maxMedian);
  EXPECT_LT(error.p95, c.maxP95);

  // The reconstruction's unit is the distance between the first two
  // cameras: normalised points times the largest extent are in that unit.
  const float largest =
      std::max({result->extentU, result->extentV, result->extentW});
  const double baseline = distanceBetweenCentres(cameras[0], cameras[1]);
  EXPECT_NEAR(scale / largest, baseline, 0.05 * baseline);
}

const RoundTrip kRoundTrips[] = {
    {"cone_2cams_20deg_exact", coneLayout, 300, 2, 20, 0.0, 1e-3, 3e-3},
    {"cone_3cams_10deg_exact", coneLayout, 300, 3, 10, 0.0, 1e-3, 3e-3},
    {"cone_3cams_40deg_exact", coneLayout, 300, 3, 40, 0.0, 1e-3, 3e-3},
    {"helix_2cams_10deg_exact", helixLayout, 250, 2, 10, 0.0, 1e-3, 3e-3},
    {"helix_2cams_40deg_exact", helixLayout, 250, 2, 40, 0.0, 1e-3, 3e-3},
    {"helix_3cams_20deg_exact", helixLayout, 250, 3, 20, 0.0, 1e-3, 3e-3},
    {"cone_2cams_20deg_noise", coneLayout, 300, 2, 20, 0.5, 0.02, 0.05},
    {"cone_3cams_10deg_noise", coneLayout, 300, 3, 10, 0.5, 0.03, 0.08},
    {"cone_3cams_40deg_noise", coneLayout, 300, 3, 40, 0.5, 0.02, 0.05},
    {"helix_2cams_10deg_noise", helixLayout, 250, 2, 10, 0.5, 0.03, 0.08},
    {"helix_2cams_40deg_noise", helixLayout, 250, 2, 40, 0.5, 0.02, 0.05},
    {"helix_3cams_20deg_noise", helixLayout, 250, 3, 20, 0.5, 0.02, 0.05},
};

INSTANTIATE_TEST_SUITE_P(Layouts, SfmRoundTrip, testing::ValuesIn(kRoundTrips),
                         [](const testing::TestParamInfo<RoundTrip>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Which observations take part.

// A helix seen exactly from three cameras 20 degrees apart, to be edited
// case by case.
class SfmInputs : public testing::Test {
 protected:
  static constexpr int kPixels = 240;

  void SetUp() override {
    truth_ = helixLayout(kPixels);
    std::mt19937 rng(1);
    for (int k = 0; k < 3; ++k) {
      views_.push_back(observe(truth_, camera_, cameraAt(k * 20.0), 0, rng));
    }
  }

  // Keeps the observations of view v whose id passes `keep`.
  template <typename Keep>
  void filterView(int v, Keep keep) {
    std::vector<ViewObservation> kept;
    for (const ViewObservation& o : views_[v]) {
      if (keep(o.lightId)) kept.push_back(o);
    }
    views_[v] = kept;
  }

  const ViewObservation& find(int v, std::int32_t id) const {
    for (const ViewObservation& o : views_[v]) {
      if (o.lightId == id) return o;
    }
    ADD_FAILURE() << "no id " << id << " in view " << v;
    return views_[v].front();
  }

  std::vector<Vec3> truth_;
  sim::ScenarioCamera camera_;
  std::vector<std::vector<ViewObservation>> views_;
};

TEST_F(SfmInputs, TheBasePairMustShareEightMeasuredPixels) {
  const auto original = views_;
  for (const int shared : {7, 8}) {
    SCOPED_TRACE(shared);
    views_ = original;
    // Spread the shared pixels along the helix; the third view sees all.
    std::vector<std::int32_t> ids;
    for (int i = 0; i < shared; ++i) ids.push_back(5 + i * 29);
    filterView(1, [&](std::int32_t id) {
      return std::find(ids.begin(), ids.end(), id) != ids.end();
    });
    // Estimated observations of every other pixel do not count.
    for (int i = 0; i < kPixels; ++i) {
      if (std::find(ids.begin(), ids.end(), i) != ids.end()) continue;
      ViewObservation o = find(0, i);
      o.estimated = true;
      views_[1].push_back(o);
    }
    const Result result = solve(views_, camera_);
    if (shared == 7) {
      EXPECT_EQ(result, nullptr);
      continue;
    }
    // Eight are enough: the third view is resected against them, and every
    // pixel the first and the third view measured is triangulated.
    ASSERT_NE(result, nullptr);
    expectWellFormed(*result);
    EXPECT_EQ(result->triangulatedCount, kPixels);
    EXPECT_LT(compare(*result, truth_).p95, 1e-3);
  }
}

TEST_F(SfmInputs, AFurtherViewNeedsSixBasePairPoints) {
  // The base pair shares ids below 120; the third view sees ids from 120 on
  // and a few spread over the shared ones.
  filterView(1, [](std::int32_t id) { return id < 120; });
  std::vector<std::vector<ViewObservation>> basePair = {views_[0], views_[1]};
  basePair[0].erase(
      std::remove_if(basePair[0].begin(), basePair[0].end(),
                     [](const ViewObservation& o) { return o.lightId >= 120; }),
      basePair[0].end());
  const Result twoView = solve(basePair, camera_);
  ASSERT_NE(twoView, nullptr);
  EXPECT_EQ(twoView->triangulatedCount, 120);

  const auto third = views_[2];
  for (const int matches : {5, 6}) {
    SCOPED_TRACE(matches);
    views_[2] = third;
    filterView(2, [&](std::int32_t id) {
      return id >= 120 || (id % 20 == 10 && id < 10 + 20 * matches);
    });
    const Result result = solve(views_, camera_);
    ASSERT_NE(result, nullptr);
    expectWellFormed(*result);
    if (matches == 5) {
      // Left out: ids from 120 on are then measured in the first view only,
      // past the last triangulated id, so they are not even filled.
      EXPECT_EQ(result->triangulatedCount, 120);
      EXPECT_EQ(result->filledCount, 0);
      EXPECT_TRUE(samePoints(*result, *twoView));
    } else {
      EXPECT_EQ(result->triangulatedCount, kPixels);
      EXPECT_EQ(result->filledCount, 0);
      EXPECT_LT(compare(*result, truth_).p95, 1e-3);
    }
  }
}

TEST_F(SfmInputs, EstimatedObservationsNeverTakePart) {
  const Result clean = solve(views_, camera_);
  ASSERT_NE(clean, nullptr);

  // Far-off estimated observations: after a measured one of the same id,
  // for ids no view measured, and for ids beyond the prop.
  for (auto& view : views_) {
    const std::size_t measured = view.size();
    for (std::size_t i = 0; i < measured; i += 7) {
      view.push_back({view[i].lightId, 3.0f, 700.0f, true});
    }
    view.push_back({kPixels + 5, 100.0f, 100.0f, true});
  }
  filterView(0, [](std::int32_t id) { return id != 50; });
  filterView(1, [](std::int32_t id) { return id != 50; });
  filterView(2, [](std::int32_t id) { return id != 50; });
  for (auto& view : views_) view.push_back({50, 640.0f, 360.0f, true});

  const Result result = solve(views_, camera_);
  ASSERT_NE(result, nullptr);
  expectWellFormed(*result);
  EXPECT_EQ(result->triangulatedCount, kPixels - 1);
  // Id 50 is nowhere measured, so it is neither solved nor filled.
  EXPECT_EQ(result->filledCount, 0);
  EXPECT_EQ(result->pointCount, kPixels - 1);
  for (int i = 0; i < result->pointCount; ++i) {
    EXPECT_NE(result->points[i].lightId, 50);
  }
  EXPECT_LT(compare(*result, truth_).p95, 1e-3);
}

TEST_F(SfmInputs, APixelMeasuredInOneViewOnlyIsFilled) {
  // Ids 100..104 only in the first view (estimated in the others), id 0
  // only in the first view: it lies before the first triangulated id.
  for (int v = 1; v < 3; ++v) {
    for (ViewObservation& o : views_[v]) {
      if ((o.lightId >= 100 && o.lightId <= 104) || o.lightId == 0) {
        o.estimated = true;
      }
    }
  }
  const Result result = solve(views_, camera_);
  ASSERT_NE(result, nullptr);
  expectWellFormed(*result);
  EXPECT_EQ(result->triangulatedCount, kPixels - 6);
  EXPECT_EQ(result->filledCount, 5);
  EXPECT_EQ(result->pointCount, kPixels - 1);
  EXPECT_EQ(result->points[0].lightId, 1);

  // Normalising is affine, so the filled points lie evenly between the
  // points of ids 99 and 105.
  const SfmPoint* byId[kPixels] = {};
  for (int i = 0; i < result->pointCount; ++i) {
    byId[result->points[i].lightId] = &result->points[i];
  }
  ASSERT_TRUE(byId[99] && byId[105]);
  EXPECT_EQ(byId[99]->interpolated, 0u);
  EXPECT_EQ(byId[105]->interpolated, 0u);
  for (int id = 100; id <= 104; ++id) {
    SCOPED_TRACE(id);
    ASSERT_NE(byId[id], nullptr);
    EXPECT_EQ(byId[id]->interpolated, 1u);
    const float f = (id - 99) / 6.0f;
    EXPECT_NEAR(byId[id]->x, byId[99]->x + (byId[105]->x - byId[99]->x) * f,
                1e-5);
    EXPECT_NEAR(byId[id]->y, byId[99]->y + (byId[105]->y - byId[99]->y) * f,
                1e-5);
    EXPECT_NEAR(byId[id]->z, byId[99]->z + (byId[105]->z - byId[99]->z) * f,
                1e-5);
  }
}

TEST_F(SfmInputs, ALaterObservationOfAnIdReplacesAnEarlierOne) {
  const Result clean = solve(views_, camera_);
  ASSERT_NE(clean, nullptr);
  const ViewObservation right = find(1, 60);
  const ViewObservation wrong = {60, right.x + 80.0f, right.y - 50.0f, false};

  // `first` in the observation's place, `second` at the end of the view.
  auto withRepeat = [&](ViewObservation first, ViewObservation second) {
    std::vector<std::vector<ViewObservation>> views = views_;
    for (ViewObservation& o : views[1]) {
      if (o.lightId == 60) o = first;
    }
    views[1].push_back(second);
    return solve(views, camera_);
  };
  const Result wrongFirst = withRepeat(wrong, right);
  ASSERT_NE(wrongFirst, nullptr);
  EXPECT_TRUE(samePoints(*wrongFirst, *clean));

  const Result wrongLast = withRepeat(right, wrong);
  ASSERT_NE(wrongLast, nullptr);
  EXPECT_FALSE(samePoints(*wrongLast, *clean));
}

TEST(SfmSolve, NeedsAtLeastTwoViews) {
  const std::vector<Vec3> truth = helixLayout(100);
  const sim::ScenarioCamera camera;
  std::mt19937 rng(1);
  const std::vector<ViewObservation> observations =
      observe(truth, camera, cameraAt(0), 0, rng);
  SfmView view;
  view.observations = observations.data();
  view.count = observations.size();
  view.imageWidth = 1280;
  view.imageHeight = 720;
  const float K[9] = {1100, 0, 640, 0, 1100, 360, 0, 0, 1};
  std::copy(std::begin(K), std::end(K), view.K);
  const SfmView views[2] = {view, view};

  EXPECT_EQ(sfm_solve(views, 1), nullptr);
  EXPECT_EQ(sfm_solve(views, 0), nullptr);
  EXPECT_EQ(sfm_solve(nullptr, 2), nullptr);
  sfm_free_result(nullptr);
}

// A matrix of pixels, exactly flat or with a shallow relief of a few
// centimetres, counts as planar: every z and extentW are 0. (Two cameras
// only for the exactly flat one: a flat set cannot fix a further camera.)
TEST(SfmSolve, AFlatGridComesOutPlanar) {
  struct Case {
    const char* name;
    double reliefMetres;
    int cameras;
    double stepDegrees;
  };
  const Case cases[] = {
      {"flat_2cams_10deg", 0.0, 2, 10},
      {"relief_2cams_10deg", 0.03, 2, 10},
      {"relief_3cams_20deg", 0.03, 3, 20},
      {"relief_3cams_40deg", 0.03, 3, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Vec3> flat = sim::matrixLayout(196);  // 1.3 m square
    std::vector<Vec3> truth = flat;
    for (Vec3& p : truth) {
      p.z = c.reliefMetres * std::sin(p.x * 7.0) * std::cos(p.y * 5.0);
    }
    const sim::ScenarioCamera camera;
    std::mt19937 rng(2);
    std::vector<std::vector<ViewObservation>> views;
    for (int k = 0; k < c.cameras; ++k) {
      views.push_back(
          observe(truth, camera, cameraAt(k * c.stepDegrees), 0, rng));
    }
    const Result result = solve(views, camera);
    ASSERT_NE(result, nullptr);
    expectWellFormed(*result);
    EXPECT_EQ(result->triangulatedCount, 196);
    EXPECT_EQ(result->planar, 1);
    EXPECT_EQ(result->extentW, 0.0f);
    for (int i = 0; i < result->pointCount; ++i) {
      EXPECT_EQ(result->points[i].z, 0.0f);
    }
    // The relief is all that is lost: in the plane the layout is kept.
    const sim::AlignmentError error = compare(*result, flat);
    std::printf(
        "[ accuracy ] %s: in-plane median %.2e p95 %.2e, rmsOffPlane "
        "%.3g of extentU %.3g\n",
        c.name, error.median, error.p95, result->rmsOffPlane, result->extentU);
    EXPECT_LT(error.p95, 1e-3);
  }
}

// The reprojection error reports how well the cameras agree, in image
// pixels: only pixels triangulated from three or more views count, since
// two views fit any field of view alike. With the right focal length the
// noise-free views reproject exactly; a focal length 20 % off cannot be
// fitted by the third view, while two views still fit it.
// A decoder reads a few ids wrongly: the pixel's observation in one view
// then belongs to another light. A handful of such pairs among a few hundred
// must not tilt the poses the solve builds the cloud from.
TEST(SfmSolve, AFewWronglyReadIdsDoNotTiltThePoses) {
  const std::vector<Vec3> pixels = coneLayout(200);
  sim::ScenarioCamera camera;
  const double yaws[] = {0, 20, -20};
  std::mt19937 rng(11);
  std::vector<std::vector<ViewObservation>> views;
  for (const double yaw : yaws) {
    views.push_back(observe(pixels, camera, cameraAt(yaw), 0.1, rng));
  }
  // Far-apart lights trade ids in the second and in the third view.
  for (std::size_t v = 1; v < 3; ++v) {
    for (std::size_t k = 0; k < 3; ++k) {
      std::swap(views[v][10 + 7 * k + v].lightId,
                views[v][150 - 9 * k - v].lightId);
    }
  }
  const Result result = solve(views, camera);
  ASSERT_NE(result, nullptr);
  EXPECT_GE(result->multiViewCount, 180);
  // The wrongly read pixels reproject badly and raise the figure a little;
  // poses tilted by them leave every pixel several pixels off.
  EXPECT_LT(result->rmsReprojection, 2.0);
  double scale = 0.0;
  const sim::AlignmentError error = compare(*result, pixels, &scale);
  EXPECT_LT(error.median, 0.01);
}

TEST(SfmSolve, ReprojectionErrorTestsTheFocalLength) {
  struct Case {
    const char* name;
    int views;
    double focalScale;  // of the focal length the solve assumes
    bool multiView;
    double leastPx;
    double mostPx;
  };
  const Case cases[] = {
      {"three views, true focal", 3, 1.0, true, 0.0, 0.05},
      {"three views, focal 20 % short", 3, 0.8, true, 0.5, 12.0},
      {"three views, focal 20 % long", 3, 1.2, true, 0.5, 12.0},
      {"two views, focal 20 % short", 2, 0.8, false, 0.0, 0.0},
  };
  const std::vector<Vec3> pixels = coneLayout(120);
  sim::ScenarioCamera camera;
  const double yaws[] = {0, 20, -20};
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<ViewObservation>> views;
    for (int v = 0; v < c.views; ++v) {
      views.push_back(observe(pixels, camera, cameraAt(yaws[v]), 0.0, rng));
    }
    sim::ScenarioCamera assumed = camera;
    assumed.fx *= c.focalScale;
    assumed.fy *= c.focalScale;
    const Result result = solve(views, assumed);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->triangulatedCount, 120);
    EXPECT_EQ(result->multiViewCount, c.multiView ? 120 : 0);
    EXPECT_GE(result->rmsReprojection, c.leastPx);
    EXPECT_LE(result->rmsReprojection, c.mostPx);
  }
}

}  // namespace
}  // namespace nsc
