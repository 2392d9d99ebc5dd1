// Camera poses for the 3D solve: the pose of a second camera relative to the
// first from pixels seen by both (normalised eight-point fundamental matrix,
// essential matrix, its four-fold decomposition and a vote of the points in
// front of both cameras), and the pose of a further camera from pixels whose
// 3D positions are known (linear resection in normalised camera
// coordinates). No random sampling: every correspondence takes part.
//
// Image points are float pairs (x, y) in pixels, 3D points float triples.
// K is the row-major intrinsic matrix [fx 0 cx; 0 fy cy; 0 0 1]. Poses
// follow x ~ K (R X + t), R row-major.
//
// Plain functions; the only shared state they read is the environment:
// with NSC_POSE_DEBUG set (any value) pose_relative traces its matrices and
// candidate counts to the standard error stream.
#ifndef NSC_RECONSTRUCT_POSE_H_
#define NSC_RECONSTRUCT_POSE_H_

#include <cstdint>
#include <vector>

namespace nsc {

// The pose of the second camera relative to the first from n >= 8 pixels
// seen in both views (x1[i] and x2[i] are the same pixel). 1 with R and t
// (|t| = 1) on success; 0 when n < 8, a pointer is null, no candidate pose
// has a point in front of both cameras or the translation vanishes. After a
// failure R and t carry no meaning.
int pose_relative(const float* x1, const float* x2, std::int32_t n,
                  const float* K1, const float* K2, float* R, float* t);

// The pose of a camera from n >= 6 known 3D points X and their pixels x in
// its image. 1 with R and t on success; 0 (R and t untouched) when n < 6, a
// pointer is null, fx or fy is below 1e-9 in magnitude, the solution has no
// scale or fewer than half the points lie in front of the camera.
int pose_resect(const float* X, const float* x, std::int32_t n, const float* K,
                float* R, float* t);

// Image points moved to their centroid and scaled to a mean distance of
// sqrt(2) from it.
struct NormalizedPoints {
  double T[9] = {};            // the similarity applied, row-major
  std::vector<double> points;  // (x', y', 1) per point, back to back
};
// Normalises n points (pairs of floats). All points at one spot keep scale 1.
NormalizedPoints hartleyNormalize(const float* points, std::int32_t n);

// The 9 x 9 normal matrix AᵀA of the eight-point system over the normalised
// correspondences p1 and p2 (triples as hartleyNormalize gives them, equal
// counts): row a of A satisfies a · f = p2ᵀ F p1 for the row-major F = f.
void eightPointNormalMatrix(const std::vector<double>& p1,
                            const std::vector<double>& p2, double* out);

// Singular value decomposition A = U diag(S) Vᵀ of a 3 x 3 double matrix
// through the eigen decomposition of AᵀA: S descending (sorted by three
// fixed compare-and-swap steps: first against second, first against third,
// second against third), the singular vectors as the columns of U and V
// (row-major).
// A column of U whose singular value is 1e-12 or less is zero, except the
// third, which becomes the cross product of the first two when it is that
// short or its singular value is at most 1e-6 of the first (a rank-2
// matrix).
void svd3x3(const double* A, double* U, double* S, double* V);

// How many of the n correspondences triangulate in front of both the
// camera K1 [I | 0] and the camera K2 [R | t] (R and t taken in single
// precision) within the triangulation's reprojection limit.
int countPointsInFront(const float* x1, const float* x2, std::int32_t n,
                       const float* K1, const float* K2, const double* R,
                       const double* t);

}  // namespace nsc

#endif  // NSC_RECONSTRUCT_POSE_H_
