/*
 * Tests alignSimilarity and alignedError on point sets made from a known similarity. Helpers draw
 * reproducible random clouds, build rotations about an axis, map every point through a similarity
 * and sum squared residuals. Each test builds a target from a source by a chosen rotation, scale
 * and offset, or by noise, a mirror or a lift out of the plane. It then checks what the solver
 * recovers, that its answer stays a proper rotation, that small turns or stretches of that answer
 * fit worse, and that degenerate inputs are refused with the output left as it was.
 */
#include "sim/rig/align.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace nsc::sim {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Reproducible draws: the raw generator output mapped by hand, so that the
// values do not depend on a library's distribution code.
double uniform(std::mt19937& rng) {
  // mt19937 yields 32-bit values; adding 0.5 and dividing by 2^32 maps them into the open interval
  // (0, 1), so the logarithm in gaussian never sees zero.
  return (static_cast<double>(rng()) + 0.5) / 4294967296.0;
}

// Box-Muller: two uniform draws give one standard normal value; the sine partner it could also
// give is not used.
double gaussian(std::mt19937& rng) {
  const double a = uniform(rng);
  const double b = uniform(rng);
  return std::sqrt(-2.0 * std::log(a)) * std::cos(2.0 * kPi * b);
}

// Rodrigues' formula for a row-major rotation by `angle` radians about `axis`, which is normalized
// first and so must not be zero. For example, axis (0, 0, 1) and angle pi/2 give rows (0, -1, 0),
// (1, 0, 0), (0, 0, 1), which turn (1, 0, 0) into (0, 1, 0).
std::array<double, 9> rotationAbout(Vec3 axis, double angle) {
  const double n =
      std::sqrt(axis.x * axis.x + axis.y * axis.y + axis.z * axis.z);
  const double x = axis.x / n, y = axis.y / n, z = axis.z / n;
  const double c = std::cos(angle), s = std::sin(angle), k = 1.0 - c;
  return {c + x * x * k,     x * y * k - z * s, x * z * k + y * s,
          y * x * k + z * s, c + y * y * k,     y * z * k - x * s,
          z * x * k - y * s, z * y * k + x * s, c + z * z * k};
}

// Cofactor expansion along the first row: +1 for a proper rotation, -1 for a rotation combined
// with a mirror.
double determinant(const std::array<double, 9>& m) {
  return m[0] * (m[4] * m[8] - m[5] * m[7]) -
         m[1] * (m[3] * m[8] - m[5] * m[6]) +
         m[2] * (m[3] * m[7] - m[4] * m[6]);
}

// Points uniform in the cube [-1, 1]^3. Braced initialization evaluates its three draws left to
// right, so a given seed always gives the same cloud.
std::vector<Vec3> randomCloud(std::mt19937& rng, int count) {
  std::vector<Vec3> points;
  for (int i = 0; i < count; ++i) {
    points.push_back(
        {uniform(rng) * 2 - 1, uniform(rng) * 2 - 1, uniform(rng) * 2 - 1});
  }
  return points;
}

std::vector<Vec3> transformed(const Similarity& s,
                              const std::vector<Vec3>& points) {
  std::vector<Vec3> out;
  for (const Vec3& p : points) out.push_back(applySimilarity(s, p));
  return out;
}

// The quantity the alignment minimizes: the sum of squared distances between each mapped source
// point and its target. The two sets must be the same size.
double sumOfSquares(const Similarity& s, const std::vector<Vec3>& source,
                    const std::vector<Vec3>& target) {
  double sum = 0;
  for (std::size_t i = 0; i < source.size(); ++i) {
    const Vec3 p = applySimilarity(s, source[i]);
    const double dx = p.x - target[i].x, dy = p.y - target[i].y,
                 dz = p.z - target[i].z;
    sum += dx * dx + dy * dy + dz * dz;
  }
  return sum;
}

// Row-major 3x3 matrix product a * b.
std::array<double, 9> product(const std::array<double, 9>& a,
                              const std::array<double, 9>& b) {
  std::array<double, 9> r{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      for (int k = 0; k < 3; ++k) r[i * 3 + j] += a[i * 3 + k] * b[k * 3 + j];
    }
  }
  return r;
}

TEST(AlignSimilarity, RecoversAKnownSimilarityExactly) {
  std::mt19937 rng(7);
  const std::vector<Vec3> cloud = randomCloud(rng, 40);
  // The flat copy drops z, so the source lies in one plane and its spread has rank two; the
  // rotation must still be fixed by it.
  std::vector<Vec3> flat;
  for (const Vec3& p : cloud) flat.push_back({p.x, p.y, 0});
  const std::vector<Vec3> triangle = {{0, 0, 0}, {1, 0, 0}, {0, 2, 0}};
  struct Case {
    const char* name;
    const std::vector<Vec3>* source;
    Vec3 axis;
    double angle;
    double scale;
    std::array<double, 3> t;
  };
  // The cases cover a general rotation, a half turn with a tiny scale, the identity, a large scale
  // with offsets in the tens of thousands, a planar source and the minimal three points.
  const Case cases[] = {
      {"general", &cloud, {1, 2, 3}, 0.7, 2.5, {1, -2, 3}},
      {"half turn", &cloud, {0.3, -1, 0.2}, kPi, 0.01, {0, 0, 0}},
      {"identity", &cloud, {0, 0, 1}, 0.0, 1.0, {0, 0, 0}},
      {"large offset", &cloud, {-1, 0, 1}, -2.0, 300.0, {1e4, 5e3, -2e4}},
      {"planar source", &flat, {1, 1, 0}, 1.2, 0.5, {0.1, 0.2, 0.3}},
      {"three points", &triangle, {2, -1, 1}, 2.9, 4.0, {-1, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Similarity truth;
    truth.R = rotationAbout(c.axis, c.angle);
    truth.scale = c.scale;
    truth.t = c.t;
    const std::vector<Vec3> target = transformed(truth, *c.source);

    Similarity found;
    ASSERT_TRUE(alignSimilarity(*c.source, target, &found));
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(found.R[k], truth.R[k], 1e-9);
    // Tolerances are relative: scale within 1e-9 of its own size, and translation within 1e-9
    // times (1 + |t|), so an offset of 2e4 gets about 2e-5 of slack.
    EXPECT_NEAR(found.scale, c.scale, 1e-9 * c.scale);
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(found.t[k], c.t[k], 1e-9 * (1 + std::fabs(c.t[k])));
    }
    const AlignmentError error = alignedError(*c.source, target);
    EXPECT_EQ(error.count, static_cast<int>(c.source->size()));
    // Residuals are stored as fractions of the target's extent, so this bounds the largest
    // distance relative to the box.
    EXPECT_LT(error.maximum, 1e-9);
  }
}

TEST(AlignSimilarity, NoiseGivesResidualsOfTheNoiseLevel) {
  std::mt19937 rng(11);
  const std::vector<Vec3> source = randomCloud(rng, 500);
  Similarity truth;
  truth.R = rotationAbout({0.2, 1, -0.4}, 1.1);
  truth.scale = 3.0;
  truth.t = {0.5, -1.5, 2.0};
  std::vector<Vec3> target = transformed(truth, source);
  // Noise is added after the exact transform, so no similarity can remove it and the residuals
  // should match its distribution.
  const double sigma = 0.003;  // per axis, target units
  for (Vec3& p : target) {
    p.x += sigma * gaussian(rng);
    p.y += sigma * gaussian(rng);
    p.z += sigma * gaussian(rng);
  }

  Similarity found;
  ASSERT_TRUE(alignSimilarity(source, target, &found));
  EXPECT_NEAR(found.scale, truth.scale, 0.01 * truth.scale);
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(found.R[k], truth.R[k], 0.01);

  // The distance of a 3D Gaussian offset has median ≈ 1.54 sigma and 95th
  // percentile ≈ 2.8 sigma.
  const AlignmentError error = alignedError(source, target);
  ASSERT_EQ(error.count, 500);
  // The 500-point cloud spans nearly 2 on each axis and is scaled by 3, so its box's largest side
  // comes out near 6.
  EXPECT_GT(error.extent, 5.0);
  // Multiplying back by the extent turns the relative residuals into target units, so they can be
  // compared with sigma.
  const double median = error.median * error.extent;
  const double p95 = error.p95 * error.extent;
  // The bounds bracket the expected 1.54 sigma and 2.8 sigma with room for sampling spread over
  // 500 points.
  EXPECT_GT(median, 1.2 * sigma);
  EXPECT_LT(median, 1.9 * sigma);
  EXPECT_GT(p95, 2.3 * sigma);
  EXPECT_LT(p95, 3.4 * sigma);
  EXPECT_GE(error.maximum, error.p95);
  EXPECT_GE(error.p95, error.median);
}

// A mirror image cannot be reached by a rotation: the answer must stay a
// proper rotation and be the best one, so no small turn of it fits better.
TEST(AlignSimilarity, MirrorImageGivesTheBestProperRotation) {
  std::mt19937 rng(3);
  const std::vector<Vec3> source = randomCloud(rng, 60);
  std::vector<Vec3> target;
  // Negating x is a mirror, which no proper rotation can reproduce.
  for (const Vec3& p : source) target.push_back({-p.x, p.y, p.z});

  Similarity found;
  ASSERT_TRUE(alignSimilarity(source, target, &found));
  EXPECT_NEAR(determinant(found.R), 1.0, 1e-9);
  // R times its transpose, written out as the columns of R, must be the identity; k % 4 == 0
  // selects the diagonal entries 0, 4 and 8.
  const std::array<double, 9> rrt = product(
      found.R, {found.R[0], found.R[3], found.R[6], found.R[1], found.R[4],
                found.R[7], found.R[2], found.R[5], found.R[8]});
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(rrt[k], k % 4 == 0 ? 1 : 0, 1e-9);
  // A mirrored cloud spread over the whole cube cannot be folded back by a rotation, so a clear
  // residual must remain.
  EXPECT_GT(alignedError(source, target).median, 0.05);

  Vec3 centroidSource, centroidTarget;
  for (std::size_t i = 0; i < source.size(); ++i) {
    centroidSource.x += source[i].x / source.size();
    centroidSource.y += source[i].y / source.size();
    centroidSource.z += source[i].z / source.size();
    centroidTarget.x += target[i].x / source.size();
    centroidTarget.y += target[i].y / source.size();
    centroidTarget.z += target[i].z / source.size();
  }
  // For a fixed rotation and scale, the least-squares translation maps the source centroid onto
  // the target centroid. Each perturbed candidate gets that best translation, so a worse sum shows
  // the solver's rotation and scale are a minimum, not just that the translation was disturbed.
  const double best = sumOfSquares(found, source, target);
  const Vec3 axes[] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (const Vec3& axis : axes) {
    for (double angle : {-0.02, 0.02}) {
      Similarity turned = found;
      // Pre-multiplying adds a turn of 0.02 radians about one world axis on top of the found
      // rotation.
      turned.R = product(rotationAbout(axis, angle), found.R);
      // The best translation for this rotation and scale.
      const Vec3 moved =
          applySimilarity({turned.R, {0, 0, 0}, turned.scale}, centroidSource);
      turned.t = {centroidTarget.x - moved.x, centroidTarget.y - moved.y,
                  centroidTarget.z - moved.z};
      EXPECT_GT(sumOfSquares(turned, source, target), best);
    }
  }
  // A 2 percent stretch or shrink of the scale, with translation re-fitted the same way, must also
  // fit worse.
  for (double factor : {0.98, 1.02}) {
    Similarity stretched = found;
    stretched.scale *= factor;
    const Vec3 moved = applySimilarity(
        {stretched.R, {0, 0, 0}, stretched.scale}, centroidSource);
    stretched.t = {centroidTarget.x - moved.x, centroidTarget.y - moved.y,
                   centroidTarget.z - moved.z};
    EXPECT_GT(sumOfSquares(stretched, source, target), best);
  }
}

// The residuals of a perturbation that no similarity can take up (zero
// sum, no turning or stretching moment) are exactly the perturbations.
TEST(AlignedError, MeasuresAgainstTheTargetsLargestSide) {
  // Six points in symmetric pairs plus the origin, all in the z = 0 plane; the lifts move them
  // only along z.
  const std::vector<Vec3> source = {{0.5, 0, 0}, {-0.5, 0, 0}, {0, 1, 0},
                                    {0, -1, 0},  {0.5, 1, 0},  {-0.5, -1, 0},
                                    {0, 0, 0}};
  const double lift[] = {0.1, 0.1, 0.2, 0.2, 0.3, 0.3, -1.2};
  std::vector<Vec3> target = source;
  for (int i = 0; i < 7; ++i) target[i].z = lift[i];

  // Sorted distances 0.1 0.1 0.2 0.2 0.3 0.3 1.2; the box's largest side
  // is along y (2 against 1 along x and 1.5 along z).
  const AlignmentError error = alignedError(source, target);
  ASSERT_EQ(error.count, 7);
  EXPECT_NEAR(error.extent, 2.0, 1e-12);
  EXPECT_NEAR(error.median, 0.2 / 2.0, 1e-9);
  // The expected 95th percentile interpolates linearly at rank 0.95 x 6 = 5.7 between the sixth
  // and seventh sorted distances: 0.3 + 0.7 x (1.2 - 0.3) = 0.93. The median is the fourth, 0.2.
  EXPECT_NEAR(error.p95, (0.3 + 0.7 * 0.9) / 2.0, 1e-9);
  EXPECT_NEAR(error.maximum, 1.2 / 2.0, 1e-9);
}

TEST(AlignSimilarity, RefusesSetsThatFixNoSimilarity) {
  std::mt19937 rng(5);
  const std::vector<Vec3> cloud = randomCloud(rng, 10);
  std::vector<Vec3> line;
  for (int i = 0; i < 10; ++i) {
    // Each coordinate is linear in i, so all ten points lie on one line.
    line.push_back({0.1 + i / 3.0, -0.7 * i / 7.0, 2.0 + i * std::sqrt(2.0)});
  }
  const std::vector<Vec3> same(10, Vec3{1, 2, 3});
  const std::vector<Vec3> two(cloud.begin(), cloud.begin() + 2);
  const std::vector<Vec3> nine(cloud.begin(), cloud.begin() + 9);
  const std::vector<Vec3> none;
  std::vector<Vec3> withNan = cloud;
  // One NaN coordinate must be enough to refuse the whole set.
  withNan[4].y = std::nan("");
  struct Case {
    const char* name;
    const std::vector<Vec3>& source;
    const std::vector<Vec3>& target;
  };
  const Case cases[] = {
      {"collinear source", line, cloud},
      {"collinear target", cloud, line},
      {"one point repeated", same, cloud},
      {"collapsed target", cloud, same},
      {"two points", two, two},
      {"empty", none, none},
      {"sizes differ", cloud, nine},
      {"not a number", withNan, cloud},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Similarity untouched;
    // The sentinel 42 shows that a refused alignment writes nothing to its output.
    untouched.scale = 42;
    EXPECT_FALSE(alignSimilarity(c.source, c.target, &untouched));
    EXPECT_EQ(untouched.scale, 42);
    EXPECT_EQ(alignedError(c.source, c.target).count, 0);
  }
}

}  // namespace
}  // namespace nsc::sim
