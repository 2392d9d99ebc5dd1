#include "reconstruct/sfm.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <map>
#include <new>
#include <random>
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

// A pixel whose id was read wrongly in one view pairs two different lights,
// and three such pairs among two hundred are enough to turn the linear pose
// and resection solves, in which every pair takes part, to a wrong pose. So
// each of them also runs on kConsensusTrials random minimal sets (a fixed
// seed keeps the result the same for the same input), and the pose with the
// least median error over all pairs wins (which holds while fewer than half
// the pairs are wrong, and needs no threshold that the noise and the baseline
// would have to set); the final solve runs over the pairs that pose fits,
// those within kInlierSpread robust standard deviations. (A pose tilted by
// wrong pairs has a large median itself, so that every pair would seem to
// fit it: the random sets are always tried.)
constexpr int kConsensusTrials = 200;
constexpr double kInlierSpread = 2.5;
constexpr std::uint32_t kConsensusSeed = 0x5eed;

struct Pose {
  float R[9];
  float t[3];
};

// The median of `errors` (reordered).
double medianOf(std::vector<double>& errors) {
  std::nth_element(errors.begin(), errors.begin() + errors.size() / 2,
                   errors.end());
  return errors[errors.size() / 2];
}

// Runs `solveOn` (indices of the pairs to solve with, a pose out; false when
// it cannot) on every pair and on random sets of `minimal` pairs, measures
// each pose by the median of `errorOf` (a pose and a pair's index, in
// pixels; infinite for a pair the pose cannot place) over all pairs, and
// solves again over the pairs that the best pose fits. False when no solve
// succeeded.
template <typename SolveOn, typename ErrorOf>
bool consensusPose(std::size_t count, std::size_t minimal, SolveOn solveOn,
                   ErrorOf errorOf, Pose* pose) {
  std::vector<std::size_t> all(count);
  for (std::size_t i = 0; i < count; ++i) all[i] = i;
  std::vector<double> errors(count);
  const auto measure = [&](const Pose& candidate) {
    for (std::size_t i = 0; i < count; ++i) errors[i] = errorOf(candidate, i);
    std::vector<double> sorted = errors;
    return medianOf(sorted);
  };
  // Pairs within kInlierSpread robust standard deviations of the last
  // measured pose, whose median error was `median`.
  const auto fitting = [&](double median) {
    const double degrees = static_cast<double>(count) - minimal;
    const double sigma = 1.4826 * (1.0 + 5.0 / std::max(degrees, 1.0)) * median;
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < count; ++i) {
      if (errors[i] <= kInlierSpread * sigma) kept.push_back(i);
    }
    return kept;
  };
  Pose best;
  double bestMedian = HUGE_VAL;
  bool found = false;
  if (solveOn(all, &best)) {
    bestMedian = measure(best);
    found = true;
  }
  if (count > minimal) {
    std::mt19937 rng(kConsensusSeed);
    std::vector<std::size_t> sample(minimal);
    for (int trial = 0; trial < kConsensusTrials; ++trial) {
      // A partial Fisher-Yates shuffle draws `minimal` distinct pairs.
      for (std::size_t k = 0; k < minimal; ++k) {
        std::uniform_int_distribution<std::size_t> pick(k, count - 1);
        std::swap(all[k], all[pick(rng)]);
        sample[k] = all[k];
      }
      Pose candidate;
      if (!solveOn(sample, &candidate)) continue;
      const double median = measure(candidate);
      if (!found || median < bestMedian) {
        best = candidate;
        bestMedian = median;
        found = true;
      }
    }
  }
  if (!found) return false;
  measure(best);
  const std::vector<std::size_t> kept = fitting(bestMedian);
  Pose refined;
  if (kept.size() >= minimal && solveOn(kept, &refined)) best = refined;
  *pose = best;
  return true;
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

// The pixels the first two views both measured, by id, and their positions
// in each view (two floats a pixel).
struct BasePair {
  std::vector<std::int32_t> shared;
  std::vector<float> x0;
  std::vector<float> x1;
};

BasePair sharedPositions(const ViewPositions& first,
                         const ViewPositions& second) {
  BasePair pair;
  for (const auto& [id, xy] : first) {
    const auto other = second.find(id);
    if (other == second.end()) continue;
    pair.shared.push_back(id);
    pair.x0.insert(pair.x0.end(), xy.begin(), xy.end());
    pair.x1.insert(pair.x1.end(), other->second.begin(), other->second.end());
  }
  return pair;
}

// The pose of the second view relative to the first, by consensus over the
// base pair; false when no solve succeeded.
bool relativePose(const SfmView& first, const SfmView& second,
                  const BasePair& pair, Pose* base) {
  const std::vector<float>& x0 = pair.x0;
  const std::vector<float>& x1 = pair.x1;
  // A pair's error under a relative pose: its Sampson distance to the
  // pose's epipolar geometry, in pixels of the first view.
  const auto normalised = [](const float* K, const float* xy, double out[3]) {
    out[0] = (xy[0] - K[2]) / K[0];
    out[1] = (xy[1] - K[5]) / K[4];
    out[2] = 1.0;
  };
  const double focal = 0.5 * (std::fabs(first.K[0]) + std::fabs(first.K[4]));
  const auto relativeSolve = [&](const std::vector<std::size_t>& pick,
                                 Pose* pose) {
    std::vector<float> a;
    std::vector<float> b;
    for (const std::size_t i : pick) {
      a.insert(a.end(), {x0[2 * i], x0[2 * i + 1]});
      b.insert(b.end(), {x1[2 * i], x1[2 * i + 1]});
    }
    return pose_relative(a.data(), b.data(),
                         static_cast<std::int32_t>(pick.size()), first.K,
                         second.K, pose->R, pose->t) != 0;
  };
  const auto relativeError = [&](const Pose& pose, std::size_t i) {
    // E = [t]x R for x1 ~ R x0 + t.
    const float* R = pose.R;
    const float* t = pose.t;
    double E[9];
    for (int c = 0; c < 3; ++c) {
      E[0 * 3 + c] = t[1] * R[2 * 3 + c] - t[2] * R[1 * 3 + c];
      E[1 * 3 + c] = t[2] * R[0 * 3 + c] - t[0] * R[2 * 3 + c];
      E[2 * 3 + c] = t[0] * R[1 * 3 + c] - t[1] * R[0 * 3 + c];
    }
    double p[3];
    double q[3];
    normalised(first.K, &x0[2 * i], p);
    normalised(second.K, &x1[2 * i], q);
    double Ep[3];
    double Etq[3];
    for (int r = 0; r < 3; ++r) {
      Ep[r] = E[r * 3] * p[0] + E[r * 3 + 1] * p[1] + E[r * 3 + 2] * p[2];
      Etq[r] = E[r] * q[0] + E[3 + r] * q[1] + E[6 + r] * q[2];
    }
    const double e = q[0] * Ep[0] + q[1] * Ep[1] + q[2] * Ep[2];
    const double norm =
        Ep[0] * Ep[0] + Ep[1] * Ep[1] + Etq[0] * Etq[0] + Etq[1] * Etq[1];
    if (!(norm > 0.0)) return HUGE_VAL;
    return std::sqrt(e * e / norm) * focal;
  };
  return consensusPose(pair.shared.size(), kMinSharedForPose, relativeSolve,
                       relativeError, base);
}

// The base pair's points, triangulated through the projections of the
// first two views.
PointMap triangulateBasePair(const BasePair& pair, const Projection& first,
                             const Projection& second) {
  PointMap twoView;
  float Ps[24];
  std::copy(first.begin(), first.end(), Ps);
  std::copy(second.begin(), second.end(), Ps + 12);
  for (std::size_t i = 0; i < pair.shared.size(); ++i) {
    const float xy[4] = {pair.x0[i * 2], pair.x0[i * 2 + 1], pair.x1[i * 2],
                         pair.x1[i * 2 + 1]};
    Point3f point;
    if (triangulatePoint(Ps, xy, 2, &point)) twoView[pair.shared[i]] = point;
  }
  return twoView;
}

// The projection of a further view, resected against the base pair's
// points it measured; false when it sees too few of them or no solve
// succeeded.
bool resectView(const SfmView& view, const ViewPositions& positions,
                const PointMap& twoView, Projection* projection) {
  std::vector<float> known;
  std::vector<float> seen;
  for (const auto& [id, xy] : positions) {
    const auto point = twoView.find(id);
    if (point == twoView.end()) continue;
    known.insert(known.end(),
                 {point->second.x, point->second.y, point->second.z});
    seen.insert(seen.end(), xy.begin(), xy.end());
  }
  const std::size_t matches = seen.size() / 2;
  if (matches < kMinMatchesForResection) return false;
  const std::array<float, 9> Kv = columnMajorK(view);
  const auto resectSolve = [&](const std::vector<std::size_t>& pick,
                               Pose* pose) {
    std::vector<float> X;
    std::vector<float> x;
    for (const std::size_t i : pick) {
      X.insert(X.end(), {known[3 * i], known[3 * i + 1], known[3 * i + 2]});
      x.insert(x.end(), {seen[2 * i], seen[2 * i + 1]});
    }
    return pose_resect(X.data(), x.data(),
                       static_cast<std::int32_t>(pick.size()), view.K, pose->R,
                       pose->t) != 0;
  };
  const auto resectError = [&](const Pose& pose, std::size_t i) {
    Projection P;
    projectionFromPose(P.data(), Kv.data(), pose.R, pose.t);
    const Point3f point{known[3 * i], known[3 * i + 1], known[3 * i + 2]};
    const double depth = static_cast<double>(P[8]) * point.x + P[9] * point.y +
                         P[10] * point.z + P[11];
    return depth > 0.0
               ? std::sqrt(squaredReprojection(P.data(), point, &seen[2 * i]))
               : HUGE_VAL;
  };
  Pose pose;
  if (!consensusPose(matches, kMinMatchesForResection, resectSolve, resectError,
                     &pose)) {
    return false;
  }
  projectionFromPose(projection->data(), Kv.data(), pose.R, pose.t);
  return true;
}

// The final triangulation over every registered view that measured an id,
// finished into the result with the reprojection error of the points seen
// in three views or more.
SfmResult* triangulateAll(const std::vector<ViewPositions>& positions,
                          const IdSet& allIds,
                          const std::map<std::size_t, Projection>& registered) {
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

SfmResult* solve(const SfmView* views, std::size_t count) {
  std::vector<ViewPositions> positions;
  positions.reserve(count);
  IdSet allIds;
  for (std::size_t v = 0; v < count; ++v) {
    positions.push_back(measuredPositions(views[v]));
    for (const auto& [id, xy] : positions.back()) allIds.insert(id);
  }

  const BasePair pair = sharedPositions(positions[0], positions[1]);
  if (pair.shared.size() < kMinSharedForPose) return nullptr;
  Pose base;
  if (!relativePose(views[0], views[1], pair, &base)) return nullptr;

  static const float kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  static const float kOrigin[3] = {0, 0, 0};
  // The projection of every registered view; unregistered ones stay absent.
  std::map<std::size_t, Projection> registered;
  projectionFromCentre(registered[0].data(), columnMajorK(views[0]).data(),
                       kIdentity, kOrigin);
  projectionFromPose(registered[1].data(), columnMajorK(views[1]).data(),
                     base.R, base.t);
  const PointMap twoView =
      triangulateBasePair(pair, registered[0], registered[1]);

  // Every further view is resected against the base pair's points only.
  for (std::size_t v = 2; v < count; ++v) {
    Projection projection;
    if (resectView(views[v], positions[v], twoView, &projection)) {
      registered[v] = projection;
    }
  }
  return triangulateAll(positions, allIds, registered);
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
