#include "reconstruct/point_cloud.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "reconstruct/geometry.h"
#include "reconstruct/sfm.h"

namespace nsc {
namespace {

struct FreeResult {
  void operator()(SfmResult* result) const { sfm_free_result(result); }
};
using ResultOwner = std::unique_ptr<SfmResult, FreeResult>;

// Pixels 1..n one unit apart along the x axis.
PointMap straightChain(std::int32_t n) {
  PointMap points;
  for (std::int32_t id = 1; id <= n; ++id) {
    points[id] = {static_cast<float>(id), 0.0f, 0.0f};
  }
  return points;
}

IdSet idRange(std::int32_t first, std::int32_t last) {
  IdSet ids;
  for (std::int32_t id = first; id <= last; ++id) ids.insert(id);
  return ids;
}

IdSet idsOf(const PointMap& points) {
  IdSet ids;
  for (const auto& [id, p] : points) ids.insert(id);
  return ids;
}

// The interpolation the finishing uses: `lower + (upper - lower) * f`
// component by component, with f formed from the id differences in float.
Point3f between(const Point3f& lower, const Point3f& upper, std::int32_t id,
                std::int32_t lowerId, std::int32_t upperId) {
  const float f =
      static_cast<float>(id - lowerId) / static_cast<float>(upperId - lowerId);
  return {lower.x + (upper.x - lower.x) * f, lower.y + (upper.y - lower.y) * f,
          lower.z + (upper.z - lower.z) * f};
}

void expectSamePoints(const PointMap& expected, const PointMap& actual) {
  ASSERT_EQ(idsOf(expected), idsOf(actual));
  for (const auto& [id, p] : expected) {
    const Point3f& q = actual.at(id);
    EXPECT_FLOAT_EQ(p.x, q.x) << "id " << id;
    EXPECT_FLOAT_EQ(p.y, q.y) << "id " << id;
    EXPECT_FLOAT_EQ(p.z, q.z) << "id " << id;
  }
}

bool finite(const SfmPoint& p) {
  return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

// ---------------------------------------------------------------------------
// Chain repair.

TEST(RepairChainOutliers, PutsASingleJumpBackBetweenItsNeighbours) {
  PointMap points = straightChain(10);
  points[5] = {5.0f, 10.0f, 0.0f};

  EXPECT_EQ(repairChainOutliers(points), 1);

  expectSamePoints(straightChain(10), points);
}

struct RepairCase {
  std::string name;
  PointMap points;
  std::int32_t replaced;
  PointMap expected;
};

// The chain of ids 1..7 along x with id 4 lifted off it to `(1.5, y)`,
// between ids 3 at the origin and 5 at x = 3, the others one unit apart.
PointMap liftedChain(float y) {
  return {{1, {-2, 0, 0}}, {2, {-1, 0, 0}}, {3, {0, 0, 0}}, {4, {1.5f, y, 0}},
          {5, {3, 0, 0}},  {6, {4, 0, 0}},  {7, {5, 0, 0}}};
}

std::vector<RepairCase> repairCases() {
  std::vector<RepairCase> cases;
  {
    // Far from its only neighbour, an end of the chain stays where it is.
    PointMap ends = straightChain(6);
    ends[1] = {0, 50, 0};
    ends[6] = {6, 0, -40};
    cases.push_back({"ends are never outliers", ends, 0, ends});
  }
  // Median step 1 and both distances of id 4 exactly 2.5: not beyond.
  cases.push_back(
      {"exactly 2.5 median steps", liftedChain(2.0f), 0, liftedChain(2.0f)});
  {
    PointMap repaired = liftedChain(2.001f);
    repaired[4] = {1.5f, 0, 0};
    cases.push_back(
        {"just beyond 2.5 median steps", liftedChain(2.001f), 1, repaired});
  }
  {
    // Both are tested where they lay, and both are interpolated between the
    // good ids 4 and 7. Had id 5 been moved first, id 6 would lie within
    // reach of it and stay.
    PointMap pair = straightChain(10);
    pair[5] = {5, 10, 0};
    pair[6] = {6, -3, 0};
    cases.push_back({"two adjacent outliers", pair, 2, straightChain(10)});
  }
  {
    // Most steps are 0, so the median is 0 and nothing counts as a jump.
    const PointMap still = {{1, {0, 0, 0}}, {2, {0, 0, 0}}, {3, {0, 0, 0}},
                            {4, {9, 0, 0}}, {5, {0, 0, 0}}, {6, {0, 0, 0}}};
    cases.push_back({"median step 0", still, 0, still});
  }
  {
    const PointMap two = {{1, {0, 0, 0}}, {2, {100, 0, 0}}};
    cases.push_back({"two points", two, 0, two});
  }
  {
    // Gaps in the ids: the replacement sits at the id's share of the way
    // between its good neighbours 10 and 40.
    PointMap sparse = {{1, {0, 0, 0}},  {10, {1, 0, 0}}, {20, {2, 30, 0}},
                       {40, {3, 0, 0}}, {41, {4, 0, 0}}, {42, {5, 0, 0}}};
    PointMap repaired = sparse;
    repaired[20] = between(sparse[10], sparse[40], 20, 10, 40);
    cases.push_back({"ids with gaps", sparse, 1, repaired});
  }
  return cases;
}

TEST(RepairChainOutliers, Cases) {
  for (RepairCase& c : repairCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repairChainOutliers(c.points), c.replaced);
    expectSamePoints(c.expected, c.points);
  }
}

// ---------------------------------------------------------------------------
// The whole finishing.

TEST(FinalizePointCloud, RepairedOutlierStaysTriangulated) {
  PointMap points = straightChain(10);
  points[5] = {5.0f, 10.0f, 0.0f};

  ResultOwner result(finalizePointCloud(points, idRange(1, 10), 10));

  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->pointCount, 10);
  EXPECT_EQ(result->triangulatedCount, 10);
  EXPECT_EQ(result->repairedOutliers, 1);
  EXPECT_EQ(result->filledCount, 0);
  expectSamePoints(straightChain(10), points);
  // Back on the line, the ten points are evenly spaced over the unit extent.
  for (std::int32_t k = 0; k < 10; ++k) {
    const SfmPoint& p = result->points[k];
    EXPECT_EQ(p.lightId, k + 1);
    EXPECT_EQ(p.interpolated, 0u);
    EXPECT_NEAR(std::fabs(p.x), std::fabs(k / 9.0f - 0.5f), 1e-5);
    EXPECT_NEAR(p.y, 0.0f, 1e-5);
    EXPECT_EQ(p.z, 0.0f);
  }
  EXPECT_NEAR(result->extentU, 9.0f, 1e-4);
}

TEST(FinalizePointCloud, FillsGapsBetweenTriangulatedNeighbours) {
  PointMap points = {
      {1, {0, 0, 0}}, {2, {1, 0, 0}}, {3, {2, 0, 0}}, {7, {6, 4, 2}}};
  const PointMap triangulated = points;

  ResultOwner result(finalizePointCloud(points, idRange(1, 7), 4));

  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->pointCount, 7);
  EXPECT_EQ(result->triangulatedCount, 4);
  EXPECT_EQ(result->filledCount, 3);
  EXPECT_EQ(result->repairedOutliers, 0);
  // The caller's map now holds the filled points, a quarter of the way from
  // 3 to 7 each.
  PointMap expected = triangulated;
  expected[4] = {3, 1, 0.5f};
  expected[5] = {4, 2, 1};
  expected[6] = {5, 3, 1.5f};
  expectSamePoints(expected, points);
  for (std::int32_t k = 0; k < 7; ++k) {
    const SfmPoint& p = result->points[k];
    EXPECT_EQ(p.lightId, k + 1);
    EXPECT_EQ(p.interpolated, p.lightId >= 4 && p.lightId <= 6 ? 1u : 0u)
        << "id " << p.lightId;
  }
}

TEST(FinalizePointCloud, EachGapUsesItsNearestTriangulatedIds) {
  PointMap points = {{1, {0, 0, 0}}, {4, {3, 0, 0}}, {6, {3, 2, 0}}};

  ResultOwner result(finalizePointCloud(points, idRange(1, 6), 3));

  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->filledCount, 3);
  EXPECT_EQ(result->pointCount, 6);
  expectSamePoints({{1, {0, 0, 0}},
                    {2, {1, 0, 0}},
                    {3, {2, 0, 0}},
                    {4, {3, 0, 0}},
                    {5, {3, 1, 0}},
                    {6, {3, 2, 0}}},
                   points);
}

TEST(FinalizePointCloud, NeverExtrapolatesBeyondTheTriangulatedIds) {
  PointMap points = {
      {3, {0, 0, 0}}, {4, {1, 0, 0}}, {5, {1, 1, 0}}, {6, {1, 1, 1}}};

  ResultOwner result(finalizePointCloud(points, idRange(1, 9), 4));

  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->pointCount, 4);
  EXPECT_EQ(result->filledCount, 0);
  EXPECT_EQ(idsOf(points), idRange(3, 6));
  for (std::int32_t k = 0; k < 4; ++k) {
    EXPECT_EQ(result->points[k].lightId, k + 3);
    EXPECT_EQ(result->points[k].interpolated, 0u);
  }
}

TEST(FinalizePointCloud, NeedsThreePoints) {
  const std::vector<PointMap> tooFew = {
      {}, {{1, {0, 0, 0}}}, {{1, {0, 0, 0}}, {2, {1, 2, 3}}}};
  for (PointMap points : tooFew) {
    SCOPED_TRACE(points.size());
    // Gaps that filling would close do not count.
    EXPECT_EQ(finalizePointCloud(points, idRange(1, 20), 2), nullptr);
  }
  PointMap three = {{1, {0, 0, 0}}, {2, {1, 0, 0}}, {3, {1, 1, 0}}};
  ResultOwner result(finalizePointCloud(three, idRange(1, 3), 3));
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->pointCount, 3);
}

TEST(SfmFreeResult, IgnoresNull) { sfm_free_result(nullptr); }

// Clouds with no width (a line) or no size at all (one spot) are absorbed by
// the floor of the extents and the length tests of the axes: no NaN.
TEST(FinalizePointCloud, DegenerateClouds) {
  struct Case {
    std::string name;
    PointMap points;
    float extentU;    // 0: the floor
    bool flatAcross;  // the second axis sees no spread either
  };
  PointMap axisLine, slantedLine, spot;
  for (std::int32_t id = 1; id <= 5; ++id) {
    const float t = static_cast<float>(id);
    axisLine[id] = {1, t, 2};
    slantedLine[id] = {t, 2 * t, 3 * t};
    spot[id] = {2, 3, 4};
  }
  const Case cases[] = {
      {"on a line along an axis", axisLine, 4, true},
      {"on a slanted line", slantedLine, 4 * std::sqrt(14.0f), false},
      {"at one point", spot, 0, true}};

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PointMap points = c.points;
    ResultOwner result(finalizePointCloud(points, idsOf(points), 5));
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->pointCount, 5);
    EXPECT_EQ(result->repairedOutliers, 0);
    if (c.extentU == 0) {
      EXPECT_EQ(result->extentU, 0.0001f);
    } else {
      EXPECT_NEAR(result->extentU, c.extentU, 1e-4);
    }
    if (c.flatAcross) {
      EXPECT_EQ(result->extentV, 0.0001f);
    } else {
      EXPECT_GE(result->extentV, 0.0001f);
    }
    EXPECT_EQ(result->extentW, 0.0f);
    EXPECT_EQ(result->planar, 1);
    EXPECT_TRUE(std::isfinite(result->rmsOffPlane));
    for (std::int32_t k = 0; k < result->pointCount; ++k) {
      const SfmPoint& p = result->points[k];
      EXPECT_TRUE(finite(p)) << "id " << p.lightId;
      EXPECT_EQ(p.z, 0.0f);
      if (c.extentU == 0) {
        EXPECT_EQ(p.x, 0.0f);
      }
      if (c.flatAcross) {
        EXPECT_EQ(p.y, 0.0f);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Normalisation.

// A 5 x 3 grid, one unit apart, on a tilted plane through (1, 2, 3).
PointMap tiltedGrid() {
  const float s = std::sqrt(0.5f);
  const std::array<float, 3> along = {s, s, 0};
  const std::array<float, 3> across = {0, 0, 1};
  PointMap points;
  std::int32_t id = 1;
  for (int j = 0; j < 3; ++j) {
    for (int i = 0; i < 5; ++i) {
      points[id++] = {1 + i * along[0] + j * across[0],
                      2 + i * along[1] + j * across[1],
                      3 + i * along[2] + j * across[2]};
    }
  }
  return points;
}

TEST(NormalizePointCloud, FlatGridIsPlanar) {
  const NormalizedCloud cloud = normalizePointCloud(tiltedGrid(), {3, 8});

  EXPECT_TRUE(cloud.planar);
  EXPECT_EQ(cloud.extentW, 0.0f);
  EXPECT_NEAR(cloud.extentU, 4.0f, 1e-4);
  EXPECT_NEAR(cloud.extentV, 2.0f, 1e-4);
  EXPECT_LT(cloud.rmsOffPlane, 1e-5);
  ASSERT_EQ(cloud.points.size(), 15u);
  float minX = 1, maxX = -1, minY = 1, maxY = -1;
  for (std::size_t k = 0; k < cloud.points.size(); ++k) {
    const SfmPoint& p = cloud.points[k];
    EXPECT_EQ(p.lightId, static_cast<std::int32_t>(k) + 1);
    EXPECT_EQ(p.z, 0.0f);
    EXPECT_EQ(p.interpolated, p.lightId == 3 || p.lightId == 8 ? 1u : 0u);
    minX = std::min(minX, p.x);
    maxX = std::max(maxX, p.x);
    minY = std::min(minY, p.y);
    maxY = std::max(maxY, p.y);
  }
  // Divided by the larger extent, 4.
  EXPECT_NEAR(maxX - minX, 1.0f, 1e-5);
  EXPECT_NEAR(maxY - minY, 0.5f, 1e-5);
}

// Principal axes follow the spread (sum of squares), extents the reach: along
// x many points at +-1 spread most, along y six points at +-1.5, along z two
// points at +-2 spread least but reach farthest.
PointMap crossCloud() {
  PointMap points;
  std::int32_t id = 1;
  for (int k = 0; k < 20; ++k) points[id++] = {k % 2 ? 1.0f : -1.0f, 0, 0};
  for (int k = 0; k < 6; ++k) points[id++] = {0, k % 2 ? 1.5f : -1.5f, 0};
  points[id++] = {0, 0, 2};
  points[id++] = {0, 0, -2};
  return points;
}

TEST(NormalizePointCloud, SolidCloudKeepsDepthAndUsesLargestExtent) {
  const PointMap points = crossCloud();
  const NormalizedCloud cloud = normalizePointCloud(points, {});

  EXPECT_FALSE(cloud.planar);
  EXPECT_NEAR(cloud.extentU, 2.0f, 1e-4);
  EXPECT_NEAR(cloud.extentV, 3.0f, 1e-4);
  EXPECT_NEAR(cloud.extentW, 4.0f, 1e-4);
  EXPECT_NEAR(cloud.rmsOffPlane, std::sqrt(8.0f / 28.0f), 1e-4);
  ASSERT_EQ(cloud.points.size(), points.size());
  for (const SfmPoint& p : cloud.points) {
    const Point3f& q = points.at(p.lightId);
    EXPECT_EQ(p.interpolated, 0u);
    // A rotation about the centroid (the origin) and the scale 1/4.
    EXPECT_NEAR(std::fabs(p.x), std::fabs(q.x) / 4, 1e-5) << p.lightId;
    EXPECT_NEAR(std::fabs(p.y), std::fabs(q.y) / 4, 1e-5) << p.lightId;
    EXPECT_NEAR(std::fabs(p.z), std::fabs(q.z) / 4, 1e-5) << p.lightId;
  }
}

TEST(NormalizePointCloud, PlanarCloudIsScaledByItsOffPlaneReachToo) {
  // A 41 x 21 grid in z = 0 and two points 30 off it: the RMS stays below
  // 8 % of the extent, but the reach off the plane (60) is the largest.
  PointMap points;
  std::int32_t id = 1;
  for (int j = -10; j <= 10; ++j) {
    for (int i = -20; i <= 20; ++i) {
      points[id++] = {static_cast<float>(i), static_cast<float>(j), 0};
    }
  }
  points[id++] = {0, 0, 30};
  points[id++] = {0, 0, -30};

  const NormalizedCloud cloud = normalizePointCloud(points, {});

  EXPECT_TRUE(cloud.planar);
  EXPECT_EQ(cloud.extentW, 0.0f);
  EXPECT_NEAR(cloud.extentU, 40.0f, 1e-3);
  EXPECT_NEAR(cloud.extentV, 20.0f, 1e-3);
  float minX = 1, maxX = -1;
  for (const SfmPoint& p : cloud.points) {
    EXPECT_EQ(p.z, 0.0f);
    minX = std::min(minX, p.x);
    maxX = std::max(maxX, p.x);
  }
  EXPECT_NEAR(maxX - minX, 40.0f / 60.0f, 1e-4);
}

// ---------------------------------------------------------------------------
// The small helpers.

TEST(MedianOf, Cases) {
  struct Case {
    std::vector<float> values;
    float median;
  };
  const Case cases[] = {{{}, 0.0f},
                        {{7}, 7.0f},
                        {{3, 1, 2}, 2.0f},
                        {{5, 1}, 3.0f},
                        {{4, 1, 3, 2}, 2.5f},
                        {{9, -1, 9, 0, 2}, 2.0f},
                        {{0.5f, 0.25f}, 0.375f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.values));
    EXPECT_EQ(medianOf(c.values), c.median);
  }
}

TEST(PrincipalAxis, FindsTheDominantEigenvector) {
  struct Case {
    std::string name;
    std::array<float, 9> M;
    std::array<float, 3> axis;
  };
  const float r = std::sqrt(0.5f);
  const Case cases[] = {
      {"diagonal", {1, 0, 0, 0, 5, 0, 0, 0, 2}, {0, 1, 0}},
      {"coupled", {2, 1, 0, 1, 2, 0, 0, 0, 1}, {r, r, 0}},
      {"full", {4, 1, 1, 1, 4, 1, 1, 1, 4}, {0.57735f, 0.57735f, 0.57735f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::array<float, 3> v = principalAxis(c.M.data(), 40);
    EXPECT_NEAR(std::hypot(v[0], v[1], v[2]), 1.0f, 1e-5);
    EXPECT_NEAR(
        std::fabs(v[0] * c.axis[0] + v[1] * c.axis[1] + v[2] * c.axis[2]), 1.0f,
        1e-5);
  }
}

TEST(PrincipalAxis, KeepsTheStartDirectionWithoutIterationsOrSpread) {
  const float zero[9] = {};
  const float spread[9] = {1, 0, 0, 0, 5, 0, 0, 0, 2};
  const std::array<float, 3> fromZero = principalAxis(zero, 40);
  const std::array<float, 3> unrun = principalAxis(spread, 0);
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(fromZero[k], 1 / std::sqrt(3.0f), 1e-6);
    EXPECT_NEAR(unrun[k], 1 / std::sqrt(3.0f), 1e-6);
  }
}

}  // namespace
}  // namespace nsc
