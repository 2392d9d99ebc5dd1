// Multi-view 3D solve: turns two or more camera views of the same pixels
// into one 3D position per pixel. A pinhole camera per view, the relative
// pose of the first two views, triangulation, resection of the further
// views against the points of the first two, triangulation over every
// registered view, then the finishing of point_cloud.h (chain outliers,
// gap filling, normalisation to the principal axes).
//
// Plain functions with results in plain-C form; no shared state, no random
// sampling: every measured correspondence takes part in every step, and
// every pass visits pixels in ascending id.
#ifndef NSC_RECONSTRUCT_SFM_H_
#define NSC_RECONSTRUCT_SFM_H_

#include <cstddef>
#include <cstdint>

#include "base/results.h"

namespace nsc {

// One camera of the solve; the caller owns it and its observations.
struct SfmView {
  // Measured and estimated observations; only measured ones are used.
  const ViewObservation* observations = nullptr;
  std::size_t count = 0;
  float imageWidth = 0.0f;  // frame size in pixels
  float imageHeight = 0.0f;
  // Intrinsic matrix, row-major: [f 0 cx; 0 f cy; 0 0 1].
  float K[9] = {};
};

// One point of a solve's result.
struct SfmPoint {
  std::int32_t lightId;
  // Centred, on the principal axes, divided by the largest extent; z is 0
  // when the cloud is planar.
  float x;
  float y;
  float z;
  // 1 when filled in along the id order and never triangulated, else 0.
  std::uint32_t interpolated;
};

// The result of a solve: one calloc block, released with sfm_free_result.
// Extents and rmsOffPlane are in the reconstruction's units, in which the
// camera centres of the first two views are one unit apart.
struct SfmResult {
  SfmPoint* points;         // pointCount points in ascending lightId; own block
  std::int32_t pointCount;  // triangulated plus filled
  std::int32_t triangulatedCount;  // seen in two or more registered views
  std::int32_t filledCount;        // filled in along the id order
  std::int32_t repairedOutliers;   // triangulated, replaced as chain outliers
  // Extents along the principal axes before normalisation, each at least
  // 0.0001; extentW is 0 when planar.
  float extentU;
  float extentV;
  float extentW;
  // RMS distance from the plane of the first two axes.
  float rmsOffPlane;
  std::int32_t planar;  // 1 when the cloud counts as flat
  // How well the registered cameras agree, in image pixels and so free of
  // the reconstruction's scale: the RMS reprojection error over every
  // observation of the pixels triangulated from three or more registered
  // views (at their triangulated positions, before any chain repair), and
  // the number of such pixels. Two views fit any field of view alike; only
  // a further view tests it. Both 0 when no pixel was triangulated from
  // three views.
  float rmsReprojection;
  std::int32_t multiViewCount;
};

// Solves `count` views (views 0 and 1 are the base pair). Null when there
// are fewer than two views, the first two share fewer than 8 measured
// pixels, their relative pose fails, fewer than 3 points triangulate or
// memory runs out. A further view sharing fewer than 6 pixels with the
// base pair's points, or whose resection fails, is left out silently.
SfmResult* sfm_solve(const SfmView* views, std::size_t count);

// Frees a result of sfm_solve; null is ignored.
void sfm_free_result(SfmResult* result);

}  // namespace nsc

#endif  // NSC_RECONSTRUCT_SFM_H_
