#include "reconstruct/geometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace nsc {
namespace {

constexpr double kPi = 3.14159265358979323846;

using Matrix = std::vector<double>;  // n x n, row-major

Matrix identity(int n) {
  Matrix I(n * n, 0.0);
  for (int i = 0; i < n; ++i) I[i * n + i] = 1.0;
  return I;
}

Matrix product(const Matrix& A, const Matrix& B, int n) {
  Matrix C(n * n, 0.0);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c)
      for (int k = 0; k < n; ++k) C[r * n + c] += A[r * n + k] * B[k * n + c];
  return C;
}

// I - 2 u uᵀ / uᵀu: orthogonal and symmetric.
Matrix householder(const std::vector<double>& u) {
  const int n = static_cast<int>(u.size());
  double norm2 = 0.0;
  for (double x : u) norm2 += x * x;
  Matrix H = identity(n);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) H[r * n + c] -= 2.0 * u[r] * u[c] / norm2;
  return H;
}

// A dense symmetric matrix Q diag(lambda) Qᵀ: its eigenvectors are the
// columns of Q, a product of two reflections along unrelated directions.
struct Spectrum {
  int n = 0;
  Matrix A;
  Matrix Q;
  std::vector<double> lambda;
};

Spectrum withEigenvalues(const std::vector<double>& lambda) {
  Spectrum s;
  s.n = static_cast<int>(lambda.size());
  s.lambda = lambda;
  std::vector<double> u1(s.n), u2(s.n);
  for (int i = 0; i < s.n; ++i) {
    u1[i] = std::sin(1.3 * i + 0.4);
    u2[i] = std::cos(0.7 * i * i + 0.1) + 0.25;
  }
  s.Q = product(householder(u1), householder(u2), s.n);
  Matrix D(s.n * s.n, 0.0);
  for (int i = 0; i < s.n; ++i) D[i * s.n + i] = lambda[i];
  Matrix Qt(s.n * s.n);
  for (int r = 0; r < s.n; ++r)
    for (int c = 0; c < s.n; ++c) Qt[c * s.n + r] = s.Q[r * s.n + c];
  s.A = product(product(s.Q, D, s.n), Qt, s.n);
  return s;
}

double column(const Matrix& V, int n, int row, int col) {
  return V[row * n + col];
}

// |a · b| for columns of two n x n matrices.
double columnDot(const Matrix& A, int a, const Matrix& B, int b, int n) {
  double dot = 0.0;
  for (int k = 0; k < n; ++k) dot += column(A, n, k, a) * column(B, n, k, b);
  return dot;
}

// Every column j of V is a unit vector with A0 v = D(j, j) v, the columns
// are orthogonal, and the diagonal of D is the expected spectrum.
void expectEigenDecomposition(const Spectrum& s, const Matrix& D,
                              const Matrix& V, double tolerance) {
  const int n = s.n;
  for (int j = 0; j < n; ++j) {
    SCOPED_TRACE(testing::Message() << "eigenpair " << j);
    const double lambda = D[j * n + j];
    for (int r = 0; r < n; ++r) {
      double Av = 0.0;
      for (int k = 0; k < n; ++k) Av += s.A[r * n + k] * column(V, n, k, j);
      EXPECT_NEAR(Av, lambda * column(V, n, r, j), tolerance);
    }
    EXPECT_NEAR(columnDot(V, j, V, j, n), 1.0, tolerance);
    for (int i = 0; i < j; ++i)
      EXPECT_NEAR(columnDot(V, i, V, j, n), 0.0, tolerance);
  }
  std::vector<double> found(n), expected = s.lambda;
  for (int j = 0; j < n; ++j) found[j] = D[j * n + j];
  std::sort(found.begin(), found.end());
  std::sort(expected.begin(), expected.end());
  for (int j = 0; j < n; ++j) EXPECT_NEAR(found[j], expected[j], tolerance);
}

TEST(JacobiEigenSymmetric, DiagonalMatrixIsLeftAsItIs) {
  const int n = 4;
  Matrix A = {3, 0, 0, 0, 0, 1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1};
  const Matrix original = A;
  Matrix V(n * n, -7.0);
  jacobiEigenSymmetric(A.data(), V.data(), n, kEigenMaxRotations,
                       kEigenTolerance);
  EXPECT_EQ(A, original);
  EXPECT_EQ(V, identity(n));

  // Of the two equal smallest eigenvalues the first on the diagonal wins.
  std::vector<double> out(n, -7.0);
  smallestEigenvector(original.data(), n, out.data());
  EXPECT_EQ(out, (std::vector<double>{0, 1, 0, 0}));
}

TEST(JacobiEigenSymmetric, ZeroMatrixGivesTheUnitVectors) {
  const int n = 3;
  Matrix A(n * n, 0.0);
  Matrix V(n * n, -7.0);
  jacobiEigenSymmetric(A.data(), V.data(), n, kEigenMaxRotations,
                       kEigenTolerance);
  EXPECT_EQ(A, Matrix(n * n, 0.0));
  EXPECT_EQ(V, identity(n));

  std::vector<double> out(n, -7.0);
  smallestEigenvector(A.data(), n, out.data());
  EXPECT_EQ(out, (std::vector<double>{1, 0, 0}));
}

// Dense matrices of the sizes the solve uses, with negative, tiny and
// repeated eigenvalues (for a repeated one any orthonormal basis of its
// space is right, which the eigenpair check accepts).
TEST(JacobiEigenSymmetric, FindsTheEigenpairsOfDenseMatrices) {
  const std::vector<std::vector<double>> spectra = {
      {-1.0, 1.0},
      {2.0, 2.0, 5.0},
      {-3.0, 0.5, 1.0, 7.0},
      {4.0, 4.0, 4.0, -2.0},
      {9.0, -8.0, 7.0, 1e-6, 5.0, -4.0, 3.0, 2.0, 0.25},
  };
  for (const auto& lambda : spectra) {
    const Spectrum s = withEigenvalues(lambda);
    SCOPED_TRACE(testing::Message() << "n = " << s.n);
    Matrix D = s.A;
    Matrix V(s.n * s.n);
    jacobiEigenSymmetric(D.data(), V.data(), s.n, kEigenMaxRotations,
                         kEigenTolerance);
    expectEigenDecomposition(s, D, V, 1e-10);
  }
}

// An asymmetric input is solved as its symmetric mean (A + Aᵀ) / 2; with
// no rotation allowed the symmetrised matrix itself comes back.
TEST(JacobiEigenSymmetric, SymmetrisesItsInput) {
  const int n = 3;
  const Matrix asymmetric = {2.0, 1.5, -1.0, 0.5, 3.0, 0.25, 0.0, 0.75, 4.0};
  const Matrix mean = {2.0, 1.0, -0.5, 1.0, 3.0, 0.5, -0.5, 0.5, 4.0};

  Matrix A = asymmetric;
  Matrix V(n * n, -7.0);
  jacobiEigenSymmetric(A.data(), V.data(), n, 0, kEigenTolerance);
  EXPECT_EQ(A, mean);
  EXPECT_EQ(V, identity(n));

  Matrix A1 = asymmetric, V1(n * n);
  Matrix A2 = mean, V2(n * n);
  jacobiEigenSymmetric(A1.data(), V1.data(), n, kEigenMaxRotations,
                       kEigenTolerance);
  jacobiEigenSymmetric(A2.data(), V2.data(), n, kEigenMaxRotations,
                       kEigenTolerance);
  EXPECT_EQ(A1, A2);
  EXPECT_EQ(V1, V2);
}

// One rotation annihilates the largest off-diagonal element, the first in
// row order among equals; the unit vector of the index it does not touch
// stays in V unchanged.
TEST(JacobiEigenSymmetric, RotatesTheLargestOffDiagonalElementFirst) {
  struct Case {
    const char* name;
    Matrix A;
    int p, q, untouched;
  };
  const Case cases[] = {
      {"largest in the second row", {1, .1, .2, .1, 2, .7, .2, .7, 3}, 1, 2, 0},
      {"largest in the first row",
       {1, .1, -.9, .1, 2, .7, -.9, .7, 3},
       0,
       2,
       1},
      {"tie goes to row order", {1, .5, .5, .5, 2, .1, .5, .1, 3}, 0, 1, 2},
      {"tie of signs", {1, .1, .6, .1, 2, -.6, .6, -.6, 3}, 0, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Matrix A = c.A;
    Matrix V(9);
    jacobiEigenSymmetric(A.data(), V.data(), 3, 1, kEigenTolerance);
    EXPECT_NEAR(A[c.p * 3 + c.q], 0.0, 1e-15);
    EXPECT_NEAR(A[c.q * 3 + c.p], 0.0, 1e-15);
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(V[k * 3 + c.untouched], k == c.untouched ? 1.0 : 0.0);
      EXPECT_EQ(V[c.untouched * 3 + k], k == c.untouched ? 1.0 : 0.0);
    }
    EXPECT_GT(std::fabs(V[c.p * 3 + c.q]), 0.01);
  }
}

// Off-diagonal elements below tolerance times the norm of the diagonal are
// left alone; a zero diagonal counts as norm 1.
TEST(JacobiEigenSymmetric, StopsBelowTheThresholdOfTheDiagonal) {
  struct Case {
    double a00, a01, a11;
    bool rotates;
  };
  const Case cases[] = {
      {1.0, 1e-14, 2.0, false},  // threshold sqrt(5) * 1e-13
      {1.0, 1e-12, 2.0, true},  {1e3, 1e-11, 1e3, false},
      {0.0, 5e-14, 0.0, false},  // threshold 1e-13
      {0.0, 5e-13, 0.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a00 << " " << c.a01 << " " << c.a11);
    Matrix A = {c.a00, c.a01, c.a01, c.a11};
    Matrix V(4);
    jacobiEigenSymmetric(A.data(), V.data(), 2, kEigenMaxRotations,
                         kEigenTolerance);
    EXPECT_EQ(V != identity(2), c.rotates);
  }
}

// The eigenvector of the algebraically smallest eigenvalue, not the one of
// smallest magnitude, for every size the solve passes. A is not changed.
TEST(SmallestEigenvector, PicksTheAlgebraicallySmallestEigenvalue) {
  const std::vector<std::vector<double>> spectra = {
      {0.1, -4.0, 3.0},
      {2.0, 0.01, -0.5, 6.0},
      {5.0, 1.0, -1e-3, 2.0, 3.0, 4.0, 6.0, 7.0, 8.0},
      {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0, 11.0, -1e-4},
  };
  for (const auto& lambda : spectra) {
    const Spectrum s = withEigenvalues(lambda);
    SCOPED_TRACE(testing::Message() << "n = " << s.n);
    const int smallest = static_cast<int>(
        std::min_element(lambda.begin(), lambda.end()) - lambda.begin());
    const Matrix original = s.A;
    std::vector<double> out(s.n);
    smallestEigenvector(s.A.data(), s.n, out.data());
    EXPECT_EQ(s.A, original);
    Matrix asColumn(s.n * s.n, 0.0);
    for (int k = 0; k < s.n; ++k) asColumn[k * s.n] = out[k];
    EXPECT_NEAR(std::fabs(columnDot(asColumn, 0, s.Q, smallest, s.n)), 1.0,
                1e-9);
  }
}

TEST(SmallestEigenvector, SinglePrecisionFormNarrowsTheDoubleSolve) {
  const float M[16] = {4.0f,  1.0f,  -0.5f, 0.25f, 1.0f,  3.0f,  0.75f, -1.0f,
                       -0.5f, 0.75f, 2.0f,  0.5f,  0.25f, -1.0f, 0.5f,  1.5f};
  double wide[16];
  for (int i = 0; i < 16; ++i) wide[i] = M[i];
  double expected[4];
  smallestEigenvector(wide, 4, expected);

  float out[4];
  smallestEigenvector4f(M, out);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(out[i], static_cast<float>(expected[i]));
}

TEST(Matrix3x3, MultipliesInOrder) {
  const double A[9] = {1, 2, 3, 4, 5, 6, 7, 8, 10};
  const double B[9] = {2, 0, 1, 1, 3, 0, 0, 1, 4};
  double C[9];
  multiply3x3(A, B, C);
  EXPECT_EQ(std::vector<double>(C, C + 9),
            (std::vector<double>{4, 9, 13, 13, 21, 28, 22, 34, 47}));
  multiply3x3(B, A, C);
  EXPECT_EQ(std::vector<double>(C, C + 9),
            (std::vector<double>{9, 12, 16, 13, 17, 21, 32, 37, 46}));
}

TEST(Matrix3x3, TransposesIntoOut) {
  const float in[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  float out[9];
  EXPECT_EQ(transpose3x3(out, in), out);
  EXPECT_EQ(std::vector<float>(out, out + 9),
            (std::vector<float>{1, 4, 7, 2, 5, 8, 3, 6, 9}));
}

// --- Cameras --------------------------------------------------------------

using Vec3 = std::array<double, 3>;
using Rotation = std::array<double, 9>;
using Projection = std::array<float, 12>;

Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
          a[0] * b[1] - a[1] * b[0]};
}

Vec3 normalized(const Vec3& v) {
  const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  return {v[0] / length, v[1] / length, v[2] / length};
}

// World-to-camera rotation of a camera at `centre` looking at `target`
// (camera z forward, y down).
Rotation lookAt(const Vec3& centre, const Vec3& target) {
  const Vec3 z = normalized(
      {target[0] - centre[0], target[1] - centre[1], target[2] - centre[2]});
  const Vec3 x = normalized(cross(z, {0.0, 1.0, 0.0}));
  const Vec3 y = cross(z, x);
  return {x[0], x[1], x[2], y[0], y[1], y[2], z[0], z[1], z[2]};
}

struct Intrinsics {
  double fx, fy, cx, cy;
};

// K [R | t] written out by hand.
Projection cameraMatrix(const Intrinsics& k, const Rotation& R, const Vec3& t) {
  Projection P;
  for (int c = 0; c < 3; ++c) {
    P[c] = static_cast<float>(k.fx * R[c] + k.cx * R[6 + c]);
    P[4 + c] = static_cast<float>(k.fy * R[3 + c] + k.cy * R[6 + c]);
    P[8 + c] = static_cast<float>(R[6 + c]);
  }
  P[3] = static_cast<float>(k.fx * t[0] + k.cx * t[2]);
  P[7] = static_cast<float>(k.fy * t[1] + k.cy * t[2]);
  P[11] = static_cast<float>(t[2]);
  return P;
}

Projection cameraAt(const Vec3& centre, const Vec3& target) {
  const Rotation R = lookAt(centre, target);
  const Vec3 t = {-(R[0] * centre[0] + R[1] * centre[1] + R[2] * centre[2]),
                  -(R[3] * centre[0] + R[4] * centre[1] + R[5] * centre[2]),
                  -(R[6] * centre[0] + R[7] * centre[1] + R[8] * centre[2])};
  return cameraMatrix({800.0, 800.0, 640.0, 360.0}, R, t);
}

struct Pixel {
  float u, v;
};

Pixel project(const Projection& P, const Vec3& X) {
  double h[3];
  for (int r = 0; r < 3; ++r)
    h[r] = P[r * 4] * X[0] + P[r * 4 + 1] * X[1] + P[r * 4 + 2] * X[2] +
           P[r * 4 + 3];
  return {static_cast<float>(h[0] / h[2]), static_cast<float>(h[1] / h[2])};
}

// The column-major K of the projection builders with junk where skew and
// the bottom row would be, which must not be read.
std::array<float, 9> columnMajorK(const Intrinsics& k, float junk) {
  return {static_cast<float>(k.fx),
          junk,
          junk,
          junk,
          static_cast<float>(k.fy),
          junk,
          static_cast<float>(k.cx),
          static_cast<float>(k.cy),
          junk};
}

Rotation rotationAbout(Vec3 axis, double degrees) {
  axis = normalized(axis);
  const double a = degrees * kPi / 180.0, c = std::cos(a), s = std::sin(a);
  const double x = axis[0], y = axis[1], z = axis[2];
  return {
      c + x * x * (1 - c),     x * y * (1 - c) - z * s, x * z * (1 - c) + y * s,
      y * x * (1 - c) + z * s, c + y * y * (1 - c),     y * z * (1 - c) - x * s,
      z * x * (1 - c) - y * s, z * y * (1 - c) + x * s, c + z * z * (1 - c)};
}

std::array<float, 9> narrow(const Rotation& R) {
  std::array<float, 9> f;
  for (int i = 0; i < 9; ++i) f[i] = static_cast<float>(R[i]);
  return f;
}

TEST(ProjectionMatrix, IdentityPoseGivesKTimesIdentity) {
  const auto K = columnMajorK({800.0, 700.0, 640.0, 360.0}, 0.0f);
  const float R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const float t[3] = {0, 0, 0};
  float P[12];
  projectionFromPose(P, K.data(), R, t);
  const float expected[12] = {800, 0, 640, 0, 0, 700, 360, 0, 0, 0, 1, 0};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(P[i], expected[i]) << "element " << i;
}

TEST(ProjectionMatrix, GeneralPoseGivesKTimesRt) {
  const Intrinsics k = {820.0, 790.0, 655.5, 348.25};
  const auto R = rotationAbout({0.3, -1.0, 0.2}, 37.0);
  const Vec3 t = {0.7, -1.9, 6.5};
  const Projection expected = cameraMatrix(k, R, t);

  const auto K = columnMajorK(k, 0.0f);
  const auto Rf = narrow(R);
  const float tf[3] = {0.7f, -1.9f, 6.5f};
  float P[12];
  projectionFromPose(P, K.data(), Rf.data(), tf);
  for (int i = 0; i < 12; ++i)
    EXPECT_NEAR(P[i], expected[i], 2e-6 * 6000.0) << "element " << i;

  // The same camera from its centre: the centre projects to nothing, and
  // the matrix is the same.
  const float C[3] = {-(Rf[0] * tf[0] + Rf[3] * tf[1] + Rf[6] * tf[2]),
                      -(Rf[1] * tf[0] + Rf[4] * tf[1] + Rf[7] * tf[2]),
                      -(Rf[2] * tf[0] + Rf[5] * tf[1] + Rf[8] * tf[2])};
  float Pc[12];
  projectionFromCentre(Pc, K.data(), Rf.data(), C);
  for (int r = 0; r < 3; ++r) {
    const double h = Pc[r * 4] * C[0] + Pc[r * 4 + 1] * C[1] +
                     Pc[r * 4 + 2] * C[2] + Pc[r * 4 + 3];
    EXPECT_NEAR(h, 0.0, 1e-2) << "row " << r;
  }
  for (int i = 0; i < 12; ++i)
    EXPECT_NEAR(Pc[i], P[i], 1e-6 * 6000.0) << "element " << i;
}

TEST(ProjectionMatrix, ReadsOnlyFocalLengthsAndPrincipalPoint) {
  const Intrinsics k = {810.0, 805.0, 630.0, 370.0};
  const auto R = narrow(rotationAbout({1.0, 0.4, -0.3}, -21.0));
  const float C[3] = {1.5f, -0.25f, -4.0f};
  float clean[12], junk[12];
  projectionFromCentre(clean, columnMajorK(k, 0.0f).data(), R.data(), C);
  projectionFromCentre(junk, columnMajorK(k, 1234.5f).data(), R.data(), C);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(junk[i], clean[i]) << "element " << i;
  // The bottom row taken as (0, 0, 1) makes row 3 of P the rotation's.
  for (int c = 0; c < 3; ++c) EXPECT_EQ(clean[8 + c], R[6 + c]);
}

// --- Triangulation --------------------------------------------------------

constexpr Point3f kUntouched = {-7.0f, -8.0f, -9.0f};

void expectUntouched(const Point3f& p) {
  EXPECT_EQ(p.x, kUntouched.x);
  EXPECT_EQ(p.y, kUntouched.y);
  EXPECT_EQ(p.z, kUntouched.z);
}

// Cameras on an arc six units from the origin, looking at it.
std::vector<Projection> arcOfCameras(const std::vector<double>& degrees) {
  std::vector<Projection> cameras;
  for (double d : degrees) {
    const double a = d * kPi / 180.0;
    cameras.push_back(
        cameraAt({6.0 * std::sin(a), 1.0, -6.0 * std::cos(a)}, {0, 0, 0}));
  }
  return cameras;
}

struct Observations {
  std::vector<float> Ps;
  std::vector<float> xy;
  std::int32_t n = 0;

  void add(const Projection& P, Pixel pixel) {
    Ps.insert(Ps.end(), P.begin(), P.end());
    xy.push_back(pixel.u);
    xy.push_back(pixel.v);
    ++n;
  }
  bool triangulate(Point3f* out) const {
    return triangulatePoint(Ps.data(), xy.data(), n, out);
  }
};

TEST(TriangulatePoint, ProjectedPointsComeBack) {
  const std::vector<Vec3> points = {{0, 0, 0},
                                    {0.8, -0.6, 0.3},
                                    {-1.0, 0.9, -0.7},
                                    {0.25, 1.2, 0.9},
                                    {-0.5, -1.1, 1.0}};
  const std::vector<std::vector<double>> rigs = {
      {-20.0, 15.0}, {-40.0, -10.0, 10.0, 25.0, 45.0}};
  for (const auto& rig : rigs) {
    const auto cameras = arcOfCameras(rig);
    for (const Vec3& X : points) {
      SCOPED_TRACE(testing::Message() << cameras.size() << " views, point "
                                      << X[0] << " " << X[1] << " " << X[2]);
      Observations seen;
      for (const auto& P : cameras) seen.add(P, project(P, X));
      Point3f out = kUntouched;
      ASSERT_TRUE(seen.triangulate(&out));
      const double error = std::hypot(out.x - X[0], out.y - X[1], out.z - X[2]);
      EXPECT_LT(error, 1e-4);
    }
  }
}

// Pixels moved across the epipolar lines: a small shift still triangulates
// near the point, a large one exceeds the reprojection limit.
TEST(TriangulatePoint, InconsistentPixelsFailBeyondTheReprojectionLimit) {
  struct Case {
    float shift;
    bool accepted;
  };
  const Case cases[] = {{0.0f, true},
                        {3.0f, true},
                        {-8.0f, true},
                        {60.0f, false},
                        {-200.0f, false}};
  const auto cameras = arcOfCameras({-25.0, 25.0});
  const Vec3 X = {0.3, -0.2, 0.4};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "shift " << c.shift);
    Observations seen;
    Pixel first = project(cameras[0], X);
    first.v += c.shift;
    seen.add(cameras[0], first);
    seen.add(cameras[1], project(cameras[1], X));
    Point3f out = kUntouched;
    ASSERT_EQ(seen.triangulate(&out), c.accepted);
    if (c.accepted) {
      EXPECT_LT(std::hypot(out.x - X[0], out.y - X[1], out.z - X[2]), 0.1);
    } else {
      expectUntouched(out);
    }
  }
}

// The pixels fit the point exactly, but it lies behind one camera.
TEST(TriangulatePoint, PointBehindACameraFails) {
  const Vec3 X = {1.0, 0.5, 0.0};
  const Projection cameras[] = {
      cameraAt({0.0, 0.0, -5.0}, {0.0, 0.0, 0.0}),
      cameraAt({2.0, 0.0, 5.0}, {2.0, 0.0, 10.0}),  // looks away from X
      cameraAt({4.0, 0.0, -4.0}, {0.0, 0.0, 0.0}),
  };
  struct Case {
    std::vector<int> views;
    bool accepted;
  };
  const Case cases[] = {{{0, 2}, true},
                        {{0, 1}, false},
                        {{1, 0}, false},
                        {{0, 2, 1}, false},
                        {{1, 2, 0}, false}};
  for (const Case& c : cases) {
    Observations seen;
    for (int view : c.views) seen.add(cameras[view], project(cameras[view], X));
    SCOPED_TRACE(testing::Message()
                 << seen.n << " views, first " << c.views[0]);
    Point3f out = kUntouched;
    EXPECT_EQ(seen.triangulate(&out), c.accepted);
    if (!c.accepted) expectUntouched(out);
  }
}

// Exact integer cameras that both see the origin at the principal point:
// the normal matrix is diagonal, so the origin comes back exactly. A third
// camera centred on the origin sees it at depth exactly 0.
TEST(TriangulatePoint, DepthOfExactlyZeroFails) {
  const Projection front = {800, 0, 640, 3200, 0, 800, 360, 1800, 0, 0, 1, 5};
  const Projection side = {-640, 0, 800, 3200, -360, 800, 0, 1800, -1, 0, 0, 5};
  const Projection onPoint = {800, 0, 640, 0, 0, 800, 360, 0, 0, 0, 1, 0};
  const Pixel principal = {640.0f, 360.0f};

  Observations two;
  two.add(front, principal);
  two.add(side, principal);
  Point3f out = kUntouched;
  ASSERT_TRUE(two.triangulate(&out));
  EXPECT_EQ(out.x, 0.0f);
  EXPECT_EQ(out.y, 0.0f);
  EXPECT_EQ(out.z, 0.0f);

  for (int position = 0; position < 3; ++position) {
    SCOPED_TRACE(testing::Message() << "camera on the point at " << position);
    Observations three;
    const Projection others[2] = {front, side};
    for (int i = 0, j = 0; i < 3; ++i)
      three.add(i == position ? onPoint : others[j++], principal);
    Point3f failed = kUntouched;
    EXPECT_FALSE(three.triangulate(&failed));
    expectUntouched(failed);
  }
}

// Two orthographic cameras (depth 1 everywhere), each seeing the origin
// twice, displaced by +e and -e: the displacements cancel in the normal
// matrix, the origin comes back exactly and the RMS reprojection error is
// exactly |e|.
TEST(TriangulatePoint, AcceptsAnRmsErrorOfExactlyTwelvePixels) {
  const Projection alongZ = {100, 0, 0, 0, 0, 100, 0, 0, 0, 0, 0, 1};
  const Projection alongX = {0, 0, 100, 0, 0, 100, 0, 0, 0, 0, 0, 1};
  const float aboveTwelve = std::nextafter(12.0f, 13.0f);
  struct Case {
    float e;
    bool accepted;
  };
  const Case cases[] = {{0.0f, true},         {11.5f, true},  {12.0f, true},
                        {aboveTwelve, false}, {12.5f, false}, {-12.0f, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "e = " << c.e);
    Observations seen;
    seen.add(alongZ, {c.e, 0.0f});
    seen.add(alongZ, {-c.e, 0.0f});
    seen.add(alongX, {c.e, 0.0f});
    seen.add(alongX, {-c.e, 0.0f});
    Point3f out = kUntouched;
    ASSERT_EQ(seen.triangulate(&out), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(out.x, 0.0f);
      EXPECT_EQ(out.y, 0.0f);
      EXPECT_EQ(out.z, 0.0f);
    } else {
      expectUntouched(out);
    }
  }
}

// Two cameras side by side see a pixel at the principal point: the rays
// are parallel and meet at infinity (w exactly 0).
TEST(TriangulatePoint, PointAtInfinityFails) {
  const Projection left = {800, 0, 640, 0, 0, 800, 360, 0, 0, 0, 1, 0};
  const Projection right = {800, 0, 640, -800, 0, 800, 360, 0, 0, 0, 1, 0};
  Observations seen;
  seen.add(left, {640.0f, 360.0f});
  seen.add(right, {640.0f, 360.0f});
  Point3f out = kUntouched;
  EXPECT_FALSE(seen.triangulate(&out));
  expectUntouched(out);
}

TEST(TriangulatePoint, FewerThanTwoViewsFail) {
  const Projection P = cameraAt({0.0, 0.0, -5.0}, {0.0, 0.0, 0.0});
  const Pixel pixel = project(P, {0.1, 0.2, 0.3});
  const float xy[2] = {pixel.u, pixel.v};
  for (std::int32_t n : {1, 0, -1}) {
    SCOPED_TRACE(testing::Message() << "n = " << n);
    Point3f out = kUntouched;
    EXPECT_FALSE(triangulatePoint(P.data(), xy, n, &out));
    expectUntouched(out);
  }
}

}  // namespace
}  // namespace nsc
