/*
 * Estimates camera poses from point correspondences. pose_relative takes at least 8 pixel pairs
 * and fits a fundamental matrix with the Hartley-normalised eight-point method. It forces that
 * matrix to rank 2, turns it into an essential matrix with both intrinsics, and picks among four
 * R, t candidates by counting triangulations. pose_resect takes at least 6 3D–2D pairs, solves a
 * linear system on intrinsics-free image coordinates, and projects the resulting 3 x 3 block onto
 * a rotation. Both rely on svd3x3, built from a Jacobi eigen-decomposition of AᵀA. Matrices are
 * row-major. Results go to caller buffers as floats, with 1 returned on success and 0 otherwise;
 * setting NSC_POSE_DEBUG turns on a trace to stderr.
 */
#include "reconstruct/pose.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "reconstruct/geometry.h"

namespace nsc {

namespace {

// Below this share of the largest singular value the third counts as zero.
constexpr double kRankDeficient = 1e-6;

// Cofactor expansion along the first row.
double determinant3x3(const double* M) {
  return M[0] * (M[4] * M[8] - M[5] * M[7]) -
         M[1] * (M[3] * M[8] - M[5] * M[6]) +
         M[2] * (M[3] * M[7] - M[4] * M[6]);
}

void transpose3x3d(const double* in, double* out) {
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) out[r * 3 + c] = in[c * 3 + r];
  }
}

// A Bᵀ for 3 x 3 doubles.
void multiplyTransposed3x3(const double* A, const double* B, double* C) {
  double Bt[9];
  transpose3x3d(B, Bt);
  multiply3x3(A, Bt, C);
}

// The row-major intrinsic matrix widened to double.
void widen3x3(const float* in, double* out) {
  for (int i = 0; i < 9; ++i) out[i] = in[i];
}

// The row a of the eight-point system for one pair of normalised points
// (x, y, 1 triples), a · f = p2ᵀ F p1; the third coordinates count as 1.
void eightPointRow(const double* p1, const double* p2, double* a) {
  const double x1 = p1[0];
  const double y1 = p1[1];
  const double x2 = p2[0];
  const double y2 = p2[1];
  const double row[9] = {x2 * x1, x2 * y1, x2, y2 * x1, y2 * y1,
                         y2,      x1,      y1, 1.0};
  std::copy(row, row + 9, a);
}

// Writes the trace of pose_relative's matrices (NSC_POSE_DEBUG).
void traceRelativePose(const NormalizedPoints& n1, const NormalizedPoints& n2,
                       const double* f, const double* sF, const double* F,
                       const double* E, const double* sE, const double* U) {
  // The residual sums (a · f)² over all pairs and is small when f fits the eight-point system.
  double residual = 0.0;
  const std::size_t count = n1.points.size() / 3;
  for (std::size_t i = 0; i < count; ++i) {
    double a[9];
    eightPointRow(&n1.points[i * 3], &n2.points[i * 3], a);
    double dot = 0.0;
    for (int k = 0; k < 9; ++k) dot += a[k] * f[k];
    residual += dot * dot;
  }
  std::fprintf(stderr, "[pose] ||A\u00b7f||\u00b2=%.4e\n", residual);
  // The third value is printed as 0 because the rank-2 step drops it.
  std::fprintf(stderr, "[pose] sF=(%.4e, %.4e, %.4e)\n", sF[0], sF[1], 0.0);
  const char* kMatrix =
      "[pose] %s=[%+0.4e %+0.4e %+0.4e; %+0.4e %+0.4e %+0.4e; %+0.4e %+0.4e "
      "%+0.4e]\n";
  std::fprintf(stderr, kMatrix, "F", F[0], F[1], F[2], F[3], F[4], F[5], F[6],
               F[7], F[8]);
  std::fprintf(stderr, kMatrix, "E", E[0], E[1], E[2], E[3], E[4], E[5], E[6],
               E[7], E[8]);
  std::fprintf(stderr,
               "[pose] sE=(%.4f, %.4f, %.4f)  \u03c31/\u03c32=%.4f (should be "
               "1)\n",
               sE[0], sE[1], sE[2], sE[0] / sE[1]);
  // U[2], U[5] and U[8] form the third column of U, the translation direction used by the
  // candidates.
  std::fprintf(stderr, "[pose] U.c2 (t direction) = (%.4f, %.4f, %.4f)\n", U[2],
               U[5], U[8]);
}

}  // namespace

// Moves the centroid to the origin and scales so the mean distance from it is √2. For example,
// pixels (0, 0) and (2, 0) have centroid (1, 0) and mean distance 1, so s = √2 and they map to
// (∓1.414, 0). T maps homogeneous pixels to the returned points. With n = 0 the transform is the
// identity and there are no points.
NormalizedPoints hartleyNormalize(const float* points, std::int32_t n) {
  NormalizedPoints result;
  double cx = 0.0;
  double cy = 0.0;
  for (std::int32_t i = 0; i < n; ++i) {
    cx += points[i * 2];
    cy += points[i * 2 + 1];
  }
  if (n > 0) {
    cx /= n;
    cy /= n;
  }
  double meanDistance = 0.0;
  for (std::int32_t i = 0; i < n; ++i) {
    meanDistance += std::hypot(points[i * 2] - cx, points[i * 2 + 1] - cy);
  }
  if (n > 0) meanDistance /= n;
  // For coincident points (mean distance at most 1e-9) s falls back to 1 rather than dividing by
  // zero.
  const double s = meanDistance > 1e-9 ? std::sqrt(2.0) / meanDistance : 1.0;

  const double T[9] = {s, 0.0, -s * cx, 0.0, s, -s * cy, 0.0, 0.0, 1.0};
  std::copy(T, T + 9, result.T);
  result.points.reserve(static_cast<std::size_t>(n > 0 ? n : 0) * 3);
  for (std::int32_t i = 0; i < n; ++i) {
    result.points.push_back(s * (points[i * 2] - cx));
    result.points.push_back(s * (points[i * 2 + 1] - cy));
    result.points.push_back(1.0);
  }
  return result;
}

// out is the 9 x 9 matrix AᵀA (81 doubles) of the eight-point rows; pairs are counted from the
// shorter vector. Its eigenvector with the smallest eigenvalue minimises |A f| over unit f.
void eightPointNormalMatrix(const std::vector<double>& p1,
                            const std::vector<double>& p2, double* out) {
  for (int i = 0; i < 81; ++i) out[i] = 0.0;
  const std::size_t count = std::min(p1.size(), p2.size()) / 3;
  for (std::size_t i = 0; i < count; ++i) {
    double a[9];
    eightPointRow(&p1[i * 3], &p2[i * 3], a);
    for (int r = 0; r < 9; ++r) {
      for (int c = 0; c < 9; ++c) out[r * 9 + c] += a[r] * a[c];
    }
  }
}

// Takes the eigen-decomposition of AᵀA, reading its eigenvalues from M's diagonal and its
// eigenvectors from the columns of vectors. It sorts them, takes singular values as square roots,
// and recovers each left vector as A v / s.
void svd3x3(const double* A, double* U, double* S, double* V) {
  // M = Aᵀ A.
  double At[9];
  transpose3x3d(A, At);
  double M[9];
  multiply3x3(At, A, M);
  double vectors[9];
  jacobiEigenSymmetric(M, vectors, 3, kEigenMaxRotations, kEigenTolerance);

  // Three compare-and-swaps sort descending; for example, diagonal 1, 5, 2 goes to order (1, 0, 2)
  // and then to (1, 2, 0), giving 5, 2, 1.
  int order[3] = {0, 1, 2};
  const auto value = [&](int i) { return M[order[i] * 3 + order[i]]; };
  if (value(1) > value(0)) std::swap(order[0], order[1]);
  if (value(2) > value(0)) std::swap(order[0], order[2]);
  if (value(2) > value(1)) std::swap(order[1], order[2]);

  for (int i = 0; i < 3; ++i) {
    const double eigenvalue = M[order[i] * 3 + order[i]];
    // Negative eigenvalues from rounding are clamped so the square root stays real.
    S[i] = eigenvalue > 0.0 ? std::sqrt(eigenvalue) : 0.0;
    for (int r = 0; r < 3; ++r) V[r * 3 + i] = vectors[r * 3 + order[i]];
  }

  for (int i = 0; i < 3; ++i) {
    for (int r = 0; r < 3; ++r) {
      double column = 0.0;
      // A singular value at or below 1e-12 leaves its U column at zero; the step below refills the
      // third column.
      if (S[i] > 1e-12) {
        for (int k = 0; k < 3; ++k) column += A[r * 3 + k] * V[k * 3 + i];
        column /= S[i];
      }
      U[r * 3 + i] = column;
    }
  }

  // A third singular value that is rounding noise (a rank-2 matrix such as
  // an essential matrix) leaves A v3 / S3 pointing anywhere in the column
  // space while still of unit length, so the relative size decides too: the
  // eigen solver resolves S3 / S1 only down to about 3e-7.
  const double thirdLength = std::sqrt(U[2] * U[2] + U[5] * U[5] + U[8] * U[8]);
  // The replacement is u1 × u2, which makes U right-handed.
  if (thirdLength < 1e-6 || S[2] <= kRankDeficient * S[0]) {
    U[2] = U[3] * U[7] - U[6] * U[4];
    U[5] = U[6] * U[1] - U[0] * U[7];
    U[8] = U[0] * U[4] - U[3] * U[1];
  }

  for (int i = 0; i < 3; ++i) {
    const double length =
        std::sqrt(U[i] * U[i] + U[3 + i] * U[3 + i] + U[6 + i] * U[6 + i]);
    // A column that is still zero stays zero instead of being divided by zero.
    if (length > 1e-30) {
      for (int r = 0; r < 3; ++r) U[r * 3 + i] /= length;
    }
  }
}

int countPointsInFront(const float* x1, const float* x2, std::int32_t n,
                       const float* K1, const float* K2, const double* R,
                       const double* t) {
  static const float kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  static const float kOrigin[3] = {0, 0, 0};
  float Rf[9];
  float tf[3];
  for (int i = 0; i < 9; ++i) Rf[i] = static_cast<float>(R[i]);
  for (int i = 0; i < 3; ++i) tf[i] = static_cast<float>(t[i]);
  // The builders take K column-major, the transpose of the row-major form.
  float Kc1[9];
  float Kc2[9];
  transpose3x3(Kc1, K1);
  transpose3x3(Kc2, K2);
  // Ps holds two 3 x 4 projections of 12 floats each, back to back: K1[I | 0] for the first camera
  // and K2[R | t] for the second.
  float Ps[24];
  projectionFromCentre(Ps, Kc1, kIdentity, kOrigin);
  projectionFromPose(Ps + 12, Kc2, Rf, tf);

  int count = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    const float xy[4] = {x1[i * 2], x1[i * 2 + 1], x2[i * 2], x2[i * 2 + 1]};
    Point3f point;
    // Counts the pairs for which triangulatePoint succeeds with both projections.
    if (triangulatePoint(Ps, xy, 2, &point)) ++count;
  }
  return count;
}

int pose_relative(const float* x1, const float* x2, std::int32_t n,
                  const float* K1, const float* K2, float* R, float* t) {
  // Needs at least 8 pairs and all buffers. x1 and x2 hold n interleaved (x, y) pixels, K is
  // row-major, R receives 9 row-major values, and t receives a unit vector.
  if (n < 8 || !x1 || !x2 || !K1 || !K2 || !R || !t) return 0;

  const NormalizedPoints n1 = hartleyNormalize(x1, n);
  const NormalizedPoints n2 = hartleyNormalize(x2, n);
  double normal[81];
  eightPointNormalMatrix(n1.points, n2.points, normal);
  double f[9];
  // f is the unit vector minimising |A f|, that is, F in Hartley coordinates.
  smallestEigenvector(normal, 9, f);

  // Rank 2: F2 = U diag(S0, S1, 0) Vᵀ.
  double U[9];
  double S[3];
  double V[9];
  svd3x3(f, U, S, V);
  double US[9];
  for (int r = 0; r < 3; ++r) {
    US[r * 3 + 0] = U[r * 3 + 0] * S[0];
    US[r * 3 + 1] = U[r * 3 + 1] * S[1];
    // Zeroing the third column of U · S drops the smallest singular value, which forces rank 2.
    US[r * 3 + 2] = 0.0;
  }
  double F2[9];
  multiplyTransposed3x3(US, V, F2);
  const double sF[2] = {S[0], S[1]};

  // F = T2ᵀ F2 T1, E = K2ᵀ F K1.
  double T2t[9];
  // Since the normalised points are T p, p̂2ᵀ F2 p̂1 = p2ᵀ (T2ᵀ F2 T1) p1, which undoes the
  // normalisation.
  transpose3x3d(n2.T, T2t);
  double left[9];
  multiply3x3(T2t, F2, left);
  double F[9];
  multiply3x3(left, n1.T, F);
  double k1[9];
  double k2[9];
  double k2t[9];
  widen3x3(K1, k1);
  widen3x3(K2, k2);
  transpose3x3d(k2, k2t);
  multiply3x3(k2t, F, left);
  double E[9];
  multiply3x3(left, k1, E);

  double Ue[9];
  double Se[3];
  double Ve[9];
  svd3x3(E, Ue, Se, Ve);
  // Making Ve right-handed gives Ra and Rb a determinant of +1 whenever Ue is right-handed. The
  // flipped column only meets E's near-zero third singular value.
  if (determinant3x3(Ve) < 0.0) {
    for (int r = 0; r < 3; ++r) Ve[r * 3 + 2] = -Ve[r * 3 + 2];
  }

  // W is a 90° turn about z. Ue W Veᵀ and Ue Wᵀ Veᵀ are the two rotations that fit E, and ± the
  // third column of Ue gives the translation, so there are four candidates.
  static const double W[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
  static const double Wt[9] = {0, 1, 0, -1, 0, 0, 0, 0, 1};
  double Ra[9];
  double Rb[9];
  multiply3x3(Ue, W, left);
  multiplyTransposed3x3(left, Ve, Ra);
  multiply3x3(Ue, Wt, left);
  multiplyTransposed3x3(left, Ve, Rb);
  const double direction[3] = {Ue[2], Ue[5], Ue[8]};
  const double opposite[3] = {-Ue[2], -Ue[5], -Ue[8]};
  const struct {
    const double* R;
    const double* t;
  } candidates[4] = {
      {Ra, direction}, {Ra, opposite}, {Rb, direction}, {Rb, opposite}};

  const bool trace = std::getenv("NSC_POSE_DEBUG") != nullptr;
  if (trace) traceRelativePose(n1, n2, f, sF, F, E, Se, Ue);

  int best = -1;
  int bestCount = -1;
  for (int i = 0; i < 4; ++i) {
    const int count =
        countPointsInFront(x1, x2, n, K1, K2, candidates[i].R, candidates[i].t);
    if (trace) std::fprintf(stderr, "[pose] cand %d chirality=%d\n", i, count);
    // The strict comparison keeps the earliest candidate on a tie.
    if (count > bestCount) {
      bestCount = count;
      best = i;
    }
  }
  if (best < 0 || bestCount < 1) return 0;

  const double* bestT = candidates[best].t;
  const double length = std::sqrt(bestT[0] * bestT[0] + bestT[1] * bestT[1] +
                                  bestT[2] * bestT[2]);
  if (length < 1e-12) return 0;
  for (int i = 0; i < 9; ++i) R[i] = static_cast<float>(candidates[best].R[i]);
  // Only the direction of t is recoverable from E, so it is returned at unit length.
  for (int i = 0; i < 3; ++i) t[i] = static_cast<float>(bestT[i] / length);
  return 1;
}

int pose_resect(const float* X, const float* x, std::int32_t n, const float* K,
                float* R, float* t) {
  // Needs at least 6 pairs. X holds n xyz points and x holds n pixels; K supplies fx = K[0], fy =
  // K[4], cx = K[2] and cy = K[5], and K[1] is not read.
  if (n < 6 || !X || !x || !K || !R || !t) return 0;
  const double fx = K[0];
  const double fy = K[4];
  if (std::fabs(fx) < 1e-9 || std::fabs(fy) < 1e-9) return 0;
  const double cx = K[2];
  const double cy = K[5];

  double N[144] = {};
  for (std::int32_t i = 0; i < n; ++i) {
    // Removing the intrinsics means the solved P is [R | t] up to a scale and a sign.
    const double xn = (x[i * 2] - cx) / fx;
    const double yn = (x[i * 2 + 1] - cy) / fy;
    const double px = X[i * 3];
    const double py = X[i * 3 + 1];
    const double pz = X[i * 3 + 2];
    // The two rows come from xn (p3 · X) = p1 · X and yn (p3 · X) = p2 · X, where p1, p2 and p3
    // are the rows of P. N accumulates AᵀA as a 12 x 12 matrix.
    const double r1[12] = {px,  py,  pz,       1.0,      0.0,      0.0,
                           0.0, 0.0, -xn * px, -xn * py, -xn * pz, -xn};
    const double r2[12] = {0.0, 0.0,  0.0,     0.0,     -px,     -py,
                           -pz, -1.0, yn * px, yn * py, yn * pz, yn};
    for (int r = 0; r < 12; ++r) {
      for (int c = 0; c < 12; ++c)
        N[r * 12 + c] += r1[r] * r1[c] + r2[r] * r2[c];
    }
  }

  double P[12];
  smallestEigenvector(N, 12, P);
  double M[9] = {P[0], P[1], P[2], P[4], P[5], P[6], P[8], P[9], P[10]};
  // P is fixed only up to sign; choosing det(M) > 0 makes M a positive multiple of a proper
  // rotation.
  if (determinant3x3(M) < 0.0) {
    for (double& value : P) value = -value;
    for (double& value : M) value = -value;
  }

  double U[9];
  double S[3];
  double V[9];
  svd3x3(M, U, S, V);
  // Flipping V's third column when the determinants disagree makes U Vᵀ a rotation with
  // determinant +1, the nearest one to M.
  if (determinant3x3(U) * determinant3x3(V) < 0.0) {
    for (int r = 0; r < 3; ++r) V[r * 3 + 2] = -V[r * 3 + 2];
  }
  double rotation[9];
  multiplyTransposed3x3(U, V, rotation);

  // M is about scale · R, so the mean singular value estimates scale, and dividing P's fourth
  // column by it gives t.
  const double scale = (S[0] + S[1] + S[2]) / 3.0;
  if (scale < 1e-12) return 0;
  const double translation[3] = {P[3] / scale, P[7] / scale, P[11] / scale};

  std::int32_t inFront = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    // The depth is the third row of R applied to X, plus tz.
    const double depth = rotation[6] * X[i * 3] + rotation[7] * X[i * 3 + 1] +
                         rotation[8] * X[i * 3 + 2] + translation[2];
    if (depth > 0.0) ++inFront;
  }
  // At least half the points must lie in front, and the 64-bit product keeps 2 · inFront from
  // overflowing. For example, with n = 7, inFront 3 fails and 4 passes.
  if (2 * static_cast<std::int64_t>(inFront) < n) return 0;

  for (int i = 0; i < 9; ++i) R[i] = static_cast<float>(rotation[i]);
  for (int i = 0; i < 3; ++i) t[i] = static_cast<float>(translation[i]);
  return 1;
}

}  // namespace nsc
