#include "reconstruct/geometry.h"

#include <cmath>
#include <vector>

namespace nsc {

void jacobiEigenSymmetric(double* A, double* V, int n, int maxRotations,
                          double tolerance) {
  auto a = [&](int r, int c) -> double& { return A[r * n + c]; };
  auto v = [&](int r, int c) -> double& { return V[r * n + c]; };

  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) v(r, c) = r == c ? 1.0 : 0.0;
  }
  for (int i = 0; i < n; ++i) {
    for (int j = i + 1; j < n; ++j) {
      const double mean = (a(i, j) + a(j, i)) * 0.5;
      a(i, j) = mean;
      a(j, i) = mean;
    }
  }

  // The stop threshold scales with the starting diagonal only.
  double diagonal = 0.0;
  for (int i = 0; i < n; ++i) diagonal += a(i, i) * a(i, i);
  diagonal = std::sqrt(diagonal);
  if (diagonal < 1e-300) diagonal = 1.0;
  const double threshold = diagonal * tolerance;

  for (int rotation = 0; rotation < maxRotations && n > 1; ++rotation) {
    int p = 0;
    int q = 1;
    double largest = 0.0;
    for (int r = 0; r < n; ++r) {
      for (int c = r + 1; c < n; ++c) {
        if (std::fabs(a(r, c)) > largest) {
          largest = std::fabs(a(r, c));
          p = r;
          q = c;
        }
      }
    }
    if (threshold > largest) break;

    const double theta = (a(q, q) - a(p, p)) / (2.0 * a(p, q));
    const double sign = theta >= 0.0 ? 1.0 : -1.0;
    const double t = sign / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
    const double c = 1.0 / std::sqrt(t * t + 1.0);
    const double s = t * c;

    // The same rotation of columns p and q of A, then rows p and q of A,
    // then columns p and q of V.
    const auto rotate = [c, s](double& x, double& y) {
      const double oldX = x;
      const double oldY = y;
      x = c * oldX - s * oldY;
      y = s * oldX + c * oldY;
    };
    for (int k = 0; k < n; ++k) rotate(a(k, p), a(k, q));
    for (int k = 0; k < n; ++k) rotate(a(p, k), a(q, k));
    for (int k = 0; k < n; ++k) rotate(v(k, p), v(k, q));
  }

  for (int c = 0; c < n; ++c) {
    double length = 0.0;
    for (int r = 0; r < n; ++r) length += v(r, c) * v(r, c);
    length = std::sqrt(length);
    if (length > 1e-30) {
      for (int r = 0; r < n; ++r) v(r, c) /= length;
    }
  }
}

void smallestEigenvector(const double* A, int n, double* out) {
  std::vector<double> work(A, A + n * n);
  std::vector<double> vectors(static_cast<std::size_t>(n) * n);
  jacobiEigenSymmetric(work.data(), vectors.data(), n, kEigenMaxRotations,
                       kEigenTolerance);
  int smallest = 0;
  for (int i = 1; i < n; ++i) {
    if (work[i * n + i] < work[smallest * n + smallest]) smallest = i;
  }
  for (int r = 0; r < n; ++r) out[r] = vectors[r * n + smallest];
}

void smallestEigenvector4f(const float* M, float* out) {
  double wide[16];
  for (int i = 0; i < 16; ++i) wide[i] = M[i];
  double vector[4];
  smallestEigenvector(wide, 4, vector);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<float>(vector[i]);
}

void multiply3x3(const double* A, const double* B, double* C) {
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      C[r * 3 + c] = A[r * 3 + 0] * B[0 * 3 + c] + A[r * 3 + 1] * B[1 * 3 + c] +
                     A[r * 3 + 2] * B[2 * 3 + c];
    }
  }
}

float* transpose3x3(float* out, const float* in) {
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) out[r * 3 + c] = in[c * 3 + r];
  }
  return out;
}

void projectionFromCentre(float* P, const float* K, const float* R,
                          const float* C) {
  // K is column-major: fx at (0, 0), fy at (1, 1), cx at (0, 2), cy at (1, 2).
  const float fx = K[0];
  const float fy = K[4];
  const float cx = K[6];
  const float cy = K[7];
  float t[3];
  for (int i = 0; i < 3; ++i) {
    t[i] = -(R[i * 3 + 0] * C[0] + R[i * 3 + 1] * C[1] + R[i * 3 + 2] * C[2]);
  }
  for (int c = 0; c < 3; ++c) {
    P[0 * 4 + c] = fx * R[0 * 3 + c] + cx * R[2 * 3 + c];
    P[1 * 4 + c] = fy * R[1 * 3 + c] + cy * R[2 * 3 + c];
    P[2 * 4 + c] = R[2 * 3 + c];
  }
  P[0 * 4 + 3] = fx * t[0] + cx * t[2];
  P[1 * 4 + 3] = fy * t[1] + cy * t[2];
  P[2 * 4 + 3] = t[2];
}

void projectionFromPose(float* P, const float* K, const float* R,
                        const float* t) {
  float C[3];
  for (int i = 0; i < 3; ++i) {
    C[i] = -(R[0 * 3 + i] * t[0] + R[1 * 3 + i] * t[1] + R[2 * 3 + i] * t[2]);
  }
  projectionFromCentre(P, K, R, C);
}

namespace {

// Row `row` of the projection matrix P applied to (x, y, z, 1).
float projectRow(const float* P, int row, float x, float y, float z) {
  const float* r = P + row * 4;
  return r[0] * x + r[1] * y + r[2] * z + r[3];
}

}  // namespace

bool triangulatePoint(const float* Ps, const float* xy, std::int32_t n,
                      Point3f* out) {
  if (n < 2) return false;

  float N[16] = {};
  for (std::int32_t i = 0; i < n; ++i) {
    const float* P = Ps + i * 12;
    const float u = xy[i * 2];
    const float v = xy[i * 2 + 1];
    float a[4];
    float b[4];
    for (int k = 0; k < 4; ++k) {
      a[k] = u * P[8 + k] - P[k];
      b[k] = v * P[8 + k] - P[4 + k];
    }
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < 4; ++c) N[r * 4 + c] += a[r] * a[c] + b[r] * b[c];
    }
  }

  float X[4];
  smallestEigenvector4f(N, X);
  if (std::fabs(X[3]) < 1e-9f) return false;
  const float x = X[0] / X[3];
  const float y = X[1] / X[3];
  const float z = X[2] / X[3];

  float squared = 0.0f;
  for (std::int32_t i = 0; i < n; ++i) {
    const float* P = Ps + i * 12;
    const float depth = projectRow(P, 2, x, y, z);
    if (depth <= 0.0f) return false;
    const float du = projectRow(P, 0, x, y, z) / depth - xy[i * 2];
    const float dv = projectRow(P, 1, x, y, z) / depth - xy[i * 2 + 1];
    squared += du * du + dv * dv;
  }
  const float rms = std::sqrt(squared / static_cast<float>(n));
  if (rms > 12.0f) return false;

  *out = Point3f{x, y, z};
  return true;
}

}  // namespace nsc
