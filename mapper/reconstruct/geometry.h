// Numerical kernels of the 3D solve: a symmetric eigen solver with the
// smallest-eigenvector function built on it, two 3 x 3 matrix operations,
// the builders of 3 x 4 camera projection matrices and the linear
// triangulation of one pixel seen by several cameras.
//
// Matrices are dense and row-major unless said otherwise: element (r, c) of
// an n x n matrix is at index r * n + c. The eigen solver works in double;
// the projection builders and the triangulation work in single precision,
// as the solve that calls them does.
//
// Plain functions without state; safe to call from any thread.
#ifndef NSC_RECONSTRUCT_GEOMETRY_H_
#define NSC_RECONSTRUCT_GEOMETRY_H_

#include <cstdint>

namespace nsc {

// A point in the reconstruction's frame.
struct Point3f {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
};

// The rotation limit and relative tolerance every caller of the eigen
// solver passes.
inline constexpr int kEigenMaxRotations = 200;
inline constexpr double kEigenTolerance = 1e-13;

// Classical Jacobi eigen decomposition of the symmetric n x n matrix A: each
// rotation annihilates the largest off-diagonal element of the upper
// triangle (the first in row order on ties) until every off-diagonal element
// is below tolerance times the norm of the starting diagonal, or after
// maxRotations rotations. A is symmetrised first and overwritten: on return
// its diagonal holds the eigenvalues, unsorted. Column j of V (n x n,
// written) is the unit eigenvector of eigenvalue A(j, j). A zero matrix
// gives the unit vectors; a decomposition that has not converged returns
// its current state.
void jacobiEigenSymmetric(double* A, double* V, int n, int maxRotations,
                          double tolerance);

// Writes to `out` (n doubles) the eigenvector of the algebraically smallest
// eigenvalue of the symmetric n x n matrix A (not changed); of equal
// smallest eigenvalues the first on the diagonal wins.
void smallestEigenvector(const double* A, int n, double* out);

// The same for a single-precision 4 x 4 matrix, solved in double.
void smallestEigenvector4f(const float* M, float* out);

// C = A B for 3 x 3 doubles. C must not alias A or B.
void multiply3x3(const double* A, const double* B, double* C);

// out = the transpose of `in` (3 x 3); returns out. out must not alias in.
float* transpose3x3(float* out, const float* in);

// P (3 x 4, row-major) = K [R | -R C] for the camera with rotation R (world
// to camera, row-major) and centre C. K is the intrinsic matrix in
// column-major order (element (r, c) at index c * 3 + r); only fx, fy, cx
// and cy are read, skew and the bottom row count as 0, 0, 1.
void projectionFromCentre(float* P, const float* K, const float* R,
                          const float* C);

// P = K [R | t] (up to rounding) for the pose x ~ K (R X + t): the centre
// -Rᵀ t goes through projectionFromCentre. K column-major as above.
void projectionFromPose(float* P, const float* K, const float* R,
                        const float* t);

// Linear triangulation of one point seen in n views: Ps holds n projection
// matrices back to back (12 floats each), xy the n image positions in pixels
// in the same order. True with the point in `out` when n >= 2, the solution
// is not at infinity, the point lies in front of every camera (depth > 0)
// and its RMS reprojection error is at most 12 pixels; otherwise false and
// `out` is left alone.
bool triangulatePoint(const float* Ps, const float* xy, std::int32_t n,
                      Point3f* out);

}  // namespace nsc

#endif  // NSC_RECONSTRUCT_GEOMETRY_H_
