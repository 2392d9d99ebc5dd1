#include "decode/decode_steady.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <vector>

#include "base/parallel.h"
#include "decode/decode_kernels.h"

namespace nsc {
namespace {

// Radius of the window a lit pixel's centroid is taken in.
constexpr std::int32_t kWindow = 2;
// Refinements of a frame's shift; each moves the windows onto the spots.
constexpr std::int32_t kRefinements = 4;
// Most lit and dark pixels the whole-pixel search scores per frame; spread
// evenly over the decoded pixels, they decide a shift as well as all would.
constexpr std::size_t kSearchPoints = 200;
// Least rise of a window's brightest sample over its darkest for the window
// to hold a spot: well above sensor noise, below the dimmest lit pixel.
constexpr std::int32_t kSpotContrast = 12;

// Beyond this distance from the frame's origin, in frame pixels, a
// position cannot show any of the frame, whatever the search adds to it.
constexpr double kFarOutside = 1e6;

// One code frame and what its code shows.
struct CodeFrame {
  std::int32_t frame = -1;
  std::int32_t bit = 0;
  std::int32_t pass = 0;
  bool positive = true;
};

const std::uint8_t* planeOf(const FramePlanes& planes, std::int32_t c) {
  if (c == 0) return planes.r;
  if (c == 1) return planes.g;
  return planes.b;
}

bool litIn(std::int32_t id, const CodeFrame& code) {
  const auto value = static_cast<std::uint32_t>(id);
  const std::uint32_t gray = value ^ (value >> 1);
  const bool set = code.bit < 32 && ((gray >> code.bit) & 1u) != 0;
  return set == code.positive;
}

double median(std::vector<double>* values) {
  const auto mid =
      values->begin() + static_cast<std::ptrdiff_t>(values->size() / 2);
  std::nth_element(values->begin(), mid, values->end());
  if (values->size() % 2 == 1) return *mid;
  return (*mid + *std::max_element(values->begin(), mid)) / 2.0;
}

// The level most of a plane sits at: its median byte.
std::int32_t backgroundOf(const std::uint8_t* plane, std::size_t n) {
  // Four tables, one per byte of each group of four: a plane that is
  // mostly one level would otherwise wait on every count of that level
  // before the next.
  constexpr std::size_t kTables = 4;
  std::array<std::array<std::size_t, 256>, kTables> counts{};
  const std::size_t whole = n / kTables * kTables;
  for (std::size_t i = 0; i < whole; i += kTables) {
    for (std::size_t k = 0; k < kTables; ++k) ++counts[k][plane[i + k]];
  }
  for (std::size_t i = whole; i < n; ++i) ++counts[0][plane[i]];
  std::size_t seen = 0;
  for (std::size_t v = 0; v < 256; ++v) {
    for (std::size_t k = 0; k < kTables; ++k) seen += counts[k][v];
    if (2 * seen >= n) return static_cast<std::int32_t>(v);
  }
  return 255;
}

// Light above the background in the 3 x 3 square around (x, y); what lies
// outside the frame counts as background.
std::int32_t boxLight(const std::uint8_t* plane, std::int32_t width,
                      std::int32_t height, std::int64_t x, std::int64_t y,
                      std::int32_t background) {
  std::int32_t sum = 0;
  for (std::int64_t v = y - 1; v <= y + 1; ++v) {
    if (v < 0 || v >= height) continue;
    for (std::int64_t u = x - 1; u <= x + 1; ++u) {
      if (u < 0 || u >= width) continue;
      sum +=
          plane[static_cast<std::size_t>(v) * static_cast<std::size_t>(width) +
                static_cast<std::size_t>(u)] -
          background;
    }
  }
  return sum;
}

// The shifts of -S..S on both axes, nearest first.
std::vector<std::array<std::int32_t, 2>> shiftsNearestFirst(std::int32_t s) {
  std::vector<std::array<std::int32_t, 2>> shifts;
  for (std::int32_t dy = -s; dy <= s; ++dy) {
    for (std::int32_t dx = -s; dx <= s; ++dx) shifts.push_back({dx, dy});
  }
  std::stable_sort(
      shifts.begin(), shifts.end(), [](const auto& a, const auto& b) {
        return a[0] * a[0] + a[1] * a[1] < b[0] * b[0] + b[1] * b[1];
      });
  return shifts;
}

// Where one decoded pixel should be in a frame, and the plane it shows in.
struct Expected {
  double x = 0.0;
  double y = 0.0;
  const std::uint8_t* plane = nullptr;
  std::int32_t background = 0;
  bool lit = false;
};

class FrameMeasure {
 public:
  FrameMeasure(std::int32_t width, std::int32_t height, std::int32_t reach,
               const std::vector<std::array<std::int32_t, 2>>& shifts)
      : width_(width), height_(height), reach_(reach), shifts_(shifts) {}

  // The frame's translation beyond the expected positions; false when the
  // frame does not show enough lit pixels to tell.
  // misfits gets, per lit pixel that showed its spot in the last
  // refinement, how far the spot sat from where the translation puts it.
  bool measure(const std::vector<Expected>& expected, double* tx, double* ty,
               std::vector<double>* misfits) const {
    std::int32_t lit = 0;
    for (const Expected& e : expected) lit += e.lit ? 1 : 0;
    if (lit < kSteadyMinPoints) return false;
    std::array<std::int32_t, 2> start{};
    if (!search(expected, &start)) return false;
    double sx = start[0];
    double sy = start[1];
    std::vector<double> ox;
    std::vector<double> oy;
    for (std::int32_t round = 0; round < kRefinements; ++round) {
      ox.clear();
      oy.clear();
      for (const Expected& e : expected) {
        if (!e.lit) continue;
        double dx = 0.0;
        double dy = 0.0;
        if (spotOffset(e, e.x + sx, e.y + sy, &dx, &dy)) {
          ox.push_back(dx);
          oy.push_back(dy);
        }
      }
      // Where the ids are right nearly every lit pixel shows its spot; a
      // frame in which most do not is not what the decode thinks it is.
      if (ox.size() < static_cast<std::size_t>(kSteadyMinPoints) ||
          2 * ox.size() < static_cast<std::size_t>(lit)) {
        return false;
      }
      std::vector<double> sortedX = ox;
      std::vector<double> sortedY = oy;
      const double mx = median(&sortedX);
      const double my = median(&sortedY);
      sx += mx;
      sy += my;
      if (round + 1 == kRefinements) {
        for (std::size_t i = 0; i < ox.size(); ++i) {
          misfits->push_back(std::hypot(ox[i] - mx, oy[i] - my));
        }
      }
    }
    *tx = sx;
    *ty = sy;
    return true;
  }

 private:
  // The whole-pixel shift that best lights the lit pixels and darkens the
  // dark ones; false when no shift lights them at all, or when the best
  // lies at the search's limit, where the picture most likely went further
  // and a repeating prop lights the pixels as well one spot away. The 3 x 3
  // squares overlap a spot from two pixels away, so the shifts of even
  // coordinates are scored first and then the neighbours of the best.
  bool search(const std::vector<Expected>& expected,
              std::array<std::int32_t, 2>* best) const {
    const std::size_t stride =
        std::max<std::size_t>(1, expected.size() / kSearchPoints);
    std::vector<Scored> scored;
    for (std::size_t i = 0; i < expected.size(); i += stride) {
      const Expected& e = expected[i];
      scored.push_back({std::llround(e.x), std::llround(e.y), &e});
    }
    const std::vector<std::int32_t> even = evenShiftScores(scored);
    const std::int32_t half = reach_ / 2;
    const std::size_t side = 2 * static_cast<std::size_t>(half) + 1;
    const auto evenScore = [&](const std::array<std::int32_t, 2>& s) {
      return even[static_cast<std::size_t>(s[1] / 2 + half) * side +
                  static_cast<std::size_t>(s[0] / 2 + half)];
    };
    const auto scoreOf = [&](const std::array<std::int32_t, 2>& s) {
      std::int64_t score = 0;
      for (const Scored& point : scored) {
        const Expected& e = *point.expected;
        const std::int32_t light =
            boxLight(e.plane, width_, height_, point.x + s[0], point.y + s[1],
                     e.background);
        score += e.lit ? light : -light;
      }
      return score;
    };
    std::int64_t bestScore = 0;
    bool found = false;
    for (const auto& s : shifts_) {
      if (s[0] % 2 != 0 || s[1] % 2 != 0) continue;
      const std::int64_t score = evenScore(s);
      if (score > bestScore) {
        bestScore = score;
        *best = s;
        found = true;
      }
    }
    if (!found) return false;
    const std::array<std::int32_t, 2> centre = *best;
    for (const auto& s : shifts_) {
      if (std::abs(s[0] - centre[0]) > 1 || std::abs(s[1] - centre[1]) > 1 ||
          s == centre) {
        continue;
      }
      const std::int64_t score = scoreOf(s);
      if (score > bestScore) {
        bestScore = score;
        *best = s;
      }
    }
    return reach_ == 0 ||
           (std::abs((*best)[0]) < reach_ && std::abs((*best)[1]) < reach_);
  }

  // A pixel the search scores, at its whole-pixel position.
  struct Scored {
    std::int64_t x = 0;
    std::int64_t y = 0;
    const Expected* expected = nullptr;
  };

  // The score of every shift of even coordinates within the search, row by
  // row from (-2h, -2h), h = reach / 2: what boxLight would sum for them,
  // point by point. Each point's boxes at those shifts cover one square
  // patch of its plane, which is copied once (less the background, 0
  // outside the frame) and summed in rows of three and then columns of
  // three, so the sums need no bounds and run as plain loops. The search
  // scores fewer than 2 * kSearchPoints pixels, and a box holds at most 9
  // samples of 255 either way, so every sum fits 32 bits, which the loops
  // add in whole vectors.
  std::vector<std::int32_t> evenShiftScores(
      const std::vector<Scored>& scored) const {
    const std::int32_t half = reach_ / 2;
    const std::size_t side = 2 * static_cast<std::size_t>(half) + 1;
    const std::size_t patch = 4 * static_cast<std::size_t>(half) + 3;
    std::vector<std::int32_t> scores(side * side, 0);
    std::vector<std::int16_t> light(patch * patch);
    std::vector<std::int16_t> rows(patch * side);
    for (const Scored& point : scored) {
      const Expected& e = *point.expected;
      // Patch pixel (u, v) is frame pixel (x0 + u, y0 + v).
      const std::int64_t x0 = point.x - 2 * half - 1;
      const std::int64_t y0 = point.y - 2 * half - 1;
      const auto span = static_cast<std::int64_t>(patch);
      if (x0 >= width_ || y0 >= height_ || x0 + span <= 0 || y0 + span <= 0) {
        continue;  // every box lies outside: no light either way
      }
      const std::int64_t u0 = std::max<std::int64_t>(0, -x0);
      const std::int64_t u1 = std::min<std::int64_t>(span, width_ - x0);
      const std::int64_t v0 = std::max<std::int64_t>(0, -y0);
      const std::int64_t v1 = std::min<std::int64_t>(span, height_ - y0);
      // Only a patch that the frame's edge cuts keeps samples of 0; any
      // other is overwritten whole.
      if (u0 > 0 || v0 > 0 || u1 < span || v1 < span) {
        std::fill(light.begin(), light.end(), std::int16_t{0});
      }
      const auto background = static_cast<std::int16_t>(e.background);
      for (std::int64_t v = v0; v < v1; ++v) {
        const std::uint8_t* source =
            e.plane + static_cast<std::size_t>(y0 + v) * width_ + (x0 + u0);
        std::int16_t* target =
            light.data() + static_cast<std::size_t>(v) * patch;
        for (std::int64_t u = u0; u < u1; ++u) {
          target[u] = static_cast<std::int16_t>(source[u - u0] - background);
        }
      }
      // Box k of a row is centred on patch column 2k + 1.
      for (std::size_t v = 0; v < patch; ++v) {
        const std::int16_t* line = light.data() + v * patch;
        std::int16_t* sums = rows.data() + v * side;
        for (std::size_t k = 0; k < side; ++k) {
          sums[k] = static_cast<std::int16_t>(line[2 * k] + line[2 * k + 1] +
                                              line[2 * k + 2]);
        }
      }
      const std::int32_t sign = e.lit ? 1 : -1;
      for (std::size_t j = 0; j < side; ++j) {
        const std::int16_t* a = rows.data() + 2 * j * side;
        const std::int16_t* b = a + side;
        const std::int16_t* c = b + side;
        std::int32_t* score = scores.data() + j * side;
        for (std::size_t k = 0; k < side; ++k) {
          score[k] += sign * (std::int32_t{a[k]} + b[k] + c[k]);
        }
      }
    }
    return scores;
  }

  // Offset of the light centroid in the window around (x, y) from (x, y);
  // false when the window holds no clear spot.
  bool spotOffset(const Expected& e, double x, double y, double* dx,
                  double* dy) const {
    if (!std::isfinite(x) || !std::isfinite(y)) return false;
    const std::int64_t cx = std::llround(x);
    const std::int64_t cy = std::llround(y);
    const std::int64_t x0 = std::max<std::int64_t>(cx - kWindow, 0);
    const std::int64_t x1 = std::min<std::int64_t>(cx + kWindow, width_ - 1);
    const std::int64_t y0 = std::max<std::int64_t>(cy - kWindow, 0);
    const std::int64_t y1 = std::min<std::int64_t>(cy + kWindow, height_ - 1);
    if (x0 > x1 || y0 > y1) return false;
    const auto at = [&](std::int64_t u, std::int64_t v) {
      return static_cast<std::int32_t>(
          e.plane[static_cast<std::size_t>(v) *
                      static_cast<std::size_t>(width_) +
                  static_cast<std::size_t>(u)]);
    };
    std::int32_t low = 255;
    std::int32_t high = 0;
    for (std::int64_t v = y0; v <= y1; ++v) {
      for (std::int64_t u = x0; u <= x1; ++u) {
        low = std::min(low, at(u, v));
        high = std::max(high, at(u, v));
      }
    }
    if (high - low < kSpotContrast) return false;
    double w = 0.0;
    double sx = 0.0;
    double sy = 0.0;
    for (std::int64_t v = y0; v <= y1; ++v) {
      for (std::int64_t u = x0; u <= x1; ++u) {
        const double weight = at(u, v) - low;
        w += weight;
        sx += weight * static_cast<double>(u);
        sy += weight * static_cast<double>(v);
      }
    }
    *dx = sx / w - x;
    *dy = sy / w - y;
    return true;
  }

  const std::int32_t width_;
  const std::int32_t height_;
  const std::int32_t reach_;  // the search's limit on either axis
  const std::vector<std::array<std::int32_t, 2>>& shifts_;
};

// Least-squares line of the measured frames' translations over their times
// (frame order without times) on one axis, leaving out the frames `kept`
// marks 0: the mean and slope about meanT, the kept frames' mean time.
struct Line {
  double meanT = 0.0;
  double mean = 0.0;
  double slope = 0.0;
  double at(double t) const { return mean + slope * (t - meanT); }
};

Line lineOf(const std::vector<CodeFrame>& codes,
            const std::vector<std::uint8_t>& kept, const double* frameTimes,
            const double* residual, std::int32_t axis) {
  Line line;
  double n = 0.0;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (!kept[i]) continue;
    n += 1.0;
    line.meanT += frameTimes ? frameTimes[codes[i].frame] : codes[i].frame;
    line.mean += residual[2 * codes[i].frame + axis];
  }
  if (n == 0.0) return line;
  line.meanT /= n;
  line.mean /= n;
  double stt = 0.0;
  double stv = 0.0;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (!kept[i]) continue;
    const double t =
        (frameTimes ? frameTimes[codes[i].frame] : codes[i].frame) - line.meanT;
    stt += t * t;
    stv += t * (residual[2 * codes[i].frame + axis] - line.mean);
  }
  line.slope = stt > 1e-9 ? stv / stt : 0.0;
  return line;
}

// A frame farther off the measured frames' line on either axis than
// kLineOutlierSpreads times the frames' spread about it (1.4826 median
// absolute deviations, which is the standard deviation for a shake), and
// than kLineOutlierPx frame pixels, does not take part in placing it.
constexpr double kLineOutlierSpreads = 4.0;
constexpr double kLineOutlierPx = 3.0;

// Takes the translations' line over time at the baseline's time off every
// measured frame. The line is fitted again without the frames that lie far
// off it: a frame that found a repeating prop one spot away must not move
// every position.
void relativeToBaseline(const std::vector<CodeFrame>& codes,
                        const std::vector<std::uint8_t>& measured,
                        const double* frameTimes, std::int32_t frameCount,
                        std::int32_t baselineFrame, double* residual) {
  const bool timed =
      frameTimes != nullptr && baselineFrame >= 0 && baselineFrame < frameCount;
  const double* times = timed ? frameTimes : nullptr;
  const double baseT = timed ? frameTimes[baselineFrame] : 0.0;
  std::array<Line, 2> lines = {lineOf(codes, measured, times, residual, 0),
                               lineOf(codes, measured, times, residual, 1)};
  const auto offLine = [&](std::size_t i, std::int32_t axis) {
    const double t = times ? times[codes[i].frame] : codes[i].frame;
    return std::fabs(residual[2 * codes[i].frame + axis] - lines[axis].at(t));
  };
  std::array<double, 2> limit{};
  for (std::int32_t axis = 0; axis < 2; ++axis) {
    std::vector<double> off;
    for (std::size_t i = 0; i < codes.size(); ++i) {
      if (measured[i]) off.push_back(offLine(i, axis));
    }
    const double spread = off.empty() ? 0.0 : 1.4826 * median(&off);
    limit[axis] = std::max(kLineOutlierPx, kLineOutlierSpreads * spread);
  }
  std::vector<std::uint8_t> near = measured;
  std::size_t count = 0;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (!measured[i]) continue;
    if (offLine(i, 0) > limit[0] || offLine(i, 1) > limit[1]) near[i] = 0;
    count += near[i];
  }
  if (count >= 2) {
    lines = {lineOf(codes, near, times, residual, 0),
             lineOf(codes, near, times, residual, 1)};
  }
  for (std::int32_t axis = 0; axis < 2; ++axis) {
    const double at = timed ? lines[axis].at(baseT) : lines[axis].mean;
    for (std::size_t i = 0; i < codes.size(); ++i) {
      if (measured[i]) residual[2 * codes[i].frame + axis] -= at;
    }
  }
}

// Gives every frame but the baseline that was not measured the translation
// interpolated over time between the nearest measured frames before and
// after it; a frame outside the measured frames' times takes the value of
// their least-squares line at its time (the mean without a spread of
// times), since a drift goes on past them. Without times the frame order
// stands in for them.
void fillUnmeasured(const std::vector<std::uint8_t>& measuredFrame,
                    const double* frameTimes, std::int32_t baselineFrame,
                    double* residual) {
  const auto n = static_cast<std::int32_t>(measuredFrame.size());
  const auto timeOf = [frameTimes](std::int32_t f) {
    return frameTimes ? frameTimes[f] : static_cast<double>(f);
  };
  std::vector<std::int32_t> order;
  for (std::int32_t f = 0; f < n; ++f) {
    if (measuredFrame[static_cast<std::size_t>(f)]) order.push_back(f);
  }
  if (order.empty()) return;
  std::stable_sort(
      order.begin(), order.end(),
      [&](std::int32_t a, std::int32_t b) { return timeOf(a) < timeOf(b); });
  const auto count = static_cast<double>(order.size());
  double meanT = 0.0;
  for (std::int32_t f : order) meanT += timeOf(f) / count;
  std::array<double, 2> mean{};
  std::array<double, 2> slope{};
  for (std::int32_t axis = 0; axis < 2; ++axis) {
    double stt = 0.0;
    double stv = 0.0;
    for (std::int32_t f : order) {
      const double t = timeOf(f) - meanT;
      mean[axis] += residual[2 * f + axis] / count;
      stt += t * t;
      stv += t * residual[2 * f + axis];
    }
    slope[axis] = stt > 1e-9 ? stv / stt : 0.0;
  }
  for (std::int32_t f = 0; f < n; ++f) {
    if (f == baselineFrame || measuredFrame[static_cast<std::size_t>(f)]) {
      continue;
    }
    const double t = timeOf(f);
    const auto after = std::lower_bound(
        order.begin(), order.end(), t,
        [&](std::int32_t g, double value) { return timeOf(g) < value; });
    for (std::int32_t axis = 0; axis < 2; ++axis) {
      double value = mean[axis] + slope[axis] * (t - meanT);
      if (after != order.begin() && after != order.end()) {
        const std::int32_t previous = *(after - 1);
        const std::int32_t next = *after;
        const double span = timeOf(next) - timeOf(previous);
        const double w = span > 0.0 ? (t - timeOf(previous)) / span : 0.5;
        value = residual[2 * previous + axis] * (1.0 - w) +
                residual[2 * next + axis] * w;
      }
      residual[2 * f + axis] = value;
    }
  }
}

// The code frames the steadying measures, in schedule order.
std::vector<CodeFrame> codeFramesOf(const PatternSchedule& schedule,
                                    std::int32_t frameCount) {
  std::vector<CodeFrame> codes;
  if (!schedule.positive || !schedule.negative) return codes;
  const std::int32_t passes =
      std::clamp(schedule.passCount, 0, kSteadyMaxPasses);
  const std::int32_t bits = std::clamp(schedule.bitCount, 0, kDecodeMaxBits);
  for (std::int32_t b = 0; b < bits; ++b) {
    for (std::int32_t p = 0; p < passes; ++p) {
      const std::size_t at =
          static_cast<std::size_t>(b) * schedule.passCount + p;
      for (const bool positive : {true, false}) {
        const std::int32_t f =
            positive ? schedule.positive[at] : schedule.negative[at];
        if (f >= 0 && f < frameCount) codes.push_back({f, b, p, positive});
      }
    }
  }
  return codes;
}

std::array<std::int32_t, 3> planeBackgrounds(const FramePlanes& planes,
                                             std::size_t pixels) {
  std::array<std::int32_t, 3> background{};
  for (std::int32_t c = 0; c < 3; ++c) {
    const std::uint8_t* plane = planeOf(planes, c);
    background[c] = plane ? backgroundOf(plane, pixels) : 0;
  }
  return background;
}

}  // namespace

void decode_steady_backgrounds(const FramePlanes* frames,
                               std::int32_t frameCount,
                               const PatternSchedule& schedule,
                               std::int32_t width, std::int32_t height,
                               std::int32_t* backgrounds,
                               ThreadSource& threads) {
  if (!backgrounds || frameCount < 1 || width < 1 || height < 1) return;
  std::fill(backgrounds, backgrounds + 3 * static_cast<std::size_t>(frameCount),
            0);
  if (!frames) return;
  // Each frame once, however many code entries show it.
  std::vector<std::uint8_t> code(static_cast<std::size_t>(frameCount), 0);
  for (const CodeFrame& entry : codeFramesOf(schedule, frameCount)) {
    code[static_cast<std::size_t>(entry.frame)] = 1;
  }
  std::vector<std::int32_t> list;
  for (std::int32_t f = 0; f < frameCount; ++f) {
    if (code[static_cast<std::size_t>(f)]) list.push_back(f);
  }
  const std::size_t pixels =
      static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  const auto listed = static_cast<std::int32_t>(list.size());
  parallelFor(threads, listed, [&](std::int32_t i) {
    const std::int32_t f = list[static_cast<std::size_t>(i)];
    const std::array<std::int32_t, 3> background =
        planeBackgrounds(frames[f], pixels);
    std::copy(background.begin(), background.end(),
              backgrounds + 3 * static_cast<std::size_t>(f));
  });
}

std::int32_t decode_steady_residuals(
    const FramePlanes* frames, std::int32_t frameCount,
    const double* frameTimes, std::int32_t baselineFrame,
    const PatternSchedule& schedule, const double* motion, std::int32_t cols,
    std::int32_t rows, std::int32_t width, std::int32_t height,
    const SteadyPoint* points, std::int32_t pointCount, std::int32_t search,
    double* residual, double* misfit, const std::int32_t* backgrounds,
    ThreadSource& threads) {
  if (misfit) *misfit = 0.0;
  if (!residual || frameCount < 1) return 0;
  std::fill(residual, residual + 2 * static_cast<std::size_t>(frameCount), 0.0);
  if (!frames || !points || pointCount < kSteadyMinPoints || width < 1 ||
      height < 1 || !schedule.positive || !schedule.negative) {
    return 0;
  }
  const std::vector<CodeFrame> codes = codeFramesOf(schedule, frameCount);
  const auto shifts = shiftsNearestFirst(std::max(search, 0));
  const FrameMeasure measure(width, height, std::max(search, 0), shifts);
  const std::size_t pixels =
      static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  std::vector<std::uint8_t> measured(codes.size(), 0);
  std::vector<std::array<double, 2>> found(codes.size());
  std::vector<std::vector<double>> misfits(codes.size());
  const auto codeCount = static_cast<std::int32_t>(codes.size());
  parallelFor(threads, codeCount, [&](std::int32_t i) {
    const CodeFrame& code = codes[static_cast<std::size_t>(i)];
    const FramePlanes& planes = frames[code.frame];
    std::array<std::int32_t, 3> background{};
    if (backgrounds) {
      std::copy_n(backgrounds + 3 * static_cast<std::size_t>(code.frame), 3,
                  background.begin());
    } else {
      background = planeBackgrounds(planes, pixels);
    }
    std::vector<Expected> expected;
    expected.reserve(static_cast<std::size_t>(pointCount));
    for (std::int32_t k = 0; k < pointCount; ++k) {
      const SteadyPoint& point = points[k];
      const std::int32_t channel =
          std::clamp(point.passChannel[code.pass], 0, 2);
      const std::uint8_t* plane = planeOf(planes, channel);
      if (!plane || point.id < 1) continue;
      const MotionShift s = decode_motion_at(motion, cols, rows, code.frame,
                                             point.x, point.y, width, height);
      const double x = point.x + s.dx;
      const double y = point.y + s.dy;
      // A position that is not a number, or lies far outside the frame,
      // shows nothing; left in, it would only make wild indices.
      if (!(std::fabs(x) < kFarOutside) || !(std::fabs(y) < kFarOutside)) {
        continue;
      }
      expected.push_back(
          {x, y, plane, background[channel], litIn(point.id, code)});
    }
    double tx = 0.0;
    double ty = 0.0;
    std::vector<double>& frameMisfits = misfits[static_cast<std::size_t>(i)];
    if (measure.measure(expected, &tx, &ty, &frameMisfits)) {
      found[static_cast<std::size_t>(i)] = {tx, ty};
      measured[static_cast<std::size_t>(i)] = 1;
    } else {
      frameMisfits.clear();
    }
  });
  if (misfit) {
    std::vector<double> all;
    for (const std::vector<double>& m : misfits) {
      all.insert(all.end(), m.begin(), m.end());
    }
    *misfit = all.empty() ? 0.0 : median(&all);
  }
  std::int32_t count = 0;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (!measured[i]) continue;
    residual[2 * codes[i].frame] = found[i][0];
    residual[2 * codes[i].frame + 1] = found[i][1];
    ++count;
  }
  relativeToBaseline(codes, measured, frameTimes, frameCount, baselineFrame,
                     residual);
  std::vector<std::uint8_t> measuredFrame(static_cast<std::size_t>(frameCount),
                                          0);
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (measured[i])
      measuredFrame[static_cast<std::size_t>(codes[i].frame)] = 1;
  }
  fillUnmeasured(measuredFrame, frameTimes, baselineFrame, residual);
  return count;
}

}  // namespace nsc
