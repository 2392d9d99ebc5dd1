/*
 * Finishes a triangulated point cloud keyed by pixel id. repairChainOutliers moves single-id jumps
 * back onto the id chain. finalizePointCloud then fills the ids of allIds that are missing,
 * interpolating between the nearest solved ids. normalizePointCloud rotates the cloud onto the
 * principal axes of its scatter matrix (found by power iteration in principalAxis), divides it by
 * its largest extent and tests whether it is flat. finalizePointCloud runs these steps in that
 * order, changes the caller's map in place, and copies the outcome into a calloc'd SfmResult whose
 * point buffer comes from malloc.
 */
#include "reconstruct/point_cloud.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>

namespace nsc {

namespace {

float distance(const Point3f& a, const Point3f& b) {
  const float dx = a.x - b.x;
  const float dy = a.y - b.y;
  const float dz = a.z - b.z;
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// The point `id` of the way from `lower` to `upper` along the id order.
Point3f interpolateById(std::int32_t id, std::int32_t lowerId,
                        const Point3f& lower, std::int32_t upperId,
                        const Point3f& upper) {
  // f is the id's share of the id gap; for example, id 20 between ids 10 and 40 gives f = 10 / 30
  // = 1/3. The ids must differ, and callers pass lower < id < upper, so f lies strictly between 0
  // and 1.
  const float f =
      static_cast<float>(id - lowerId) / static_cast<float>(upperId - lowerId);
  return Point3f{lower.x + (upper.x - lower.x) * f,
                 lower.y + (upper.y - lower.y) * f,
                 lower.z + (upper.z - lower.z) * f};
}

float dot(const std::array<float, 3>& a, const std::array<float, 3>& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Divides v by its length when that length is > 0.
void normalizeInPlace(std::array<float, 3>& v) {
  const float length = std::sqrt(dot(v, v));
  // A zero vector is left as it is rather than divided by zero.
  if (length > 0.0f) {
    for (float& value : v) value /= length;
  }
}

}  // namespace

// The vector is taken by value, so sorting never touches the caller's data; for example, {4, 1, 3,
// 2} sorts to 1 2 3 4, middle is 2, and the even count gives (2 + 3) / 2 = 2.5.
float medianOf(std::vector<float> values) {
  if (values.empty()) return 0.0f;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  if (values.size() % 2 == 1) return values[middle];
  return (values[middle - 1] + values[middle]) * 0.5f;
}

std::int32_t repairChainOutliers(PointMap& points) {
  // With fewer than three points there is no inner point that has two neighbours.
  if (points.size() < 3) return 0;
  std::vector<std::int32_t> ids;
  std::vector<Point3f> before;
  ids.reserve(points.size());
  before.reserve(points.size());
  // The map iterates in ascending id, so ids and before are sorted; before is a snapshot, so the
  // tests and interpolations below never see a replaced position.
  for (const auto& [id, point] : points) {
    ids.push_back(id);
    before.push_back(point);
  }
  const std::size_t n = ids.size();

  // steps[k - 1] is the distance between the chain neighbours k - 1 and k; n is at least 3 here,
  // so there are at least two steps.
  std::vector<float> steps(n - 1);
  for (std::size_t k = 1; k < n; ++k) {
    steps[k - 1] = distance(before[k - 1], before[k]);
  }
  const float median = medianOf(steps);
  // The negated test also returns 0 for a NaN median; when most steps are 0 the median is 0 and no
  // point can count as a jump.
  if (!(median > 0.0f)) return 0;

  // With a median step of 1 the limit is 2.5, and a point exactly 2.5 from both neighbours stays,
  // because the test below is strict.
  const float limit = 2.5f * median;
  std::vector<bool> outlier(n, false);
  bool any = false;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    // Both the step in and the step out must be long, so a single long step (a real gap between
    // two good points) flags nothing.
    if (steps[i - 1] > limit && steps[i] > limit) {
      outlier[i] = true;
      any = true;
    }
  }
  if (!any) return 0;

  // The first and the last id are never outliers, so every outlier has a
  // good id on either side.
  std::int32_t repaired = 0;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    if (!outlier[i]) continue;
    // Runs of adjacent outliers all interpolate between the same two good ids; for example,
    // outliers 5 and 6 in ids 1..10 both use ids 4 and 7.
    std::size_t lower = i - 1;
    while (outlier[lower]) --lower;
    std::size_t upper = i + 1;
    while (outlier[upper]) ++upper;
    // Both ends come from the snapshot, so earlier replacements in this loop never feed later
    // ones.
    points[ids[i]] = interpolateById(ids[i], ids[lower], before[lower],
                                     ids[upper], before[upper]);
    ++repaired;
  }
  return repaired;
}

std::array<float, 3> principalAxis(const float* M, int iterations) {
  // Starts from the diagonal direction; normalising makes it exactly unit, and that start is what
  // is returned when M is zero or iterations is 0.
  std::array<float, 3> v = {0.5773f, 0.5773f, 0.5773f};
  normalizeInPlace(v);
  for (int i = 0; i < iterations; ++i) {
    std::array<float, 3> w;
    for (int r = 0; r < 3; ++r) {
      w[r] = M[r * 3] * v[0] + M[r * 3 + 1] * v[1] + M[r * 3 + 2] * v[2];
    }
    const float length = std::sqrt(dot(w, w));
    // A vanishing product (a zero matrix, or v in its null space) keeps the last v instead of
    // dividing by zero.
    if (length < 1e-30f) break;
    for (int r = 0; r < 3; ++r) v[r] = w[r] / length;
  }
  return v;
}

NormalizedCloud normalizePointCloud(const PointMap& points,
                                    const IdSet& interpolatedIds) {
  NormalizedCloud cloud;
  // An empty map gives a cloud with no points, zero extents and planar false.
  if (points.empty()) return cloud;

  std::array<float, 3> centroid = {0.0f, 0.0f, 0.0f};
  for (const auto& [id, p] : points) {
    centroid[0] += p.x;
    centroid[1] += p.y;
    centroid[2] += p.z;
  }
  const float count = static_cast<float>(points.size());
  for (float& value : centroid) value /= count;

  // The scatter matrix is the sum of the outer products of the centred positions: row-major,
  // symmetric and positive semidefinite, so its dominant eigenvector is the direction of greatest
  // spread.
  float scatter[9] = {};
  for (const auto& [id, p] : points) {
    const float d[3] = {p.x - centroid[0], p.y - centroid[1],
                        p.z - centroid[2]};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) scatter[r * 3 + c] += d[r] * d[c];
    }
  }

  const std::array<float, 3> a1 = principalAxis(scatter, 40);
  // The Rayleigh quotient a1ᵀ S a1 estimates the eigenvalue that belongs to a1.
  float lambda = 0.0f;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) lambda += a1[r] * scatter[r * 3 + c] * a1[c];
  }
  // Subtracting lambda a1 a1ᵀ removes a1's share of the spread, so the second power iteration
  // finds the next axis.
  float deflated[9];
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      deflated[r * 3 + c] = scatter[r * 3 + c] - lambda * a1[r] * a1[c];
    }
  }
  std::array<float, 3> a2 = principalAxis(deflated, 40);
  // a2 is only near perpendicular after the iterations, so its component along a1 is projected out
  // before the cross product.
  const float along = dot(a1, a2);
  for (int r = 0; r < 3; ++r) a2[r] -= along * a1[r];
  normalizeInPlace(a2);
  // a3 = a1 × a2 completes a right-handed frame; the coordinate along it is the distance off the
  // best-fit plane.
  std::array<float, 3> a3 = {a1[1] * a2[2] - a1[2] * a2[1],
                             a1[2] * a2[0] - a1[0] * a2[2],
                             a1[0] * a2[1] - a1[1] * a2[0]};
  normalizeInPlace(a3);

  // uvw is filled in ascending id order, and the output loop below pairs it with the points by
  // index.
  std::vector<std::array<float, 3>> uvw;
  uvw.reserve(points.size());
  for (const auto& [id, p] : points) {
    const std::array<float, 3> d = {p.x - centroid[0], p.y - centroid[1],
                                    p.z - centroid[2]};
    uvw.push_back({dot(a1, d), dot(a2, d), dot(a3, d)});
  }

  float extents[3];
  for (int axis = 0; axis < 3; ++axis) {
    float low = uvw.front()[axis];
    float high = low;
    for (const auto& q : uvw) {
      low = std::min(low, q[axis]);
      high = std::max(high, q[axis]);
    }
    // The 0.0001 floor keeps the later divisions finite for a cloud on a line or at a single spot.
    extents[axis] = std::max(high - low, 0.0001f);
  }
  float offPlane = 0.0f;
  for (const auto& q : uvw) offPlane += q[2] * q[2];
  cloud.rmsOffPlane = std::sqrt(offPlane / count);
  // Example: a 41 x 21 grid plus two points at ±30 off it gives an RMS of sqrt(1800 / 863) ≈ 1.44
  // against an extent of 40, a ratio of 0.036, so the cloud is planar.
  cloud.planar = cloud.rmsOffPlane / std::max(extents[0], extents[1]) < 0.08f;
  // The scale counts the third extent even for a planar cloud; in that example it is 60, so x
  // spans 40 / 60.
  const float scale = std::max({extents[0], extents[1], extents[2]});

  cloud.points.reserve(points.size());
  std::size_t index = 0;
  for (const auto& [id, p] : points) {
    const auto& q = uvw[index++];
    cloud.points.push_back(
        SfmPoint{.lightId = id,
                 .x = q[0] / scale,
                 .y = q[1] / scale,
                 .z = cloud.planar ? 0.0f : q[2] / scale,
                 .interpolated = interpolatedIds.count(id) ? 1u : 0u});
  }
  cloud.extentU = extents[0];
  cloud.extentV = extents[1];
  cloud.extentW = cloud.planar ? 0.0f : extents[2];
  return cloud;
}

SfmResult* finalizePointCloud(PointMap& points, const IdSet& allIds,
                              std::int32_t triangulated) {
  // The count is taken before filling, so ids that filling would add do not bring the total up to
  // 3.
  if (points.size() < 3) return nullptr;
  const std::int32_t repaired = repairChainOutliers(points);

  // Only ids solved before the filling serve as its neighbours.
  const PointMap solved = points;
  std::int32_t filled = 0;
  IdSet interpolated;
  // Every unsolved id is flagged, but only the ids that get filled are in points, so only those
  // appear flagged in the output.
  for (const std::int32_t id : allIds) {
    if (solved.count(id)) continue;
    interpolated.insert(id);
    // upper_bound gives the first solved id above id. begin means there is no lower neighbour and
    // end means no upper one, so nothing is extrapolated; for example, with ids 3..6 solved, ids 1
    // and 8 are skipped.
    const auto upper = solved.upper_bound(id);
    if (upper == solved.begin() || upper == solved.end()) continue;
    const auto lower = std::prev(upper);
    // Example: id 4 between solved id 3 at (2, 0, 0) and id 7 at (6, 4, 2) gets f = 1/4 and lands
    // at (3, 1, 0.5).
    points[id] = interpolateById(id, lower->first, lower->second, upper->first,
                                 upper->second);
    ++filled;
  }

  NormalizedCloud cloud = normalizePointCloud(points, interpolated);

  // calloc zero-fills the record, so any field not set below reads as zero.
  auto* result = static_cast<SfmResult*>(std::calloc(1, sizeof(SfmResult)));
  if (!result) return nullptr;
  // The max with 1 keeps the malloc request above zero bytes.
  result->points = static_cast<SfmPoint*>(std::malloc(
      std::max<std::size_t>(cloud.points.size(), 1) * sizeof(SfmPoint)));
  if (!result->points) {
    // When the point buffer fails the record is released too, so a null return leaves nothing to
    // free.
    std::free(result);
    return nullptr;
  }
  std::copy(cloud.points.begin(), cloud.points.end(), result->points);
  result->pointCount = static_cast<std::int32_t>(cloud.points.size());
  result->triangulatedCount = triangulated;
  result->filledCount = filled;
  result->repairedOutliers = repaired;
  result->extentU = cloud.extentU;
  result->extentV = cloud.extentV;
  result->extentW = cloud.extentW;
  result->rmsOffPlane = cloud.rmsOffPlane;
  result->planar = cloud.planar ? 1 : 0;
  return result;
}

}  // namespace nsc
