#include "sim/rig/align.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace nsc::sim {
namespace {

// This file keeps its own small linear algebra on purpose: it checks the
// solver, so it must not share the solver's decompositions.
using Mat3 = std::array<double, 9>;  // row-major
using Col3 = std::array<double, 3>;

double at(const Mat3& m, int row, int col) { return m[row * 3 + col]; }

Col3 multiply(const Mat3& m, const Col3& v) {
  Col3 r{};
  for (int i = 0; i < 3; ++i) {
    r[i] = at(m, i, 0) * v[0] + at(m, i, 1) * v[1] + at(m, i, 2) * v[2];
  }
  return r;
}

double dot(const Col3& a, const Col3& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

double norm(const Col3& a) { return std::sqrt(dot(a, a)); }

Col3 cross(const Col3& a, const Col3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
          a[0] * b[1] - a[1] * b[0]};
}

Col3 scaled(const Col3& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }

Col3 toCol(const Vec3& p) { return {p.x, p.y, p.z}; }

// Cyclic Jacobi rotations on a symmetric 3x3 matrix. Returns the
// eigenvalues in descending order and the matching unit eigenvectors in
// `vectors` (vectors[k] belongs to values[k]).
Col3 symmetricEigen(Mat3 a, std::array<Col3, 3>* vectors) {
  Mat3 v = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // columns are the eigenvectors
  for (int sweep = 0; sweep < 64; ++sweep) {
    const double off = a[1] * a[1] + a[2] * a[2] + a[5] * a[5];
    const double diag = a[0] * a[0] + a[4] * a[4] + a[8] * a[8];
    if (off <= 1e-30 * diag) break;
    for (int p = 0; p < 2; ++p) {
      for (int q = p + 1; q < 3; ++q) {
        const double apq = a[p * 3 + q];
        if (apq == 0.0) continue;
        const double app = a[p * 3 + p];
        const double aqq = a[q * 3 + q];
        const double theta = (aqq - app) / (2.0 * apq);
        const double t = (theta >= 0 ? 1.0 : -1.0) /
                         (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0);
        const double s = t * c;
        // a = Jᵀ a J with J the rotation in the (p, q) plane.
        for (int k = 0; k < 3; ++k) {
          const double akp = a[k * 3 + p];
          const double akq = a[k * 3 + q];
          a[k * 3 + p] = c * akp - s * akq;
          a[k * 3 + q] = s * akp + c * akq;
        }
        for (int k = 0; k < 3; ++k) {
          const double apk = a[p * 3 + k];
          const double aqk = a[q * 3 + k];
          a[p * 3 + k] = c * apk - s * aqk;
          a[q * 3 + k] = s * apk + c * aqk;
        }
        for (int k = 0; k < 3; ++k) {
          const double vkp = v[k * 3 + p];
          const double vkq = v[k * 3 + q];
          v[k * 3 + p] = c * vkp - s * vkq;
          v[k * 3 + q] = s * vkp + c * vkq;
        }
      }
    }
  }
  std::array<int, 3> order = {0, 1, 2};
  std::sort(order.begin(), order.end(),
            [&](int i, int j) { return a[i * 4] > a[j * 4]; });
  Col3 values{};
  for (int k = 0; k < 3; ++k) {
    const int i = order[k];
    values[k] = a[i * 4];
    (*vectors)[k] = {v[i], v[3 + i], v[6 + i]};
  }
  return values;
}

bool finite(const Vec3& p) {
  return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

// Linear interpolation between the order statistics at q·(n - 1).
double quantile(const std::vector<double>& sorted, double q) {
  const double position = q * static_cast<double>(sorted.size() - 1);
  const std::size_t below = static_cast<std::size_t>(position);
  if (below + 1 >= sorted.size()) return sorted.back();
  const double fraction = position - static_cast<double>(below);
  return sorted[below] + fraction * (sorted[below + 1] - sorted[below]);
}

}  // namespace

bool alignSimilarity(const std::vector<Vec3>& source,
                     const std::vector<Vec3>& target, Similarity* out) {
  const std::size_t n = source.size();
  if (n < 3 || target.size() != n) return false;
  if (!std::all_of(source.begin(), source.end(), finite) ||
      !std::all_of(target.begin(), target.end(), finite)) {
    return false;
  }

  Col3 muSource{}, muTarget{};
  for (std::size_t i = 0; i < n; ++i) {
    const Col3 s = toCol(source[i]);
    const Col3 d = toCol(target[i]);
    for (int k = 0; k < 3; ++k) {
      muSource[k] += s[k];
      muTarget[k] += d[k];
    }
  }
  muSource = scaled(muSource, 1.0 / static_cast<double>(n));
  muTarget = scaled(muTarget, 1.0 / static_cast<double>(n));

  // Sigma = mean of (target - muTarget)(source - muSource)ᵀ.
  Mat3 sigma{};
  double sourceVariance = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const Col3 s = toCol(source[i]);
    const Col3 d = toCol(target[i]);
    const Col3 sc = {s[0] - muSource[0], s[1] - muSource[1],
                     s[2] - muSource[2]};
    const Col3 dc = {d[0] - muTarget[0], d[1] - muTarget[1],
                     d[2] - muTarget[2]};
    sourceVariance += dot(sc, sc);
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) sigma[r * 3 + c] += dc[r] * sc[c];
    }
  }
  for (double& e : sigma) e /= static_cast<double>(n);
  sourceVariance /= static_cast<double>(n);
  if (!(sourceVariance > 0.0)) return false;

  // Singular value decomposition Sigma = U diag(d) Vᵀ: V from the
  // eigenvectors of SigmaᵀSigma, then U's columns as Sigma v / |Sigma v|.
  Mat3 gram{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      for (int k = 0; k < 3; ++k) {
        gram[r * 3 + c] += at(sigma, k, r) * at(sigma, k, c);
      }
    }
  }
  std::array<Col3, 3> v{};
  symmetricEigen(gram, &v);
  // Both U and V are made proper rotations; the sign a reflection would
  // need then lands on the third singular value, which is Umeyama's
  // diag(1, 1, -1) correction.
  if (dot(cross(v[0], v[1]), v[2]) < 0) v[2] = scaled(v[2], -1.0);
  std::array<Col3, 3> u{};
  Col3 d{};
  for (int k = 0; k < 2; ++k) {
    const Col3 image = multiply(sigma, v[k]);
    d[k] = norm(image);
    if (d[k] > 0) u[k] = scaled(image, 1.0 / d[k]);
  }
  // A rank below two means the points lie on a line (in either set) and
  // the rotation about that line is undetermined.
  if (!(d[0] > 0.0) || !(d[1] > 1e-9 * d[0])) return false;
  // Rounding leaves u1 slightly off perpendicular to u0.
  const double overlap = dot(u[0], u[1]);
  u[1] = {u[1][0] - overlap * u[0][0], u[1][1] - overlap * u[0][1],
          u[1][2] - overlap * u[0][2]};
  u[1] = scaled(u[1], 1.0 / norm(u[1]));
  u[2] = cross(u[0], u[1]);
  d[2] = dot(u[2], multiply(sigma, v[2]));

  Similarity result;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      double sum = 0.0;
      for (int k = 0; k < 3; ++k) sum += u[k][r] * v[k][c];
      result.R[r * 3 + c] = sum;
    }
  }
  result.scale = (d[0] + d[1] + d[2]) / sourceVariance;
  const Col3 rotated = multiply(result.R, muSource);
  for (int k = 0; k < 3; ++k) {
    result.t[k] = muTarget[k] - result.scale * rotated[k];
  }
  if (!std::isfinite(result.scale) || !(result.scale > 0.0)) return false;
  *out = result;
  return true;
}

Vec3 applySimilarity(const Similarity& s, const Vec3& p) {
  const Col3 r = multiply(s.R, toCol(p));
  return {s.scale * r[0] + s.t[0], s.scale * r[1] + s.t[1],
          s.scale * r[2] + s.t[2]};
}

AlignmentError alignedError(const std::vector<Vec3>& source,
                            const std::vector<Vec3>& target) {
  AlignmentError error;
  Similarity similarity;
  if (!alignSimilarity(source, target, &similarity)) return error;

  Vec3 low = target.front(), high = target.front();
  for (const Vec3& p : target) {
    low = {std::min(low.x, p.x), std::min(low.y, p.y), std::min(low.z, p.z)};
    high = {std::max(high.x, p.x), std::max(high.y, p.y),
            std::max(high.z, p.z)};
  }
  error.extent = std::max({high.x - low.x, high.y - low.y, high.z - low.z});

  std::vector<double> distances;
  distances.reserve(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    const Vec3 moved = applySimilarity(similarity, source[i]);
    const Col3 delta = {moved.x - target[i].x, moved.y - target[i].y,
                        moved.z - target[i].z};
    distances.push_back(norm(delta) / error.extent);
  }
  std::sort(distances.begin(), distances.end());
  error.count = static_cast<int>(distances.size());
  error.median = quantile(distances, 0.5);
  error.p95 = quantile(distances, 0.95);
  error.maximum = distances.back();
  return error;
}

}  // namespace nsc::sim
