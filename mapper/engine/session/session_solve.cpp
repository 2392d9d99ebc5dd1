// The session's 3D solve: a pinhole camera per captured view from a field
// of view (given, or searched for), the multi-view solve, and the result
// kept as the session's 3D points with a one-line status text.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "engine/session/session.h"
#include "engine/session/session_impl.h"
#include "engine/text.h"
#include "reconstruct/sfm.h"

namespace nsc {

namespace {

using SfmOwner = std::unique_ptr<SfmResult, ReleaseWith<sfm_free_result>>;

// The fields of view the search tries, in degrees: 50, 60, ..., 130.
constexpr double kSearchFirstFov = 50.0;
constexpr double kSearchStepFov = 10.0;
constexpr double kSearchLastFov = 130.000001;
// A searched solve counts only with this many triangulated pixels.
constexpr std::int32_t kSearchMinTriangulated = 3;

constexpr char kMsg3dNoMemory[] = "3D solve failed (out of memory)";

// "42 points, 40 triangulated from 3 views, planar (FOV 60°)".
std::string statusTextOf(const SfmResult& result, std::size_t viewCount,
                         double fov) {
  char fovText[32];
  std::snprintf(fovText, sizeof fovText, "%.0f", std::trunc(fov));
  std::string text = std::to_string(result.pointCount) + " points, " +
                     std::to_string(result.triangulatedCount) +
                     " triangulated from " + std::to_string(viewCount) +
                     " views";
  if (result.planar) text += ", planar";
  text += " (FOV ";
  text += fovText;
  text += "\u00b0)";
  return text;
}

}  // namespace

SfmResult* ScanSession::Impl::solveAtFov(double fov) const {
  const double halfTangent = std::tan(fov * 3.14159265358979 / 360.0);
  std::vector<SfmView> cameras(views.size());
  for (std::size_t i = 0; i < views.size(); ++i) {
    const CapturedView& view = views[i];
    SfmView& camera = cameras[i];
    camera.observations = view.observations.data();
    camera.count = view.observations.size();
    camera.imageWidth = view.imageWidth;
    camera.imageHeight = view.imageHeight;
    const auto focal = static_cast<float>(static_cast<double>(view.imageWidth) *
                                          0.5 / halfTangent);
    camera.K[0] = focal;
    camera.K[2] = view.imageWidth * 0.5f;
    camera.K[4] = focal;
    camera.K[5] = view.imageHeight * 0.5f;
    camera.K[8] = 1.0f;
  }
  return sfm_solve(cameras.data(), cameras.size());
}

bool ScanSession::Impl::solve3d(double fov, std::string* error) {
  if (views.size() < 2) return fail(error, kMsgNeedTwoViews);

  SfmOwner best;
  double chosenFov = fov;
  if (fov > 0.0) {
    best.reset(solveAtFov(fov));
  } else {
    for (double f = kSearchFirstFov; f <= kSearchLastFov; f += kSearchStepFov) {
      SfmOwner candidate(solveAtFov(f));
      if (!candidate || candidate->triangulatedCount < kSearchMinTriangulated) {
        continue;
      }
      // The flattest result wins; of equals the smaller field of view.
      if (!best || best->rmsOffPlane > candidate->rmsOffPlane) {
        best = std::move(candidate);
        chosenFov = f;
      }
    }
  }
  if (!best) return fail(error, kMsgSolveFailed);

  std::vector<MappedPoint3D> solved;
  solved.reserve(static_cast<std::size_t>(best->pointCount));
  for (std::int32_t i = 0; i < best->pointCount; ++i) {
    const SfmPoint& p = best->points[i];
    solved.push_back(MappedPoint3D{.lightId = p.lightId,
                                   .x = p.x,
                                   .y = p.y,
                                   .z = p.z,
                                   .interpolated = p.interpolated != 0});
  }
  std::stable_sort(solved.begin(), solved.end(),
                   [](const MappedPoint3D& a, const MappedPoint3D& b) {
                     return a.lightId < b.lightId;
                   });
  points3d = std::move(solved);
  statusText = statusTextOf(*best, views.size(), chosenFov);
  return true;
}

bool ScanSession::solve3d(double fov, std::string* error) {
  try {
    return impl_->solve3d(fov, error);
  } catch (const std::bad_alloc&) {
    // The solver itself reports memory it cannot get; the cameras and the
    // point copies around it throw. The last solve's points stay.
    return fail(error, kMsg3dNoMemory);
  }
}

}  // namespace nsc
