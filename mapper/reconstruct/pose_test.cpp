#include "reconstruct/pose.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sim/testing/test_environment.h"

namespace nsc {
namespace {

// The trace switch of pose_relative, set to `value` or removed (nullptr).
void setPoseDebug(const char* value) {
  sim::setTestEnvironment("NSC_POSE_DEBUG", value);
}

// Sets the trace switch for one scope and removes it afterwards.
class PoseDebug {
 public:
  explicit PoseDebug(const char* value) { setPoseDebug(value); }
  ~PoseDebug() { setPoseDebug(nullptr); }
  PoseDebug(const PoseDebug&) = delete;
  PoseDebug& operator=(const PoseDebug&) = delete;
};

constexpr double kPi = 3.14159265358979323846;

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<double, 9>;  // row-major

Mat3 multiply(const Mat3& A, const Mat3& B) {
  Mat3 C{};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      for (int k = 0; k < 3; ++k) C[r * 3 + c] += A[r * 3 + k] * B[k * 3 + c];
  return C;
}

Mat3 transposed(const Mat3& A) {
  return {A[0], A[3], A[6], A[1], A[4], A[7], A[2], A[5], A[8]};
}

Vec3 rotate(const Mat3& A, const Vec3& v) {
  return {A[0] * v[0] + A[1] * v[1] + A[2] * v[2],
          A[3] * v[0] + A[4] * v[1] + A[5] * v[2],
          A[6] * v[0] + A[7] * v[1] + A[8] * v[2]};
}

double norm(const Vec3& v) {
  return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

Vec3 normalized(const Vec3& v) {
  const double length = norm(v);
  return {v[0] / length, v[1] / length, v[2] / length};
}

Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
          a[0] * b[1] - a[1] * b[0]};
}

Mat3 rotationAbout(Vec3 axis, double degrees) {
  axis = normalized(axis);
  const double a = degrees * kPi / 180.0, c = std::cos(a), s = std::sin(a);
  const double x = axis[0], y = axis[1], z = axis[2];
  return {
      c + x * x * (1 - c),     x * y * (1 - c) - z * s, x * z * (1 - c) + y * s,
      y * x * (1 - c) + z * s, c + y * y * (1 - c),     y * z * (1 - c) - x * s,
      z * x * (1 - c) - y * s, z * y * (1 - c) + x * s, c + z * z * (1 - c)};
}

// The angle in radians of the rotation carrying `truth` onto R.
double rotationError(const float* R, const Mat3& truth) {
  Mat3 found;
  for (int i = 0; i < 9; ++i) found[i] = R[i];
  const Mat3 D = multiply(found, transposed(truth));
  const double sine = norm({D[7] - D[5], D[2] - D[6], D[3] - D[1]}) / 2.0;
  const double cosine = (D[0] + D[4] + D[8] - 1.0) / 2.0;
  return std::atan2(sine, cosine);
}

// The angle in radians between two directions.
double angleBetween(const Vec3& a, const Vec3& b) {
  return std::atan2(norm(cross(a, b)), a[0] * b[0] + a[1] * b[1] + a[2] * b[2]);
}

struct Intrinsics {
  double fx, fy, cx, cy;
};

constexpr Intrinsics kCamera = {800.0, 800.0, 640.0, 360.0};
constexpr Intrinsics kLongLens = {1000.0, 990.0, 600.0, 380.0};
constexpr Intrinsics kShortLens = {700.0, 700.0, 320.0, 240.0};

// A pinhole camera x ~ K (R X + t).
struct Camera {
  Intrinsics k = kCamera;
  Mat3 R = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  Vec3 t = {0, 0, 0};

  std::array<float, 9> K() const {
    const float fx = static_cast<float>(k.fx), fy = static_cast<float>(k.fy);
    const float cx = static_cast<float>(k.cx), cy = static_cast<float>(k.cy);
    return {fx, 0.0f, cx, 0.0f, fy, cy, 0.0f, 0.0f, 1.0f};
  }
  Vec3 toCamera(const Vec3& X) const {
    const Vec3 c = rotate(R, X);
    return {c[0] + t[0], c[1] + t[1], c[2] + t[2]};
  }
  // Behind the camera too: the pinhole model divides by a negative depth.
  void project(const Vec3& X, std::vector<float>* xy) const {
    const Vec3 c = toCamera(X);
    xy->push_back(static_cast<float>(k.fx * c[0] / c[2] + k.cx));
    xy->push_back(static_cast<float>(k.fy * c[1] / c[2] + k.cy));
  }
};

// World-to-camera rotation of a camera at `centre` looking at `target`
// (camera z forward, y down).
Camera cameraAt(const Intrinsics& k, const Vec3& centre, const Vec3& target) {
  Camera camera;
  camera.k = k;
  const Vec3 z = normalized(
      {target[0] - centre[0], target[1] - centre[1], target[2] - centre[2]});
  const Vec3 x = normalized(cross(z, {0.0, 1.0, 0.0}));
  const Vec3 y = cross(z, x);
  camera.R = {x[0], x[1], x[2], y[0], y[1], y[2], z[0], z[1], z[2]};
  const Vec3 Rc = rotate(camera.R, centre);
  camera.t = {-Rc[0], -Rc[1], -Rc[2]};
  return camera;
}

// A helix of n points, 4 to 8 units in front of the origin along z: not
// planar, so the eight-point system has a single solution.
std::vector<Vec3> helix(int n) {
  std::vector<Vec3> points;
  for (int i = 0; i < n; ++i) {
    const double s = n > 1 ? static_cast<double>(i) / (n - 1) : 0.0;
    const double angle = 4.0 * kPi * s + 0.3;
    const double radius = 0.8 + 0.6 * std::sin(5.0 * s);
    points.push_back(
        {radius * std::cos(angle), radius * std::sin(angle), 4.0 + 4.0 * s});
  }
  return points;
}

// Uniform in [-amplitude, amplitude] from the engine's raw output, so that
// every standard library gives the same values.
float noise(std::mt19937& random, double amplitude) {
  return static_cast<float>(amplitude * (random() / 4294967295.0 * 2.0 - 1.0));
}

std::vector<float> pixels(const Camera& camera, const std::vector<Vec3>& points,
                          double noiseAmplitude = 0.0, std::uint32_t seed = 1) {
  std::vector<float> xy;
  for (const Vec3& X : points) camera.project(X, &xy);
  std::mt19937 random(seed);
  if (noiseAmplitude > 0.0)
    for (float& value : xy) value += noise(random, noiseAmplitude);
  return xy;
}

std::vector<float> flatten(const std::vector<Vec3>& points) {
  std::vector<float> out;
  for (const Vec3& p : points)
    for (double value : p) out.push_back(static_cast<float>(value));
  return out;
}

Vec3 unitTranslation(const Camera& camera) { return normalized(camera.t); }

// --- svd3x3 ---------------------------------------------------------------

struct Svd {
  double U[9], S[3], V[9];
};

Svd decompose(const Mat3& A) {
  Svd svd;
  svd3x3(A.data(), svd.U, svd.S, svd.V);
  return svd;
}

// U diag(S) Vᵀ.
Mat3 recompose(const Svd& svd) {
  Mat3 A{};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      for (int i = 0; i < 3; ++i)
        A[r * 3 + c] += svd.U[r * 3 + i] * svd.S[i] * svd.V[c * 3 + i];
  return A;
}

void expectOrthonormalColumns(const double* M, double tolerance) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j <= i; ++j) {
      double dot = 0.0;
      for (int r = 0; r < 3; ++r) dot += M[r * 3 + i] * M[r * 3 + j];
      EXPECT_NEAR(dot, i == j ? 1.0 : 0.0, tolerance) << i << " " << j;
    }
}

// Dense matrices Ru diag(s) Rvᵀ of full rank, rank 2 and rank 1.
TEST(Svd3x3, ReconstructsTheMatrix) {
  struct Case {
    const char* name;
    Vec3 singular;
    double tolerance;
  };
  const Case cases[] = {{"full rank", {3.0, 2.0, 0.5}, 1e-12},
                        {"rank 2", {3.0, 2.0, 0.0}, 1e-12},
                        {"rank 1", {3.0, 0.0, 0.0}, 1e-6}};
  const Mat3 Ru = rotationAbout({0.3, -1.0, 0.6}, 48.0);
  const Mat3 Rv = rotationAbout({-0.8, 0.2, 0.5}, -71.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Mat3 D = {c.singular[0], 0, 0, 0, c.singular[1], 0, 0, 0,
                    c.singular[2]};
    const Mat3 A = multiply(multiply(Ru, D), transposed(Rv));
    const Svd svd = decompose(A);
    for (int i = 0; i < 3; ++i)
      EXPECT_NEAR(svd.S[i], c.singular[i], c.tolerance);
    EXPECT_GE(svd.S[0], svd.S[1]);
    EXPECT_GE(svd.S[1], svd.S[2]);
    const Mat3 back = recompose(svd);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(back[i], A[i], c.tolerance) << i;
    expectOrthonormalColumns(svd.V, 1e-12);
    // Of rank 2 the third column of U is made from the other two.
    if (c.singular[1] > 0.0) expectOrthonormalColumns(svd.U, 1e-9);
  }
}

// A matrix of rank 2 whose third singular value comes out as rounding noise
// has A v3 / S3 pointing anywhere, so the third column of U is made from
// the other two once S3 is at most 1e-6 of S1; above that it is A v3 / S3.
TEST(Svd3x3, CompletesUOfRankTwoMatrices) {
  // An essential matrix from noisy pixels: S3 came out as 2.5e-11.
  const Mat3 essential = {
      0x1.752134241aa34p-16,  -0x1.8c809f90cd04p-1,   -0x1.8353455bc1p-14,
      0x1.0422b4c828d6bp-9,   -0x1.2de373bdb4dbcp-10, 0x1.f7c3ed1474288p+1,
      -0x1.d1d97ab32ae79p-14, 0x1.edf97d528a34dp+1,   -0x1.3e93efe1ep-17};
  const Svd noisy = decompose(essential);
  expectOrthonormalColumns(noisy.U, 1e-9);
  const Mat3 back = recompose(noisy);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(back[i], essential[i], 1e-9) << i;

  const Mat3 Ru = rotationAbout({0.3, -1.0, 0.6}, 48.0);
  const Mat3 Rv = rotationAbout({-0.8, 0.2, 0.5}, -71.0);
  for (double share : {5e-7, 1e-4}) {
    SCOPED_TRACE(testing::Message() << "S3 / S1 = " << share);
    const Mat3 D = {3, 0, 0, 0, 2, 0, 0, 0, 3 * share};
    const Mat3 A = multiply(multiply(Ru, D), transposed(Rv));
    const Svd svd = decompose(A);
    const Vec3 u0 = {svd.U[0], svd.U[3], svd.U[6]};
    const Vec3 u1 = {svd.U[1], svd.U[4], svd.U[7]};
    const Vec3 v2 = {svd.V[2], svd.V[5], svd.V[8]};
    const Vec3 expected =
        normalized(share < 1e-6 ? cross(u0, u1) : rotate(A, v2));
    for (int r = 0; r < 3; ++r)
      EXPECT_NEAR(svd.U[r * 3 + 2], expected[r], 1e-9) << r;
  }
}

// Matrices whose AᵀA is diagonal, so the results are exact: the order of
// the singular values (ties keep their index order), the signs carried by
// U, the cross product that completes U, and zero columns of U.
TEST(Svd3x3, OrdersDescendingAndCompletesU) {
  struct Case {
    const char* name;
    Mat3 A;
    Vec3 S;
    Mat3 U, V;
  };
  const Case cases[] = {
      {"distinct",
       {1, 0, 0, 0, 3, 0, 0, 0, 2},
       {3, 2, 1},
       {0, 0, 1, 1, 0, 0, 0, 1, 0},
       {0, 0, 1, 1, 0, 0, 0, 1, 0}},
      {"tie at the top",
       {2, 0, 0, 0, 2, 0, 0, 0, 1},
       {2, 2, 1},
       {1, 0, 0, 0, 1, 0, 0, 0, 1},
       {1, 0, 0, 0, 1, 0, 0, 0, 1}},
      {"tie after the largest",
       {1, 0, 0, 0, 2, 0, 0, 0, 2},
       {2, 2, 1},
       {0, 0, 1, 1, 0, 0, 0, 1, 0},
       {0, 0, 1, 1, 0, 0, 0, 1, 0}},
      {"tie around a smaller one",
       {2, 0, 0, 0, 1, 0, 0, 0, 2},
       {2, 2, 1},
       {1, 0, 0, 0, 0, 1, 0, 1, 0},
       {1, 0, 0, 0, 0, 1, 0, 1, 0}},
      {"negative entry",
       {-3, 0, 0, 0, 1, 0, 0, 0, 2},
       {3, 2, 1},
       {-1, 0, 0, 0, 0, 1, 0, 1, 0},
       {1, 0, 0, 0, 0, 1, 0, 1, 0}},
      // Rank 2: the third column of U is (column 0) x (column 1).
      {"rank 2",
       {0, 2, 0, 3, 0, 0, 0, 0, 0},
       {3, 2, 0},
       {0, 1, 0, 1, 0, 0, 0, 0, -1},
       {1, 0, 0, 0, 1, 0, 0, 0, 1}},
      // Rank 1: the cross product of a zero column is zero again.
      {"rank 1",
       {0, 0, 0, 4, 0, 0, 0, 0, 0},
       {4, 0, 0},
       {0, 0, 0, 1, 0, 0, 0, 0, 0},
       {1, 0, 0, 0, 1, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Svd svd = decompose(c.A);
    for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(svd.S[i], c.S[i]) << i;
    for (int i = 0; i < 9; ++i) {
      EXPECT_DOUBLE_EQ(svd.U[i], c.U[i]) << "U " << i;
      EXPECT_DOUBLE_EQ(svd.V[i], c.V[i]) << "V " << i;
    }
  }
}

// --- Normalisation and the eight-point system ----------------------------

TEST(HartleyNormalize, MovesToTheCentroidAtMeanDistanceSqrt2) {
  const float square[8] = {0, 0, 2, 0, 2, 2, 0, 2};
  const NormalizedPoints unit = hartleyNormalize(square, 4);
  const double T[9] = {1, 0, -1, 0, 1, -1, 0, 0, 1};
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(unit.T[i], T[i], 1e-15) << i;
  const std::vector<double> expected = {-1, -1, 1, 1, -1, 1, 1, 1, 1, -1, 1, 1};
  ASSERT_EQ(unit.points.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_NEAR(unit.points[i], expected[i], 1e-15) << i;

  const Camera camera;
  const std::vector<float> xy = pixels(camera, helix(17));
  const NormalizedPoints n = hartleyNormalize(xy.data(), 17);
  ASSERT_EQ(n.points.size(), 17u * 3);
  EXPECT_EQ(n.T[0], n.T[4]);
  for (int i : {1, 3, 6, 7}) EXPECT_EQ(n.T[i], 0.0);
  EXPECT_EQ(n.T[8], 1.0);
  double sx = 0.0, sy = 0.0, distance = 0.0;
  for (int i = 0; i < 17; ++i) {
    const double x = n.points[i * 3], y = n.points[i * 3 + 1];
    EXPECT_EQ(n.points[i * 3 + 2], 1.0);
    EXPECT_NEAR(x, n.T[0] * xy[i * 2] + n.T[2], 1e-12);
    EXPECT_NEAR(y, n.T[4] * xy[i * 2 + 1] + n.T[5], 1e-12);
    sx += x;
    sy += y;
    distance += std::hypot(x, y);
  }
  EXPECT_NEAR(sx / 17, 0.0, 1e-12);
  EXPECT_NEAR(sy / 17, 0.0, 1e-12);
  EXPECT_NEAR(distance / 17, std::sqrt(2.0), 1e-12);
}

TEST(HartleyNormalize, PointsAtOneSpotKeepScaleOne) {
  const float same[10] = {100.5f,  200.25f, 100.5f,  200.25f, 100.5f,
                          200.25f, 100.5f,  200.25f, 100.5f,  200.25f};
  const NormalizedPoints n = hartleyNormalize(same, 5);
  const double T[9] = {1, 0, -100.5, 0, 1, -200.25, 0, 0, 1};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(n.T[i], T[i]) << i;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(n.points[i * 3], 0.0);
    EXPECT_EQ(n.points[i * 3 + 1], 0.0);
    EXPECT_EQ(n.points[i * 3 + 2], 1.0);
  }
}

// By hand: with F = [1 2 0; -1 0 3; 0.5 1 -2] the first correspondence
// gives p2ᵀ F p1 = 49 and the second -10, and its row is
// a = (10, 15, 5, 14, 21, 7, 2, 3, 1).
TEST(EightPointNormalMatrix, SumsTheOuterProductsOfTheRows) {
  const std::vector<double> p1 = {2, 3, 1, -1, 0.5, 1};
  const std::vector<double> p2 = {5, 7, 1, 0.25, -2, 1};
  const double f[9] = {1, 2, 0, -1, 0, 3, 0.5, 1, -2};

  double one[81];
  std::fill(one, one + 81, std::nan(""));
  eightPointNormalMatrix({2, 3, 1}, {5, 7, 1}, one);
  const double a[9] = {10, 15, 5, 14, 21, 7, 2, 3, 1};
  for (int r = 0; r < 9; ++r)
    for (int c = 0; c < 9; ++c) EXPECT_EQ(one[r * 9 + c], a[r] * a[c]);

  double both[81];
  eightPointNormalMatrix(p1, p2, both);
  double fNf = 0.0;
  for (int r = 0; r < 9; ++r)
    for (int c = 0; c < 9; ++c) fNf += f[r] * both[r * 9 + c] * f[c];
  EXPECT_DOUBLE_EQ(fNf, 49.0 * 49.0 + 10.0 * 10.0);
}

// --- pose_relative --------------------------------------------------------

struct RelativeCase {
  const char* name;
  Intrinsics k1, k2;
  Vec3 centre2;
  int n;
  double noise;  // pixels, uniform
};

const RelativeCase kRelativeCases[] = {
    {"sideways", kCamera, kCamera, {1.2, 0.0, 0.0}, 24, 0.0},
    {"different intrinsics", kCamera, kLongLens, {0.8, -0.5, 0.4}, 24, 0.0},
    {"forward motion", kCamera, kCamera, {0.2, 0.15, 1.5}, 24, 0.0},
    {"wide angle", kShortLens, kCamera, {4.0, 1.0, 2.0}, 24, 0.0},
    {"eight points", kCamera, kCamera, {1.2, 0.0, 0.0}, 8, 0.0},
    {"noisy pixels", kCamera, kCamera, {1.2, 0.0, 0.0}, 40, 0.5},
};

const Vec3 kTarget = {0.0, 0.0, 6.0};

TEST(PoseRelative, RecoversRotationAndTranslationDirection) {
  for (const RelativeCase& c : kRelativeCases) {
    SCOPED_TRACE(c.name);
    Camera first;
    first.k = c.k1;
    const Camera second = cameraAt(c.k2, c.centre2, kTarget);
    const std::vector<Vec3> points = helix(c.n);
    const auto x1 = pixels(first, points, c.noise, 11);
    const auto x2 = pixels(second, points, c.noise, 12);
    const auto K1 = first.K(), K2 = second.K();
    float R[9], t[3];
    ASSERT_EQ(
        pose_relative(x1.data(), x2.data(), c.n, K1.data(), K2.data(), R, t),
        1);
    // Radians; clean pixels give about 1e-6.
    const bool clean = c.noise == 0.0;
    EXPECT_LT(rotationError(R, second.R), clean ? 2e-5 : 2e-2);
    EXPECT_NEAR(norm({t[0], t[1], t[2]}), 1.0, 1e-6);
    EXPECT_LT(angleBetween({t[0], t[1], t[2]}, unitTranslation(second)),
              clean ? 1e-4 : 5e-2);
  }
}

// Scenes drawn at random: a box of points in front of the first camera and
// the second somewhere beside it, with pixel noise.
TEST(PoseRelative, RecoversPosesOfRandomScenes) {
  for (std::uint32_t seed = 1; seed <= 80; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    const int n = 20 + static_cast<int>(seed % 60);
    std::vector<Vec3> points;
    for (int i = 0; i < n; ++i)
      points.push_back(
          {noise(random, 2.0), noise(random, 2.0), 6.0 + noise(random, 2.0)});
    Vec3 centre = {noise(random, 2.0), noise(random, 0.5), noise(random, 1.0)};
    centre[0] += centre[0] < 0 ? -0.5 : 0.5;
    const Camera second = cameraAt(kCamera, centre, kTarget);
    const auto x1 = pixels(Camera(), points, 0.3, seed);
    const auto x2 = pixels(second, points, 0.3, seed + 1000);
    const auto K = Camera().K();
    float R[9], t[3];
    ASSERT_EQ(pose_relative(x1.data(), x2.data(), n, K.data(), K.data(), R, t),
              1);
    EXPECT_LT(rotationError(R, second.R), 2e-2);
  }
}

class PoseRelativeInput : public testing::Test {
 protected:
  PoseRelativeInput()
      : second_(cameraAt(kCamera, {1.2, 0.0, 0.0}, kTarget)),
        x1_(pixels(Camera(), helix(12))),
        x2_(pixels(second_, helix(12))),
        K_(second_.K()) {}

  Camera second_;
  std::vector<float> x1_, x2_;
  std::array<float, 9> K_;
  float R_[9] = {}, t_[3] = {};
};

// Too few correspondences or a missing array fail before any work: not even
// the trace is written.
TEST_F(PoseRelativeInput, RejectsBadInputAtOnce) {
  const PoseDebug debug("1");
  struct Case {
    const char* name;
    std::int32_t n;
    int missing;  // index of the null argument, -1 for none
  };
  const Case cases[] = {{"seven correspondences", 7, -1},
                        {"none", 0, -1},
                        {"negative count", -8, -1},
                        {"x1", 12, 0},
                        {"x2", 12, 1},
                        {"K1", 12, 2},
                        {"K2", 12, 3},
                        {"R", 12, 4},
                        {"t", 12, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto arg = [&](int index, auto* pointer) {
      return c.missing == index ? nullptr : pointer;
    };
    testing::internal::CaptureStderr();
    const int result = pose_relative(arg(0, x1_.data()), arg(1, x2_.data()),
                                     c.n, arg(2, K_.data()), arg(3, K_.data()),
                                     arg(4, R_), arg(5, t_));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(result, 0);
  }
}

TEST_F(PoseRelativeInput, CountsPointsInFrontOfBothCameras) {
  const Vec3 t = second_.t;
  const Vec3 minusT = {-t[0], -t[1], -t[2]};
  EXPECT_EQ(countPointsInFront(x1_.data(), x2_.data(), 12, K_.data(), K_.data(),
                               second_.R.data(), t.data()),
            12);
  EXPECT_EQ(countPointsInFront(x1_.data(), x2_.data(), 12, K_.data(), K_.data(),
                               second_.R.data(), minusT.data()),
            0);
  EXPECT_EQ(countPointsInFront(x1_.data(), x2_.data(), 5, K_.data(), K_.data(),
                               second_.R.data(), t.data()),
            5);
}

// --- The trace ------------------------------------------------------------

// The ten lines pose_relative traces, parsed.
struct PoseTrace {
  double residual = 0.0;
  double sF[3] = {};
  Mat3 F{}, E{};
  double sE[4] = {};  // the singular values of E, then S(0) / S(1)
  Vec3 direction{};
  int count[4] = {};
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1)
    out.push_back(text.substr(start, end - start));
  EXPECT_EQ(start, text.size()) << "the last line has no newline";
  return out;
}

// The forms of the trace lines, as printf formats.
const char* const kTraceForms[] = {
    "[pose] ||A\xC2\xB7"
    "f||\xC2\xB2"
    "=%.4e",
    "[pose] sF=(%.4e, %.4e, %.4e)",
    "[pose] F=[%+0.4e %+0.4e %+0.4e; %+0.4e %+0.4e %+0.4e; %+0.4e %+0.4e "
    "%+0.4e]",
    "[pose] E=[%+0.4e %+0.4e %+0.4e; %+0.4e %+0.4e %+0.4e; %+0.4e %+0.4e "
    "%+0.4e]",
    "[pose] sE=(%.4f, %.4f, %.4f)  \xCF\x83"
    "1/\xCF\x83"
    "2=%.4f (should be 1)",
    "[pose] U.c2 (t direction) = (%.4f, %.4f, %.4f)",
};
constexpr int kTraceCounts[] = {1, 3, 9, 9, 4, 3};
const char kCandidateForm[] = "[pose] cand %d chirality=%d";

// Reads the `count` numbers of `line` in the printf `form` (only %d or only
// floating conversions) and prints them again with it: the line has the
// form exactly when the two texts agree. Bytes beyond ASCII are masked for
// the scan (the Windows run time skips some of them as white space); the
// comparison checks them exactly.
template <typename T>
bool readLine(const std::string& line, const char* form, int count, T* values) {
  const auto ascii = [](std::string text) {
    for (char& c : text)
      if (static_cast<unsigned char>(c) >= 0x80) c = '#';
    return text;
  };
  std::string scan = ascii(form);
  for (const char* conversion : {"%+0.4e", "%.4e", "%.4f"})
    for (std::size_t at; (at = scan.find(conversion)) != std::string::npos;)
      scan.replace(at, std::strlen(conversion), "%lf");
  T v[9] = {};
  if (std::sscanf(ascii(line).c_str(), scan.c_str(), &v[0], &v[1], &v[2], &v[3],
                  &v[4], &v[5], &v[6], &v[7], &v[8]) != count)
    return false;
  char printed[512];
  std::snprintf(printed, sizeof printed, form, v[0], v[1], v[2], v[3], v[4],
                v[5], v[6], v[7], v[8]);
  std::copy(v, v + count, values);
  return line == printed;
}

// Parses the trace into `trace`; fails on a line out of form.
testing::AssertionResult parseTrace(const std::string& text, PoseTrace* trace) {
  const std::vector<std::string> all = lines(text);
  if (all.size() != 10u)
    return testing::AssertionFailure() << all.size() << " lines:\n" << text;
  double* const targets[] = {&trace->residual, trace->sF,
                             trace->F.data(),  trace->E.data(),
                             trace->sE,        trace->direction.data()};
  for (int i = 0; i < 6; ++i) {
    if (!readLine(all[i], kTraceForms[i], kTraceCounts[i], targets[i]))
      return testing::AssertionFailure() << "out of form: " << all[i];
  }
  for (int i = 0; i < 4; ++i) {
    int values[2];
    if (!readLine(all[6 + i], kCandidateForm, 2, values) || values[0] != i)
      return testing::AssertionFailure() << "out of form: " << all[6 + i];
    trace->count[i] = values[1];
  }
  return testing::AssertionSuccess();
}

// A scaled to unit Frobenius norm with the sign of its largest element.
Mat3 direction(const Mat3& A) {
  double length = 0.0;
  int largest = 0;
  for (int i = 0; i < 9; ++i) {
    length += A[i] * A[i];
    if (std::fabs(A[i]) > std::fabs(A[largest])) largest = i;
  }
  length = std::sqrt(length) * (A[largest] < 0 ? -1.0 : 1.0);
  Mat3 out;
  for (int i = 0; i < 9; ++i) out[i] = A[i] / length;
  return out;
}

Mat3 inverseK(const Intrinsics& k) {
  return {1 / k.fx, 0, -k.cx / k.fx, 0, 1 / k.fy, -k.cy / k.fy, 0, 0, 1};
}

TEST(PoseRelativeTrace, IsSilentWithoutTheSwitch) {
  setPoseDebug(nullptr);
  const RelativeCase& c = kRelativeCases[1];
  const Camera second = cameraAt(c.k2, c.centre2, kTarget);
  const auto x1 = pixels(Camera(), helix(c.n)), x2 = pixels(second, helix(c.n));
  const auto K1 = Camera().K(), K2 = second.K();
  float R[9], t[3];
  testing::internal::CaptureStderr();
  EXPECT_EQ(
      pose_relative(x1.data(), x2.data(), c.n, K1.data(), K2.data(), R, t), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Any value switches the trace on; it shows the matrices of the solve
// (compared with the true F and E up to scale) and the candidate votes.
TEST(PoseRelativeTrace, ShowsTheMatricesAndTheVote) {
  const PoseDebug debug("0");
  const RelativeCase& c = kRelativeCases[1];
  Camera first;
  first.k = c.k1;
  const Camera second = cameraAt(c.k2, c.centre2, kTarget);
  const auto x1 = pixels(first, helix(c.n)), x2 = pixels(second, helix(c.n));
  const auto K1 = first.K(), K2 = second.K();
  float R[9], t[3];
  testing::internal::CaptureStderr();
  const int result =
      pose_relative(x1.data(), x2.data(), c.n, K1.data(), K2.data(), R, t);
  const std::string text = testing::internal::GetCapturedStderr();
  ASSERT_EQ(result, 1);
  PoseTrace trace;
  ASSERT_TRUE(parseTrace(text, &trace));

  EXPECT_LT(trace.residual, 1e-9);
  EXPECT_GT(trace.sF[1], 0.0);
  EXPECT_EQ(trace.sF[2], 0.0);

  const Vec3& tt = second.t;
  const Mat3 skew = {0, -tt[2], tt[1], tt[2], 0, -tt[0], -tt[1], tt[0], 0};
  const Mat3 essential = multiply(skew, second.R);
  const Mat3 fundamental =
      multiply(multiply(transposed(inverseK(c.k2)), essential), inverseK(c.k1));
  const Mat3 F = direction(trace.F), trueF = direction(fundamental);
  const Mat3 E = direction(trace.E), trueE = direction(essential);
  for (int i = 0; i < 9; ++i) {
    EXPECT_NEAR(F[i], trueF[i], 1e-3) << "F " << i;
    EXPECT_NEAR(E[i], trueE[i], 1e-3) << "E " << i;
  }
  EXPECT_NEAR(trace.sE[0] / trace.sE[1], 1.0, 1e-3);
  EXPECT_NEAR(trace.sE[3], 1.0, 1e-3);
  EXPECT_NEAR(trace.sE[2], 0.0, 1e-4);

  // The direction is ±t; the winner, the only candidate with every point
  // in front, takes it with the sign of its place in the order.
  const double angle = angleBetween(trace.direction, unitTranslation(second));
  EXPECT_LT(std::min(angle, kPi - angle), 1e-3);
  int winner = -1;
  for (int i = 0; i < 4; ++i) {
    if (trace.count[i] == c.n) {
      EXPECT_EQ(winner, -1) << "two winners";
      winner = i;
    } else {
      EXPECT_EQ(trace.count[i], 0) << "candidate " << i;
    }
  }
  ASSERT_NE(winner, -1);
  const double sign = winner % 2 ? -1.0 : 1.0;
  for (int k = 0; k < 3; ++k)
    EXPECT_NEAR(t[k], sign * trace.direction[k], 1e-4);
}

// Half the points lie behind both cameras. They fit the same epipolar
// geometry, and the candidate with the opposite translation sees them in
// front, so the two candidates of the true rotation tie: the earlier wins.
TEST(PoseRelativeTrace, EarlierCandidateWinsATie) {
  std::vector<Vec3> points = helix(8);
  for (const Vec3& p : helix(8)) points.push_back({-p[1], p[0], -p[2]});
  const Camera first;
  const Camera second = cameraAt(kCamera, {1.2, 0.0, 0.0}, kTarget);
  const auto x1 = pixels(first, points), x2 = pixels(second, points);
  const auto K = first.K();
  const Vec3 t = second.t, minusT = {-t[0], -t[1], -t[2]};
  ASSERT_EQ(countPointsInFront(x1.data(), x2.data(), 16, K.data(), K.data(),
                               second.R.data(), t.data()),
            8);
  ASSERT_EQ(countPointsInFront(x1.data(), x2.data(), 16, K.data(), K.data(),
                               second.R.data(), minusT.data()),
            8);

  const PoseDebug debug("1");
  float R[9], tFound[3];
  testing::internal::CaptureStderr();
  const int result =
      pose_relative(x1.data(), x2.data(), 16, K.data(), K.data(), R, tFound);
  PoseTrace trace;
  ASSERT_TRUE(parseTrace(testing::internal::GetCapturedStderr(), &trace));
  ASSERT_EQ(result, 1);

  // Candidates 2k and 2k + 1 share a rotation and differ in the sign of t.
  const int* best = std::max_element(trace.count, trace.count + 4);
  const int first8 = static_cast<int>(best - trace.count);
  ASSERT_EQ(*best, 8);
  ASSERT_EQ(first8 % 2, 0) << "the tie is between the two signs of t";
  EXPECT_EQ(trace.count[first8 + 1], 8);
  EXPECT_LT(rotationError(R, second.R), 2e-5);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(tFound[k], trace.direction[k], 1e-4);
}

// Pixels that fit an epipolar geometry whose two non-zero singular values
// are 1 and 0.01 in normalised coordinates: every candidate pose has the
// equalised geometry diag(1, 1, 0) and misses each pixel by tens of pixels.
TEST(PoseRelativeTrace, FailsWhenNoCandidateHasAPointInFront) {
  std::vector<float> x1, x2;
  for (int i = 0; i < 12; ++i) {
    const double a = (0.25 + 0.2 * ((i * 7) % 12) / 11.0) * (i % 2 ? -1 : 1);
    const double b =
        (0.25 + 0.2 * ((i * 5) % 12) / 11.0) * (i % 4 < 2 ? -1 : 1);
    const double s = 0.8 + 0.4 * ((i * 3) % 12) / 11.0;
    x1.push_back(static_cast<float>(kCamera.fx * a + kCamera.cx));
    x1.push_back(static_cast<float>(kCamera.fy * b + kCamera.cy));
    x2.push_back(static_cast<float>(kCamera.fx * (-0.01 * b * s) + kCamera.cx));
    x2.push_back(static_cast<float>(kCamera.fy * (a * s) + kCamera.cy));
  }
  const auto K = Camera().K();
  const PoseDebug debug("1");
  float R[9], t[3];
  testing::internal::CaptureStderr();
  const int result =
      pose_relative(x1.data(), x2.data(), 12, K.data(), K.data(), R, t);
  PoseTrace trace;
  ASSERT_TRUE(parseTrace(testing::internal::GetCapturedStderr(), &trace));
  EXPECT_EQ(result, 0);
  EXPECT_NEAR(trace.sE[1] / trace.sE[0], 0.01, 1e-3);
  EXPECT_NEAR(norm(trace.direction), 1.0, 1e-3);  // the translation is fine
  for (int i = 0; i < 4; ++i) EXPECT_EQ(trace.count[i], 0) << "candidate " << i;
}

// Every pixel of the second view at one spot: its normalisation keeps scale
// 1 and the solve goes on to the vote, whatever it finds.
TEST(PoseRelativeTrace, GoesOnWhenAViewHasAllPointsAtOnePixel) {
  const auto x1 = pixels(Camera(), helix(12));
  std::vector<float> x2;
  for (int i = 0; i < 12; ++i) {
    x2.push_back(700.0f);
    x2.push_back(300.0f);
  }
  const auto K = Camera().K();
  const PoseDebug debug("1");
  float R[9], t[3];
  testing::internal::CaptureStderr();
  const int result =
      pose_relative(x1.data(), x2.data(), 12, K.data(), K.data(), R, t);
  const std::vector<std::string> trace =
      lines(testing::internal::GetCapturedStderr());
  EXPECT_TRUE(result == 0 || result == 1);
  ASSERT_EQ(trace.size(), 10u);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(trace[6 + i].rfind(
                  "[pose] cand " + std::to_string(i) + " chirality=", 0),
              0u)
        << trace[6 + i];
}

// --- pose_resect ----------------------------------------------------------

// n points scattered through a box around the origin, not on one plane.
std::vector<Vec3> scattered(int n) {
  std::vector<Vec3> points;
  for (int i = 0; i < n; ++i)
    points.push_back({1.5 * std::sin(1.7 * i + 0.2), 1.2 * std::cos(2.3 * i),
                      1.0 * std::sin(0.9 * i + 1.0)});
  return points;
}

const Camera kResected =
    cameraAt({900.0, 880.0, 630.0, 350.0}, {2.0, -1.0, -6.0}, {0.1, 0.2, 0.0});

constexpr float kSentinel = -42.0f;

struct ResectOutput {
  float R[9], t[3];
  ResectOutput() {
    std::fill(R, R + 9, kSentinel);
    std::fill(t, t + 3, kSentinel);
  }
  bool untouched() const {
    return std::all_of(R, R + 9, [](float v) { return v == kSentinel; }) &&
           std::all_of(t, t + 3, [](float v) { return v == kSentinel; });
  }
};

// Scenes near and far from the world origin (which flips the sign the
// linear solve comes out with).
TEST(PoseResect, RecoversAKnownPose) {
  struct View {
    Intrinsics k;
    Vec3 centre, scene;
  };
  const View views[] = {{kResected.k, {-5.0, 2.0, 3.0}, {0.0, 0.0, 0.0}},
                        {kResected.k, {1.0, 0.5, 6.0}, {0.0, 0.0, 12.0}},
                        {kLongLens, {-14.0, 1.0, 1.0}, {-20.0, 0.0, 0.0}}};
  struct Case {
    const char* name;
    int n;
    double noise;
    double rotationLimit, translationLimit;
  };
  const Case cases[] = {{"six points", 6, 0.0, 2e-5, 1e-4},
                        {"thirty points", 30, 0.0, 2e-5, 1e-4},
                        {"noisy pixels", 60, 0.5, 5e-3, 5e-2}};
  for (const View& view : views) {
    const Camera camera = cameraAt(view.k, view.centre, view.scene);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message()
                   << c.name << ", scene at " << view.scene[0] << " "
                   << view.scene[1] << " " << view.scene[2]);
      std::vector<Vec3> points = scattered(c.n);
      for (Vec3& p : points)
        for (int i = 0; i < 3; ++i) p[i] += view.scene[i];
      const auto X = flatten(points);
      const auto x = pixels(camera, points, c.noise, 5);
      const auto K = camera.K();
      ResectOutput out;
      ASSERT_EQ(pose_resect(X.data(), x.data(), c.n, K.data(), out.R, out.t),
                1);
      EXPECT_LT(rotationError(out.R, camera.R), c.rotationLimit);
      const Vec3 dt = {out.t[0] - camera.t[0], out.t[1] - camera.t[1],
                       out.t[2] - camera.t[2]};
      EXPECT_LT(norm(dt) / norm(camera.t), c.translationLimit);
    }
  }
}

TEST(PoseResect, RejectsBadInputWithoutWriting) {
  const auto points = scattered(12);
  const auto X = flatten(points);
  const auto x = pixels(kResected, points);
  const auto K = kResected.K();
  struct Case {
    const char* name;
    std::int32_t n;
    int missing;  // index of the null argument, -1 for none
  };
  const Case cases[] = {
      {"five points", 5, -1}, {"none", 0, -1}, {"X", 12, 0}, {"x", 12, 1},
      {"K", 12, 2},           {"R", 12, 3},    {"t", 12, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResectOutput out;
    EXPECT_EQ(pose_resect(c.missing == 0 ? nullptr : X.data(),
                          c.missing == 1 ? nullptr : x.data(), c.n,
                          c.missing == 2 ? nullptr : K.data(),
                          c.missing == 3 ? nullptr : out.R,
                          c.missing == 4 ? nullptr : out.t),
              0);
    EXPECT_TRUE(out.untouched());
  }
}

// Focal lengths are checked by magnitude: a mirrored (negative) one works.
TEST(PoseResect, RejectsAVanishingFocalLength) {
  struct Case {
    double fx, fy;
    bool accepted;
  };
  const Case cases[] = {{1e-10, 880.0, false}, {900.0, -1e-10, false},
                        {0.0, 880.0, false},   {900.0, 0.0, false},
                        {-900.0, 880.0, true}, {900.0, -880.0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "fx " << c.fx << " fy " << c.fy);
    Camera camera = kResected;
    camera.k.fx = c.fx;
    camera.k.fy = c.fy;
    const auto points = scattered(12);
    const auto X = flatten(points);
    // Pixels of the true camera where the focal length is usable.
    Camera imaging = camera;
    if (std::fabs(c.fx) < 1e-9) imaging.k.fx = 900.0;
    if (std::fabs(c.fy) < 1e-9) imaging.k.fy = 880.0;
    const auto x = pixels(imaging, points);
    const auto K = camera.K();
    ResectOutput out;
    ASSERT_EQ(pose_resect(X.data(), x.data(), 12, K.data(), out.R, out.t),
              c.accepted ? 1 : 0);
    if (c.accepted) {
      EXPECT_LT(rotationError(out.R, kResected.R), 2e-5);
    } else {
      EXPECT_TRUE(out.untouched());
    }
  }
}

// Points behind the camera project through the pinhole as well, so the
// linear fit is exact on both sides and the recovered pose is the true one;
// then at least half the points must be in front.
TEST(PoseResect, NeedsHalfThePointsInFront) {
  struct Case {
    int front, behind;
    bool accepted;
  };
  const Case cases[] = {{6, 6, true},  {5, 7, false}, {7, 6, true},
                        {6, 7, false}, {3, 3, true},  {12, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.front << " in front, " << c.behind << " behind");
    std::vector<Vec3> points;
    const int n = c.front + c.behind;
    for (int i = 0; i < n; ++i) {
      // In camera coordinates, then carried into the world.
      const double depth =
          (3.0 + 5.0 * ((i * 7) % n) / n) * (i < c.front ? 1 : -1);
      const Vec3 inCamera = {0.4 * depth * std::sin(2.1 * i),
                             0.3 * depth * std::cos(1.3 * i + 0.5), depth};
      const Vec3 shifted = {inCamera[0] - kResected.t[0],
                            inCamera[1] - kResected.t[1],
                            inCamera[2] - kResected.t[2]};
      points.push_back(rotate(transposed(kResected.R), shifted));
    }
    const auto X = flatten(points);
    const auto x = pixels(kResected, points);
    const auto K = kResected.K();
    ResectOutput out;
    ASSERT_EQ(pose_resect(X.data(), x.data(), n, K.data(), out.R, out.t),
              c.accepted ? 1 : 0);
    if (c.accepted) {
      EXPECT_LT(rotationError(out.R, kResected.R), 1e-4);
    } else {
      EXPECT_TRUE(out.untouched());
    }
  }
}

// Every 3D point at one spot: the camera matrix is undetermined.
TEST(PoseResect, FailsWhenAllPointsCoincide) {
  const std::vector<Vec3> points(8, Vec3{0.0, 0.0, 0.0});
  const auto X = flatten(points);
  const auto x = pixels(kResected, points);
  const auto K = kResected.K();
  ResectOutput out;
  EXPECT_EQ(pose_resect(X.data(), x.data(), 8, K.data(), out.R, out.t), 0);
  EXPECT_TRUE(out.untouched());
}

}  // namespace
}  // namespace nsc
