// Builds a small random decode case from the input bytes (tiny frames, a
// schedule with absent frames, a motion field holding NaN, infinities and
// huge shifts, odd positions, channels and radii) and runs the decoder's
// kernels, its repairs along the id sequence and the whole pipeline on it.
// Every buffer is allocated with exactly the size its function may use, so
// the address sanitizer sees any read or write past it.
//
// Besides running cleanly, every result must keep the promises of its
// header: peaks in the frame, highest first; ids ascending, unique and in
// range; positions clamped to the frame; records sorted by id.
//
// The bytes are read front to back: the case's structure first, then one
// block per step (the pipeline, the kernels, the repairs). Input that runs out
// reads as zeros, so short seeds make small cases; the pixel values come from a
// generator seeded by the input.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

#include "base/parallel.h"
#include "decode/decode.h"
#include "decode/decode_kernels.h"
#include "decode/decode_repair.h"
#include "decode/frame_planes.h"
#include "patterns/plan.h"
#include "sim/testing/test_threads.h"

namespace nsc {
namespace {

// Turns one fuzz input into a decode case and checks what the decoder returns for it. A single
// Bytes cursor is read front to back: buildCase consumes the case's structure, then fuzzPipeline,
// fuzzKernels and fuzzRepairs each take their choices from whatever bytes follow. Case owns every
// buffer, as Exact arrays. The FramePlanes and the PatternSchedule hold only raw pointers into
// those arrays, so the Case must outlive every call made with it. Each property check goes through
// check, which ends the process on the first breach.
constexpr std::int32_t kIntMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kIntMax = std::numeric_limits<std::int32_t>::max();

// Aborting rather than returning makes libFuzzer count the input as a crash and keep it, with the
// message on stderr naming the property that failed.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "decode fuzz: %s\n", what);
  std::abort();
}

void check(bool holds, const char* what) {
  if (!holds) fail(what);
}

// The input as a stream of small choices.
class Bytes {
 public:
  // Keeps only the pointer, so the input must outlive the cursor.
  Bytes(const std::uint8_t* data, std::size_t size)
      : data_(data), size_(size) {}

  // Past the end it returns 0 without advancing. Once the input is spent, in() returns lo, flag()
  // is false and number() takes its NaN branch.
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

  bool flag() { return (byte() & 1) != 0; }

  // Big-endian over the next four bytes: bytes 01 02 03 04 give 0x01020304. A partial tail shifts
  // in zeros, so a lone 01 gives 0x01000000.
  std::uint32_t word() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | byte();
    return v;
  }

  // A value in lo..hi (hi - lo below 2^31).
  std::int32_t in(std::int32_t lo, std::int32_t hi) {
    // The span is formed in 64 bits so that hi - lo + 1 cannot overflow. Spans up to 256 cost one
    // byte and wider ones a word. For in(-1, 60) the span is 62, so byte 70 gives -1 + 70 % 62 =
    // 7.
    const auto span = static_cast<std::uint32_t>(std::int64_t{hi} - lo + 1);
    return static_cast<std::int32_t>(
        lo + static_cast<std::int64_t>((span <= 256 ? byte() : word()) % span));
  }

  // Mostly lo..hi, sometimes a value far outside it.
  std::int32_t around(std::int32_t lo, std::int32_t hi) {
    // Selectors 5 to 15, eleven in sixteen, stay in range. Cases 2 and 3 step one past each end,
    // unless that would overflow int32.
    switch (byte() % 16) {
      case 0:
        return kIntMin;
      case 1:
        return kIntMax;
      case 2:
        return lo > kIntMin ? lo - 1 : lo;
      case 3:
        return hi < kIntMax ? hi + 1 : hi;
      case 4:
        return static_cast<std::int32_t>(word());
      default:
        return in(lo, hi);
    }
  }

  // A shift or coordinate: mostly modest, with halves, sometimes NaN, an
  // infinity or far beyond any frame.
  double number() {
    // The default branch gives hundredths in -20..20: word % 4001 of 0 gives -20.00 and 4000 gives
    // 20.00. Case 5 gives halves in -32..32.
    switch (byte() % 16) {
      case 0:
        return std::numeric_limits<double>::quiet_NaN();
      case 1:
        return std::numeric_limits<double>::infinity();
      case 2:
        return -std::numeric_limits<double>::infinity();
      case 3:
        return (flag() ? 1 : -1) * 1e300;
      case 4:
        return (flag() ? 1 : -1) * 3e9;
      case 5:
        return in(-64, 64) * 0.5;
      default:
        return (static_cast<std::int32_t>(word() % 4001) - 2000) / 100.0;
    }
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// An array of exactly n elements owned by the case.
template <typename T>
class Exact {
 public:
  // A negative n allocates nothing usable and reports size 0. The trailing () zero-fills every
  // element, so unset fields read as zero rather than garbage.
  explicit Exact(std::int64_t n)
      : n_(std::max<std::int64_t>(n, 0)),
        data_(new T[static_cast<std::size_t>(n_)]()) {}
  T* get() { return data_.get(); }
  const T* get() const { return data_.get(); }
  // No bounds check, on purpose: an index past n reaches the heap redzone, where the address
  // sanitizer reports it.
  T& operator[](std::int64_t i) { return data_[static_cast<std::size_t>(i)]; }
  std::int64_t size() const { return n_; }

 private:
  std::int64_t n_;
  std::unique_ptr<T[]> data_;
};

// Frames, schedule and motion field of one case.
struct Case {
  std::int32_t width = 1;
  std::int32_t height = 1;
  std::int32_t frameCount = 0;
  // Moving an Exact moves its unique_ptr, not the heap block. The r/g/b pointers stored in frames
  // therefore stay valid while this vector reallocates.
  std::vector<Exact<std::uint8_t>> planes;  // r, g, b of every frame
  // Starts empty; buildCase replaces it once frameCount is known.
  Exact<FramePlanes> frames{0};
  PatternSchedule schedule;
  // The schedule's four pointers aim into these arrays; parity and inverse may stay null.
  std::unique_ptr<Exact<std::int32_t>> positive, negative, parity, inverse;
  // Null means no motion field, and motion() then passes nullptr to every decoder call.
  std::unique_ptr<Exact<double>> field;
  // May be -1 or 0; only the field's size is taken from max(value, 1).
  std::int32_t cols = 1;
  std::int32_t rows = 1;

  const double* motion() const { return field ? field->get() : nullptr; }
  // A 64-bit product, at most 24 * 24 = 576 here.
  std::int64_t pixels() const { return std::int64_t{width} * height; }
};

// Each entry costs one selector byte. A selector of 0, one time in eight and always on spent
// input, gives -1 for an absent frame. Otherwise a second byte picks a real frame.
std::unique_ptr<Exact<std::int32_t>> frameIndices(Bytes& in, std::int64_t n,
                                                  std::int32_t frameCount) {
  auto indices = std::make_unique<Exact<std::int32_t>>(n);
  for (std::int64_t i = 0; i < n; ++i) {
    (*indices)[i] = in.in(0, 7) == 0 ? -1 : in.in(0, frameCount - 1);
  }
  return indices;
}

// The order of reads here fixes what every stored seed means; reordering them reinterprets the
// whole corpus.
void buildCase(Bytes& in, Case* c) {
  c->width = in.in(1, 24);
  c->height = in.in(1, 24);
  c->frameCount = in.in(4, 40);
  // Pixels: a dark picture with a few bright spots, or noise.
  std::uint64_t state = in.word() | std::uint64_t{in.word()} << 32;
  const bool spots = in.flag();
  // A 64-bit linear congruential step; only the top eight bits of the state become a pixel.
  auto next = [&state]() {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return static_cast<std::uint8_t>(state >> 56);
  };
  c->frames = Exact<FramePlanes>(c->frameCount);
  for (std::int32_t f = 0; f < c->frameCount; ++f) {
    for (int channel = 0; channel < 3; ++channel) {
      Exact<std::uint8_t> plane(c->pixels());
      for (std::int64_t k = 0; k < c->pixels(); ++k) {
        const std::uint8_t v = next();
        // With spots, values above 230 stay bright and the rest drop to at most 14: 200 becomes
        // 12.
        plane[k] = spots ? (v > 230 ? v : v / 16) : v;
      }
      c->planes.push_back(std::move(plane));
    }
    FramePlanes& planes = c->frames[f];
    planes.width = c->width;
    planes.height = c->height;
    // Planes were pushed r, g, b for each frame in turn, so frame f owns entries 3f, 3f+1 and
    // 3f+2.
    planes.r = c->planes[3 * f].get();
    planes.g = c->planes[3 * f + 1].get();
    planes.b = c->planes[3 * f + 2].get();
  }

  // Now and then more bits than a code reading uses.
  const std::int32_t bits = in.in(0, 15) == 0 ? in.in(30, 34) : in.in(0, 10);
  const std::int32_t passes = in.in(0, 15) == 0 ? in.in(5, 9) : in.in(0, 3);
  // Both code arrays hold exactly bits * passes entries: 10 bits and 3 passes give 30. Zero of
  // either gives empty arrays.
  const std::int64_t codeFrames = std::int64_t{bits} * passes;
  c->positive = frameIndices(in, codeFrames, c->frameCount);
  c->negative = frameIndices(in, codeFrames, c->frameCount);
  // Forms 0 and 3 make both arrays, 1 leaves parity null and 2 leaves the inverse null; no form
  // drops both.
  const std::uint8_t parityForm = in.byte() % 4;  // both, none, one, other
  if (parityForm != 1) c->parity = frameIndices(in, passes, c->frameCount);
  if (parityForm != 2) c->inverse = frameIndices(in, passes, c->frameCount);
  c->schedule.bitCount = bits;
  c->schedule.passCount = passes;
  c->schedule.positive = c->positive->get();
  c->schedule.negative = c->negative->get();
  c->schedule.parity = c->parity ? c->parity->get() : nullptr;
  c->schedule.parityInverse = c->inverse ? c->inverse->get() : nullptr;

  c->cols = in.in(-1, 5);
  c->rows = in.in(-1, 5);
  // Five times in six a field is made; a zero byte leaves it out. It holds two values per cell per
  // frame: 4 frames on a 3 by 2 grid give 48 doubles.
  if (in.in(0, 5) != 0) {
    const std::int64_t cells =
        std::int64_t{std::max(c->cols, 1)} * std::max(c->rows, 1);
    c->field = std::make_unique<Exact<double>>(2 * c->frameCount * cells);
    // In a still field about half the entries are exactly zero; the rest, and every entry
    // otherwise, may be NaN, infinite or huge.
    const bool still = in.flag();
    for (std::int64_t i = 0; i < c->field->size(); ++i) {
      (*c->field)[i] = still && in.flag() ? 0.0 : in.number();
    }
  }
}

// byte % 6 picks one of the six orders of 0, 1, 2.
void permutation(Bytes& in, std::int32_t order[3]) {
  static constexpr std::int32_t kPermutations[6][3] = {
      {0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
  std::copy_n(kPermutations[in.byte() % 6], 3, order);
}

// ---------------------------------------------------------------------------
// Kernels.

void fuzzKernels(Bytes& in, const Case& c) {
  const std::int32_t w = c.width;
  const std::int32_t h = c.height;
  const std::int32_t passes = c.schedule.passCount;

  // Up to eight code readings, at positions up to two pixels outside the frame, with channels and
  // radii that may be far out of range.
  const std::int32_t readings = in.in(0, 8);
  for (std::int32_t i = 0; i < readings; ++i) {
    const std::int32_t x = in.around(-2, w + 1);
    const std::int32_t y = in.around(-2, h + 1);
    const std::int32_t channel = in.around(0, 2);
    const std::int32_t radius = in.around(-1, 4);
    std::unique_ptr<Exact<std::int32_t>> passChannels;
    if (in.flag()) {
      passChannels = std::make_unique<Exact<std::int32_t>>(passes);
      for (std::int32_t p = 0; p < passes; ++p) {
        (*passChannels)[p] = in.around(0, 2);
      }
    }
    // bitSums is sized for the clamped count, so a schedule with more bits than the kernel
    // supports shows up as an overrun if the kernel ignores the clamp.
    const std::int32_t bits = std::min(c.schedule.bitCount, kDecodeMaxBits);
    Exact<std::int32_t> bitSums(2 * bits);
    // Preset to -1, so a margin the kernel never writes fails the check below.
    std::int32_t margin = -1;
    std::int32_t parity = -1;
    // The three outputs are either all given or all null.
    const bool outputs = in.flag();
    decode_led_code(c.frames.get(), c.schedule, c.motion(), c.cols, c.rows, w,
                    h, x, y, channel, radius,
                    passChannels ? passChannels->get() : nullptr,
                    outputs ? &margin : nullptr, outputs ? &parity : nullptr,
                    outputs ? bitSums.get() : nullptr);
    if (outputs) {
      check(margin >= 0, "negative code margin");
      check(parity == kParityNone || parity == kParityAgreed ||
                parity == kParityDisagreed || parity == kParityUnsure,
            "parity status out of range");
    }
  }

  // A max-difference image over some frames, its peaks and centroids.
  const std::int32_t listed = in.in(0, 12);
  Exact<std::int32_t> frameList(listed);
  for (std::int32_t i = 0; i < listed; ++i) {
    frameList[i] = in.in(0, 7) == 0 ? -1 : in.in(0, c.frameCount - 1);
  }
  const std::int32_t channel = in.around(0, 2);
  Exact<std::uint8_t> image(c.pixels());
  // The reference is one of the first four frames, always valid because frameCount is at least 4.
  decode_max_difference(c.frames.get(), c.frames.get()[in.in(0, 3)], c.motion(),
                        c.cols, c.rows, frameList.get(), listed, channel, w, h,
                        image.get());

  const std::int32_t radius = in.around(-1, 8);
  const auto threshold = static_cast<std::uint8_t>(in.byte());
  const std::int32_t maxPeaks = in.around(0, 40);
  // Room runs from none to one more than the pixel count, so sometimes any peak at all overflows
  // it and sometimes none can.
  const std::int32_t capacity =
      in.in(0, static_cast<std::int32_t>(c.pixels()) + 1);
  Exact<Peak> peaks(capacity);
  const std::int32_t found = decode_find_peaks(
      image.get(), w, h, radius, threshold, maxPeaks, peaks.get(), capacity);
  check(found >= 0 && found <= capacity && found <= std::max(maxPeaks, 0),
        "more peaks than asked for");
  for (std::int32_t i = 0; i < found; ++i) {
    const Peak& p = peaks[i];
    check(p.x >= 0 && p.x < w && p.y >= 0 && p.y < h, "peak outside frame");
    // A peak's value must equal the image byte at row-major index y * w + x and reach the
    // threshold.
    check(p.value == image[std::int64_t{p.y} * w + p.x] && p.value >= threshold,
          "peak value is not the image's");
    // Values must be non-increasing; equal neighbours pass.
    check(i == 0 || peaks[i - 1].value >= p.value, "peaks out of order");
  }

  const std::int32_t centroids = in.in(0, 4);
  for (std::int32_t i = 0; i < centroids; ++i) {
    const std::int32_t x = in.around(-3, w + 2);
    const std::int32_t y = in.around(-3, h + 2);
    const SubpixelPoint s = decode_subpixel_centroid(image.get(), w, h, x, y);
    // A centroid that returns its start point unchanged passes, even outside the frame. Any moved
    // result must lie within 0..w-1 and 0..h-1.
    const bool unchanged = s.x == x && s.y == y;
    check(unchanged || (s.x >= 0 && s.x <= w - 1 && s.y >= 0 && s.y <= h - 1),
          "centroid outside frame");
  }

  // The colour order from floods at some positions.
  const std::int32_t n = in.in(0, 10);
  // Stored interleaved: x at 2i, y at 2i + 1.
  Exact<std::int32_t> positions(2 * n);
  for (std::int32_t i = 0; i < n; ++i) {
    positions[2 * i] = in.around(0, w - 1);
    positions[2 * i + 1] = in.around(0, h - 1);
  }
  std::int32_t floods[3];
  // -1 or any frame.
  for (std::int32_t& f : floods) f = in.in(-1, c.frameCount - 1);
  std::int32_t order[3];
  std::int32_t confidence = 0;
  decode_colour_order(c.frames.get(), c.motion(), c.cols, c.rows,
                      positions.get(), n, floods, w, h, in.around(-1, 3), order,
                      &confidence);
  // Each entry sets one bit, so only a true permutation reaches 7: {2, 0, 2} gives 5 and fails.
  std::int32_t seen = 0;
  for (std::int32_t k : order) {
    check(k >= 0 && k <= 2, "colour order out of range");
    seen |= 1 << k;
  }
  check(seen == 7, "colour order is no permutation");
}

// ---------------------------------------------------------------------------
// Repairs.

std::int32_t pointId(Bytes& in, std::int32_t n) {
  // One time in six the id is near -1..1, mostly invalid or the first id. Otherwise it is mostly
  // in 1..n, with n below 1 treated as 1.
  return in.in(0, 5) == 0 ? in.around(-1, 1) : in.around(1, std::max(n, 1));
}

std::int32_t pointCount(Bytes& in) { return in.in(0, 40); }

// Ids of the points that the repairs count as present: in 1..n.
std::vector<std::int32_t> presentIds(const std::vector<std::int32_t>& ids,
                                     std::int32_t n) {
  std::vector<std::int32_t> present;
  for (std::int32_t id : ids) {
    if (id >= 1 && id <= n) present.push_back(id);
  }
  std::sort(present.begin(), present.end());
  return present;
}

bool contains(const std::vector<std::int32_t>& sorted, std::int32_t id) {
  return std::binary_search(sorted.begin(), sorted.end(), id);
}

// Ids written by a repair: strictly ascending, in 1..n, and each either
// among the present ids or not, as `wantPresent` says.
template <typename T>
void checkIds(const T* out, std::int32_t written, std::int32_t capacity,
              std::int32_t n, const std::vector<std::int32_t>& present,
              bool wantPresent, const char* what) {
  // A negative count, or one beyond the room, fails before any id is read.
  check(written >= 0 && written <= std::max(capacity, 0), what);
  for (std::int32_t i = 0; i < written; ++i) {
    const std::int32_t id = out[i];
    check(id >= 1 && id <= n, what);
    // Strictly ascending, so a repeated id fails too.
    check(i == 0 || out[i - 1] < id, what);
    // True for the outlier rejection, whose kept ids must be measured ones. False for recovery and
    // filling, whose ids must be ones that were missing.
    check(contains(present, id) == wantPresent, what);
  }
}

void fuzzRepairs(Bytes& in, const Case& c) {
  const std::int32_t w = c.width;
  const std::int32_t h = c.height;
  // One time in eight n comes from around(), which can give kIntMin, -2, -1 or a value near
  // kIntMax. Otherwise it lies in -1..60.
  const std::int32_t n =
      in.in(0, 7) == 0 ? in.around(-2, kIntMax - 1) : in.in(-1, 60);

  // Whole-pixel readings, for the outlier rejection and the recovery.
  const std::int32_t count = pointCount(in);
  Exact<RepairPoint> points(count);
  std::vector<std::int32_t> ids;
  for (std::int32_t i = 0; i < count; ++i) {
    // Duplicates now and then.
    points[i].id =
        i > 0 && in.in(0, 7) == 0 ? points[i - 1].id : pointId(in, n);
    points[i].x = in.around(-2, w + 1);
    points[i].y = in.around(-2, h + 1);
    ids.push_back(points[i].id);
  }
  const std::vector<std::int32_t> present = presentIds(ids, n);

  // Room from 0 to one past the point count.
  const std::int32_t keptRoom = in.in(0, count + 1);
  Exact<std::int32_t> kept(keptRoom);
  const std::int32_t keptCount =
      decode_reject_outliers(points.get(), count, n, kept.get(), keptRoom);
  checkIds(kept.get(), keptCount, keptRoom, n, present, true,
           "outlier rejection kept a wrong id");

  std::int32_t order[3];
  permutation(in, order);
  // When given, exactly one shift per pass.
  std::unique_ptr<Exact<std::int32_t>> shifts;
  if (in.flag()) {
    shifts = std::make_unique<Exact<std::int32_t>>(c.schedule.passCount);
    for (std::int32_t p = 0; p < c.schedule.passCount; ++p) {
      (*shifts)[p] = in.around(0, 5);
    }
  }
  const std::int32_t recoverRoom = in.in(0, 24);
  Exact<RecoveryReading> recovered(recoverRoom);
  const std::int32_t recoveredCount = decode_recover_missing(
      points.get(), count, n, order, c.frames.get(), c.schedule, c.motion(),
      c.cols, c.rows, shifts ? shifts->get() : nullptr, w, h, in.around(-1, 3),
      in.around(0, 600), in.around(0, 30), recovered.get(), recoverRoom);
  std::vector<std::int32_t> recoveredIds;
  // A negative count reads nothing here, and checkIds then rejects it.
  for (std::int32_t i = 0; i < std::max(recoveredCount, 0); ++i) {
    const RecoveryReading& r = recovered[i];
    check(r.x >= 0 && r.x < w && r.y >= 0 && r.y < h,
          "recovered reading outside frame");
    check(r.channel >= 0 && r.channel <= 2, "recovered channel out of range");
    recoveredIds.push_back(r.id);
  }
  checkIds(recoveredIds.data(), recoveredCount, recoverRoom, n, present, false,
           "recovery read a wrong id");

  // Subpixel positions, for the filling and the median spacing.
  const std::int32_t measuredCount = pointCount(in);
  Exact<MeasuredPoint> measured(measuredCount);
  ids.clear();
  for (std::int32_t i = 0; i < measuredCount; ++i) {
    measured[i].id =
        i > 0 && in.in(0, 7) == 0 ? measured[i - 1].id : pointId(in, n);
    // w / 2 is integer division; NaN and infinities from number() pass through the sum unchanged.
    measured[i].x = in.number() + w / 2;
    measured[i].y = in.number() + h / 2;
    ids.push_back(measured[i].id);
  }
  const std::int32_t fillRoom = in.in(0, 80);
  Exact<FilledPoint> filled(fillRoom);
  const std::int32_t filledCount = decode_fill_missing(
      measured.get(), measuredCount, n, w, h, filled.get(), fillRoom);
  std::vector<std::int32_t> filledIds;
  for (std::int32_t i = 0; i < std::max(filledCount, 0); ++i) {
    const FilledPoint& p = filled[i];
    check(p.x >= 0 && p.x <= w - 1 && p.y >= 0 && p.y <= h - 1,
          "filled point outside frame");
    filledIds.push_back(p.id);
  }
  // The measured set's own ids decide what counts as present for the filling.
  checkIds(filledIds.data(), filledCount, fillRoom, n, presentIds(ids, n),
           false, "filling wrote a wrong id");

  const double spacing = decode_median_spacing(measured.get(), measuredCount);
  // A NaN spacing fails both comparisons and so fails the check.
  check(spacing == -1.0 || spacing >= 0.0, "median spacing out of range");

  const std::int32_t candidateCount = pointCount(in);
  Exact<LedCandidate> candidates(candidateCount);
  for (std::int32_t i = 0; i < candidateCount; ++i) {
    candidates[i].id = pointId(in, n);
    candidates[i].x = in.around(-2, w + 1);
    candidates[i].y = in.around(-2, h + 1);
  }
  const double distance =
      decode_median_neighbour_distance(candidates.get(), candidateCount);
  // A NaN distance fails this check as well.
  check(distance >= 0.0, "median neighbour distance out of range");
}

// ---------------------------------------------------------------------------
// The whole pipeline.

void fuzzPipeline(Bytes& in, const Case& c) {
  const std::int32_t frameCount = c.frameCount;
  const std::int32_t passes = c.schedule.passCount;
  DecodeOptions o{};
  decode_default_options(&o);
  // Zeros (input that ran out) give a baseline and floods that decode.
  o.baselineFrame = in.in(0, 15) == 15 ? -1 : in.in(0, frameCount);
  for (std::int32_t L = 0; L < 3; ++L) {
    o.floodFrame[L] =
        in.in(0, 7) == 7 ? -1 : (L + 1 + in.in(0, frameCount - 1)) % frameCount;
  }
  o.width = c.width;
  o.height = c.height;
  // Either the frame's own size or any number(), including NaN, infinity or zero.
  o.referenceWidth = in.flag() ? c.width : in.number();
  o.referenceHeight = in.flag() ? c.height : in.number();
  // One time in eight the LED count may be near kIntMax.
  o.ledCount = in.in(0, 7) == 7 ? in.around(0, kIntMax - 1) : in.in(1, 300);
  // Otherwise every tuning option keeps its value from decode_default_options.
  if (in.flag()) {
    o.downsample = in.around(1, 6);
    o.registrationSearch = in.in(-1, 8);
    o.disableMotion = in.flag();
    o.outlierJump = in.around(0, 60);
    o.peakRadius = in.around(-1, 8);
    for (std::int32_t& t : o.peakThreshold) t = in.around(0, 255);
    o.maxPeaks = in.around(0, 50);
    o.sampleRadius = in.around(-1, 3);
    o.minMargin = in.around(0, 600);
    o.minBitContrast = in.around(0, 30);
    o.minMarginBlue = in.around(0, 300);
    o.minBitContrastBlue = in.around(0, 10);
    o.motionGridCols = in.in(-1, 6);
    o.motionGridRows = in.in(-1, 6);
    o.globalMotionBelow = in.number();
    o.driftPrior = in.number();
    o.multiHypothesis = in.flag();
    o.extraPassCandidates = in.flag();
    o.trimBeyondLastMeasured = in.flag();
  }
  // Exactly three per frame, attached only when the flag is set.
  Exact<double> attitudes(3 * frameCount);
  if (in.flag()) {
    for (std::int64_t i = 0; i < attitudes.size(); ++i) {
      attitudes[i] = in.number() / 100;
    }
    o.frameAttitudes = attitudes.get();
    o.attitudeScaleX = in.number() * 100;
    o.attitudeScaleY = in.number() * 100;
  }
  Exact<std::int32_t> shifts(passes);
  if (in.flag()) {
    for (std::int32_t p = 0; p < passes; ++p) shifts[p] = in.in(0, 5);
    // Attached only when the flag is set; otherwise the default stays.
    o.passColourShift = shifts.get();
  }
  Exact<double> times(frameCount);
  // The step may be NaN, infinite or negative. Frame 0 with an infinite step gets 0 * infinity,
  // which is NaN.
  const double step = in.flag() ? in.number() : 0.25;
  for (std::int32_t f = 0; f < frameCount; ++f) times[f] = f * step;

  // Either 0..40 slots, possibly fewer than the LEDs, or one per LED capped at 300.
  const std::int32_t maxLeds =
      in.flag() ? in.in(0, 40) : std::clamp(o.ledCount, 0, 300);
  Exact<DecodedLed> out(maxLeds);
  Exact<double> translations(2 * frameCount);
  Exact<std::int32_t> outliers(frameCount);
  DecodeStats stats{};
  // Form 0 gives both stats arrays, 3 only translations, 1 neither, and 2 passes no stats at all.
  const std::uint8_t statsForm = in.byte() % 4;  // full, bare, none, one
  if (statsForm == 0 || statsForm == 3) {
    stats.frameTranslations = translations.get();
  }
  if (statsForm == 0) stats.outlierFrames = outliers.get();

  sim::TestThreads threads;
  // The decoder runs with one to three worker threads.
  threads.setHardwareThreads(in.in(1, 3));
  o.threads = &threads;
  const std::int32_t written =
      decode_scan_frames(c.frames.get(), frameCount, times.get(), c.schedule, o,
                         out.get(), maxLeds, statsForm == 2 ? nullptr : &stats);
  o.threads = nullptr;

  // -1 is accepted as a failure return; the loop below then runs zero times.
  check(written >= -1 && written <= maxLeds, "record count out of range");
  // Norms are coordinates over the larger side. In a 20 by 10 frame, x = 5 must give normX 0.25
  // within 1e-5.
  const double scale = std::max(c.width, c.height);
  for (std::int32_t i = 0; i < written; ++i) {
    const DecodedLed& led = out[i];
    check(led.id >= 1 && led.id <= o.ledCount, "record id out of range");
    check(i == 0 || out[i - 1].id < led.id, "records not ascending by id");
    check(led.x >= 0 && led.x <= c.width - 1 && led.y >= 0 &&
              led.y <= c.height - 1,
          "record outside frame");
    check(std::fabs(led.normX - led.x / scale) < 1e-5 &&
              std::fabs(led.normY - led.y / scale) < 1e-5,
          "record norms differ from its position");
    check(led.estimated == 0 || led.estimated == 1, "estimated flag");
    check(led.channel >= 0 && led.channel <= 2, "record channel");
    // An estimated record must carry zero channel, signal and confidence.
    check(led.estimated == 0 ||
              (led.channel == 0 && led.signal == 0 && led.confidence == 0),
          "estimated record with a reading");
  }
  if (written >= 0 && statsForm != 2) {
    std::int64_t counted = 0;
    for (std::int32_t v : stats.signalHistogram) counted += v;
    // One count per byte of one frame's three planes: a 24 by 24 frame gives 1728.
    check(counted == 3 * c.pixels(), "histogram does not count every byte");
    if (stats.outlierFrames != nullptr) {
      check(stats.outlierCount >= 0 && stats.outlierCount <= frameCount,
            "outlier count out of range");
      for (std::int32_t i = 0; i < stats.outlierCount; ++i) {
        check(outliers[i] >= 0 && outliers[i] < frameCount &&
                  (i == 0 || outliers[i - 1] < outliers[i]),
              "outlier frames not ascending in range");
      }
    }
  }
}

}  // namespace
}  // namespace nsc

// The steps share one cursor and run in this order, so moving a call changes which bytes every
// later step reads.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nsc::Bytes in(data, size);
  nsc::Case c;
  nsc::buildCase(in, &c);
  nsc::fuzzPipeline(in, c);
  nsc::fuzzKernels(in, c);
  nsc::fuzzRepairs(in, c);
  return 0;
}
