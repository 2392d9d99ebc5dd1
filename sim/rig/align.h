// Similarity alignment for checking 3D results against the ground truth:
// the rotation, translation and scale that carry one point set onto another
// with the least squared error (Umeyama's closed form), and the residual
// distances relative to the target's extent.
#ifndef NSC_SIM_RIG_ALIGN_H_
#define NSC_SIM_RIG_ALIGN_H_

#include <array>
#include <vector>

#include "sim/rig/led_world.h"

namespace nsc::sim {

// target ≈ scale * R * source + t.
struct Similarity {
  std::array<double, 9> R = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // row-major
  std::array<double, 3> t = {0, 0, 0};
  double scale = 1.0;
};

// The best similarity carrying source[i] onto target[i] (equal sizes, at
// least 3 points not on one line; reflections are not allowed). False when
// the sets are too small, of different sizes or degenerate.
bool alignSimilarity(const std::vector<Vec3>& source,
                     const std::vector<Vec3>& target, Similarity* out);

// Applies the similarity to a point.
Vec3 applySimilarity(const Similarity& s, const Vec3& p);

// Errors of an aligned solve relative to the target's extent (the largest
// side of its axis-aligned bounding box).
struct AlignmentError {
  int count = 0;         // points compared
  double median = 0.0;   // median distance / extent
  double p95 = 0.0;      // 95th percentile distance / extent
  double maximum = 0.0;  // largest distance / extent
  double extent = 0.0;   // of the target, in its units
};

// Aligns source onto target and measures the residuals; count 0 when the
// alignment fails.
AlignmentError alignedError(const std::vector<Vec3>& source,
                            const std::vector<Vec3>& target);

}  // namespace nsc::sim

#endif  // NSC_SIM_RIG_ALIGN_H_
