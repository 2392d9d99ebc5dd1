#include "reconstruct/sfm.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <map>
#include <new>
#include <vector>

#include "reconstruct/geometry.h"
#include "reconstruct/point_cloud.h"
#include "reconstruct/pose.h"

namespace nsc {

namespace {

// Fewest pixels the first two views must share for their relative pose.
constexpr std::size_t kMinSharedForPose = 8;
// Fewest base-pair points a further view must see to be resected.
constexpr std::size_t kMinMatchesForResection = 6;

using ImagePosition = std::array<float, 2>;
// A view's measured positions by pixel id.
using ViewPositions = std::map<std::int32_t, ImagePosition>;
using Projection = std::array<float, 12>;

// The squared distance in pixels between where P puts `point` and `xy`;
// 0 for a point on or behind the camera plane, which the triangulation
// never keeps.
double squaredReprojection(const float* P, const Point3f& point,
                           const float* xy) {
  const auto row = [&](int r) {
    return static_cast<double>(P[r * 4]) * point.x +
           static_cast<double>(P[r * 4 + 1]) * point.y +
           static_cast<double>(P[r * 4 + 2]) * point.z + P[r * 4 + 3];
  };
  const double depth = row(2);
  if (!(depth > 0.0)) return 0.0;
  const double du = row(0) / depth - xy[0];
  const double dv = row(1) / depth - xy[1];
  return du * du + dv * dv;
}

// The measured observations of a view by id; a later observation of an id
// replaces an earlier one.
ViewPositions measuredPositions(const SfmView& view) {
  ViewPositions positions;
  for (std::size_t i = 0; i < view.count; ++i) {
    const ViewObservation& o = view.observations[i];
    if (!o.estimated) positions[o.lightId] = {o.x, o.y};
  }
  return positions;
}

// The view's intrinsic matrix in the column-major form of the projection
// builders.
std::array<float, 9> columnMajorK(const SfmView& view) {
  std::array<float, 9> K;
  transpose3x3(K.data(), view.K);
  return K;
}

SfmResult* solve(const SfmView* views, std::size_t count) {
  std::vector<ViewPositions> positions;
  positions.reserve(count);
  IdSet allIds;
  for (std::size_t v = 0; v < count; ++v) {
    positions.push_back(measuredPositions(views[v]));
    for (const auto& [id, xy] : positions.back()) allIds.insert(id);
  }

  // The base pair: the first two views.
  std::vector<std::int32_t> shared;
  std::vector<float> x0;
  std::vector<float> x1;
  for (const auto& [id, xy] : positions[0]) {
    const auto other = positions[1].find(id);
    if (other == positions[1].end()) continue;
    shared.push_back(id);
    x0.insert(x0.end(), xy.begin(), xy.end());
    x1.insert(x1.end(), other->second.begin(), other->second.end());
  }
  if (shared.size() < kMinSharedForPose) return nullptr;

  float R[9];
  float t[3];
  if (!pose_relative(x0.data(), x1.data(),
                     static_cast<std::int32_t>(shared.size()), views[0].K,
                     views[1].K, R, t)) {
    return nullptr;
  }

  static const float kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  static const float kOrigin[3] = {0, 0, 0};
  // The projection of every registered view; unregistered ones stay absent.
  std::map<std::size_t, Projection> registered;
  projectionFromCentre(registered[0].data(), columnMajorK(views[0]).data(),
                       kIdentity, kOrigin);
  projectionFromPose(registered[1].data(), columnMajorK(views[1]).data(), R, t);

  PointMap twoView;
  {
    float Ps[24];
    std::copy(registered[0].begin(), registered[0].end(), Ps);
    std::copy(registered[1].begin(), registered[1].end(), Ps + 12);
    for (std::size_t i = 0; i < shared.size(); ++i) {
      const float xy[4] = {x0[i * 2], x0[i * 2 + 1], x1[i * 2], x1[i * 2 + 1]};
      Point3f point;
      if (triangulatePoint(Ps, xy, 2, &point)) twoView[shared[i]] = point;
    }
  }

  // Every further view is resected against the base pair's points only.
  for (std::size_t v = 2; v < count; ++v) {
    std::vector<float> known;
    std::vector<float> seen;
    for (const auto& [id, xy] : positions[v]) {
      const auto point = twoView.find(id);
      if (point == twoView.end()) continue;
      known.insert(known.end(),
                   {point->second.x, point->second.y, point->second.z});
      seen.insert(seen.end(), xy.begin(), xy.end());
    }
    const std::size_t matches = seen.size() / 2;
    if (matches < kMinMatchesForResection) continue;
    float Rv[9];
    float tv[3];
    if (!pose_resect(known.data(), seen.data(),
                     static_cast<std::int32_t>(matches), views[v].K, Rv, tv)) {
      continue;
    }
    projectionFromPose(registered[v].data(), columnMajorK(views[v]).data(), Rv,
                       tv);
  }

  // The final triangulation over every registered view that measured an id.
  PointMap solved;
  std::int32_t triangulated = 0;
  double squaredSum = 0.0;
  std::size_t observationsUsed = 0;
  std::int32_t multiView = 0;
  std::vector<float> Ps;
  std::vector<float> xy;
  for (const std::int32_t id : allIds) {
    Ps.clear();
    xy.clear();
    for (const auto& [v, P] : registered) {
      const auto seenAt = positions[v].find(id);
      if (seenAt == positions[v].end()) continue;
      Ps.insert(Ps.end(), P.begin(), P.end());
      xy.insert(xy.end(), seenAt->second.begin(), seenAt->second.end());
    }
    const auto seenIn = static_cast<std::int32_t>(xy.size() / 2);
    if (seenIn < 2) continue;
    Point3f point;
    if (triangulatePoint(Ps.data(), xy.data(), seenIn, &point)) {
      solved[id] = point;
      ++triangulated;
      if (seenIn >= 3) {
        for (std::int32_t k = 0; k < seenIn; ++k) {
          squaredSum += squaredReprojection(&Ps[k * 12], point, &xy[k * 2]);
        }
        observationsUsed += static_cast<std::size_t>(seenIn);
        ++multiView;
      }
    }
  }
  SfmResult* result = finalizePointCloud(solved, allIds, triangulated);
  if (result && observationsUsed > 0) {
    result->rmsReprojection = static_cast<float>(
        std::sqrt(squaredSum / static_cast<double>(observationsUsed)));
    result->multiViewCount = multiView;
  }
  return result;
}

}  // namespace

SfmResult* sfm_solve(const SfmView* views, std::size_t count) {
  if (!views || count < 2) return nullptr;
  try {
    return solve(views, count);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void sfm_free_result(SfmResult* result) {
  if (!result) return;
  std::free(result->points);
  std::free(result);
}

}  // namespace nsc
