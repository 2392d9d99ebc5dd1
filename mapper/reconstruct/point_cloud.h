// Finishing of the 3D solve's point cloud: single pixels that jump out of
// the chain of consecutive ids are put back on it, pixels seen but not
// triangulated are filled in between their nearest triangulated id
// neighbours, and the cloud is expressed in its own principal axes, scaled
// to unit size, with a test of whether it is flat.
//
// All arithmetic on points is single precision; every pass runs in
// ascending id. Plain functions on caller-owned data.
#ifndef NSC_RECONSTRUCT_POINT_CLOUD_H_
#define NSC_RECONSTRUCT_POINT_CLOUD_H_

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "reconstruct/geometry.h"
#include "reconstruct/sfm.h"

namespace nsc {

// Triangulated (and later filled) points by pixel id.
using PointMap = std::map<std::int32_t, Point3f>;
// Pixel ids in ascending order.
using IdSet = std::set<std::int32_t>;

// Repairs and fills `points` in place (the ids of allIds between the first
// and the last solved id are filled; there is no extrapolation), normalises
// the cloud and returns it as a result record with `triangulated` as its
// triangulated count. Null when `points` holds fewer than 3 entries or
// memory runs out.
SfmResult* finalizePointCloud(PointMap& points, const IdSet& allIds,
                              std::int32_t triangulated);

// Replaces every inner point whose distance to both id neighbours exceeds
// 2.5 times the median neighbour distance by the interpolation between the
// nearest ids that are not such outliers (tested and interpolated on the
// positions before any replacement). The first and the last id are never
// replaced. Returns the number of points replaced.
std::int32_t repairChainOutliers(PointMap& points);

// The median (the mean of the middle two for an even count); 0 for none.
float medianOf(std::vector<float> values);

// A cloud on its principal axes.
struct NormalizedCloud {
  std::vector<SfmPoint> points;  // ascending id
  float extentU = 0.0f;          // extents before scaling, at least 0.0001
  float extentV = 0.0f;
  float extentW = 0.0f;  // 0 when planar
  float rmsOffPlane = 0.0f;
  bool planar = false;  // RMS off the plane below 8 % of the larger extent
};

// Centres `points` (at least one), turns them onto their principal axes and
// divides by the largest extent; ids in interpolatedIds are flagged.
NormalizedCloud normalizePointCloud(const PointMap& points,
                                    const IdSet& interpolatedIds);

// The dominant eigenvector of the symmetric 3 x 3 matrix M (row-major) by
// `iterations` steps of power iteration from the diagonal direction.
std::array<float, 3> principalAxis(const float* M, int iterations);

}  // namespace nsc

#endif  // NSC_RECONSTRUCT_POINT_CLOUD_H_
