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

#include "base/text.h"
#include "reconstruct/sfm.h"
#include "session/session.h"
#include "session/session_impl.h"

namespace nsc {

namespace {

using SfmOwner = std::unique_ptr<SfmResult, ReleaseWith<sfm_free_result>>;

// The fields of view the search tries, in degrees: 50, 60, ..., 130.
constexpr double kSearchFirstFov = 50.0;
constexpr double kSearchStepFov = 10.0;
constexpr double kSearchLastFov = 130.000001;
// A searched solve counts only with this many triangulated pixels.
constexpr std::int32_t kSearchMinTriangulated = 3;
// Only the searched solves that triangulated at least 90 % of the most any
// field of view triangulated compete: a wrong field of view loses pixels to
// the triangulation's reprojection limit, and what is left of them fits it
// well.
constexpr std::int32_t kSearchCompetingShare = 90;  // per cent
// Reprojection errors closer than this, in image pixels, count as equal: a
// smaller difference is within what the decoded positions' noise and the
// linear triangulation's own leaning towards wide fields of view make of
// it, and says nothing about the lens.
constexpr float kSearchReprojectionTie = 0.35f;
// The reprojection error judges the fields of view only when the best of
// them reprojects within this many pixels. Above it the cameras agree at no
// field of view of the grid (a nearly flat prop, whose poses are poorly
// determined), and the differences do not point at the lens.
constexpr float kSearchReprojectionTrusted = 2.0f;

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

// One solve of the search.
struct SearchCandidate {
  SfmOwner result;
  double fov = 0.0;
};

// The search's choice among the solves that triangulated enough pixels, in
// ascending field of view. Only those within 90 % of the most triangulated
// compete. They are judged by how well their cameras reproject the pixels
// seen by three or more views, in image pixels (the reconstruction's own
// units grow with the field of view, so nothing measured in them can compare
// two fields of view). Two views fit any field of view alike: solves without
// a registered further view give no such measure, and when none has one, or
// the best measure is not trusted, all competitors count as equal. Of equals
// the smaller field of view wins.
std::size_t searchChoice(const std::vector<SearchCandidate>& candidates) {
  std::int32_t mostTriangulated = 0;
  for (const SearchCandidate& c : candidates) {
    mostTriangulated = std::max(mostTriangulated, c.result->triangulatedCount);
  }
  const auto competes = [&](const SearchCandidate& c) {
    return static_cast<std::int64_t>(c.result->triangulatedCount) * 100 >=
           static_cast<std::int64_t>(mostTriangulated) * kSearchCompetingShare;
  };
  const auto measured = [&](const SearchCandidate& c) {
    return competes(c) && c.result->multiViewCount > 0;
  };
  bool anyMeasured = false;
  float leastError = 0.0f;
  for (const SearchCandidate& c : candidates) {
    if (!measured(c)) continue;
    if (!anyMeasured || c.result->rmsReprojection < leastError) {
      leastError = c.result->rmsReprojection;
    }
    anyMeasured = true;
  }
  if (leastError > kSearchReprojectionTrusted) anyMeasured = false;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const SearchCandidate& c = candidates[i];
    if (!anyMeasured) {
      if (competes(c)) return i;
    } else if (measured(c) && c.result->rmsReprojection <=
                                  leastError + kSearchReprojectionTie) {
      return i;
    }
  }
  return 0;  // not reached: the best count always competes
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
    std::vector<SearchCandidate> candidates;
    for (double f = kSearchFirstFov; f <= kSearchLastFov; f += kSearchStepFov) {
      SfmOwner candidate(solveAtFov(f));
      if (!candidate || candidate->triangulatedCount < kSearchMinTriangulated) {
        continue;
      }
      candidates.push_back({std::move(candidate), f});
    }
    if (!candidates.empty()) {
      SearchCandidate& chosen = candidates[searchChoice(candidates)];
      best = std::move(chosen.result);
      chosenFov = chosen.fov;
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
