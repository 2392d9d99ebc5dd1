#include "decode/decode_repair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <ostream>
#include <vector>

#include "decode/decode_kernels.h"
#include "decode/frame_planes.h"
#include "patterns/plan.h"

namespace nsc {

// Found by argument lookup, so in the records' own namespace.
bool operator==(const RecoveryReading& a, const RecoveryReading& b) {
  return a.id == b.id && a.x == b.x && a.y == b.y && a.channel == b.channel &&
         a.margin == b.margin && a.weakBits == b.weakBits;
}

void PrintTo(const RecoveryReading& r, std::ostream* os) {
  *os << "{" << r.id << ", " << r.x << ", " << r.y << ", " << r.channel << ", "
      << r.margin << ", " << r.weakBits << "}";
}

namespace {

using Ids = std::vector<std::int32_t>;
using Points = std::vector<RepairPoint>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Ids first..last on the x axis, 10 pixels apart.
Points line(std::int32_t first, std::int32_t last) {
  Points points;
  for (std::int32_t id = first; id <= last; ++id) {
    points.push_back({id, 10 * id, 100});
  }
  return points;
}

// A matrix wired row by row: ids 1..cols on the first row, the next cols
// ids on the row 20 pixels below, each row starting again at x = 0.
Points rowByRow(std::int32_t cols, std::int32_t rows) {
  Points points;
  for (std::int32_t id = 1; id <= cols * rows; ++id) {
    points.push_back({id, 10 * ((id - 1) % cols), 20 * ((id - 1) / cols)});
  }
  return points;
}

Ids allIds(std::int32_t n) {
  Ids ids;
  for (std::int32_t id = 1; id <= n; ++id) ids.push_back(id);
  return ids;
}

// The points (or readings) with `extra` in place of the one of its id, or
// added.
template <typename Point>
std::vector<Point> with(std::vector<Point> points, Point extra) {
  for (Point& p : points) {
    if (p.id == extra.id) {
      p = extra;
      return points;
    }
  }
  points.push_back(extra);
  return points;
}

Ids rejectOutliers(const Points& points, std::int32_t n,
                   std::int32_t capacity = 64) {
  Ids out(static_cast<std::size_t>(std::max(capacity, 0)) + 1, -1);
  const std::int32_t kept = decode_reject_outliers(
      points.data(), static_cast<std::int32_t>(points.size()), n, out.data(),
      capacity);
  EXPECT_EQ(out[static_cast<std::size_t>(std::max(kept, 0))], -1)
      << "wrote past the count";
  out.resize(static_cast<std::size_t>(std::max(kept, 0)));
  return out;
}

TEST(DecodeRepairOutliers, Table) {
  struct Case {
    const char* name;
    Points points;
    std::int32_t n;
    std::int32_t capacity;
    Ids kept;
  };
  const Case cases[] = {
      {"three points stay wherever they are",
       {{1, 0, 0}, {2, 900, 5}, {3, 7, 700}},
       3,
       64,
       {1, 2, 3}},
      {"45 beyond the limit of 4 x median 10",
       with(line(1, 10), {5, 50, 145}),
       10,
       64,
       {1, 2, 3, 4, 6, 7, 8, 9, 10}},
      {"exactly 40 stays",
       with(line(1, 10), {5, 50, 140}),
       10,
       64,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"one neighbour predicts alone",
       with(line(1, 10), {10, 100, 141}),
       10,
       64,
       {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"no neighbour within 6 ids",
       with(line(1, 8), {15, 5000, 5000}),
       20,
       64,
       {1, 2, 3, 4, 5, 6, 7, 8, 15}},
      {"median below 1",
       {{1, 5, 5}, {2, 5, 5}, {3, 500, 500}, {4, 5, 5}, {5, 5, 5}, {6, 5, 5}},
       6,
       64,
       {1, 2, 3, 4, 5, 6}},
      {"ids outside 1..n are ignored",
       with(with(with(line(1, 10), {0, 0, 0}), {11, 1, 1}), {50, 500, 500}),
       10,
       64,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"the ends of rows wired row by row stay", rowByRow(8, 4), 32, 64,
       allIds(32)},
      {"a reading off both neighbours at a row end goes",
       with(rowByRow(8, 4), {8, 40, 60}), 32, 64,
       [] {
         Ids ids = allIds(32);
         ids.erase(ids.begin() + 7);
         return ids;
       }()},
      {"capacity truncates ascending", line(1, 10), 10, 3, {1, 2, 3}},
      {"negative capacity writes nothing", line(1, 10), 10, -1, {}},
      {"n below 1 keeps nothing", line(1, 10), 0, 64, {}},
      {"no points", {}, 10, 64, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rejectOutliers(c.points, c.n, c.capacity), c.kept) << c.name;
  }
}

TEST(DecodeRepairOutliers, FirstOfRepeatedIdsCounts) {
  // The later copy of id 5 would be an outlier; the earlier one fits.
  Points points = line(1, 10);
  points.push_back({5, 50, 145});
  EXPECT_EQ(rejectOutliers(points, 10), (Ids{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  // An earlier far copy makes id 5 the outlier.
  points.insert(points.begin(), RepairPoint{5, 50, 145});
  EXPECT_EQ(rejectOutliers(points, 10), (Ids{1, 2, 3, 4, 6, 7, 8, 9, 10}));
}

// --- Recovery --------------------------------------------------------------

constexpr std::int32_t kWidth = 64;
constexpr std::int32_t kHeight = 32;
constexpr std::int32_t kBits = 4;  // ids up to 15

// Black frames for a schedule of kBits bits and `passes` passes, without
// parity: frames 0 to 3 are baseline and floods, then per pass the bits'
// positive and negative frames.
class CodeFrames {
 public:
  explicit CodeFrames(std::int32_t passes)
      : passes_(passes),
        positive_(kBits * passes),
        negative_(kBits * passes),
        bytes_(static_cast<std::size_t>(frameCount()) * 3,
               std::vector<std::uint8_t>(kWidth * kHeight, 0)),
        planes_(static_cast<std::size_t>(frameCount())) {
    for (std::int32_t p = 0; p < passes; ++p) {
      for (std::int32_t b = 0; b < kBits; ++b) {
        positive_[b * passes + p] = 4 + 2 * kBits * p + 2 * b;
        negative_[b * passes + p] = 5 + 2 * kBits * p + 2 * b;
      }
    }
    for (std::int32_t f = 0; f < frameCount(); ++f) {
      planes_[f] = {kWidth, kHeight, bytes_[3 * f].data(),
                    bytes_[3 * f + 1].data(), bytes_[3 * f + 2].data()};
    }
    schedule_.bitCount = kBits;
    schedule_.passCount = passes;
    schedule_.positive = positive_.data();
    schedule_.negative = negative_.data();
  }

  std::int32_t frameCount() const { return 4 + 2 * kBits * passes_; }

  // Shows the Gray code of `code` at (x, y) in pass p, camera channel c:
  // bit b lights its positive frame when set, else its inverse frame, with
  // contrast[b].
  void show(std::int32_t code, std::int32_t x, std::int32_t y, std::int32_t p,
            std::int32_t c, const std::vector<std::uint8_t>& contrast) {
    const std::int32_t gray = code ^ (code >> 1);
    for (std::int32_t b = 0; b < kBits; ++b) {
      const std::int32_t frame = ((gray >> b) & 1) != 0
                                     ? positive_[b * passes_ + p]
                                     : negative_[b * passes_ + p];
      bytes_[3 * frame + c][y * kWidth + x] = contrast[b];
    }
  }
  // Lights bit b's positive frame with v at (x, y), channel c, pass 0.
  void lightPositive(std::int32_t b, std::int32_t x, std::int32_t y,
                     std::int32_t c, std::uint8_t v) {
    bytes_[3 * positive_[b * passes_] + c][y * kWidth + x] = v;
    bytes_[3 * negative_[b * passes_] + c][y * kWidth + x] = 0;
  }

  const FramePlanes* planes() const { return planes_.data(); }
  const PatternSchedule& schedule() const { return schedule_; }

 private:
  std::int32_t passes_;
  std::vector<std::int32_t> positive_, negative_;
  std::vector<std::vector<std::uint8_t>> bytes_;
  std::vector<FramePlanes> planes_;
  PatternSchedule schedule_;
};

const std::vector<std::uint8_t> kEven40 = {40, 40, 40, 40};

struct Recovery {
  std::int32_t n = 15;
  std::int32_t order[3] = {0, 1, 2};
  const std::int32_t* shifts = nullptr;
  std::int32_t minMargin = 0;
  std::int32_t minBitContrast = 15;
  std::int32_t capacity = 16;

  std::vector<RecoveryReading> run(const CodeFrames& frames,
                                   const Points& points) const {
    std::vector<RecoveryReading> out(static_cast<std::size_t>(capacity) + 1);
    out.back().id = -1;
    const std::int32_t count = decode_recover_missing(
        points.data(), static_cast<std::int32_t>(points.size()), n, order,
        frames.planes(), frames.schedule(), nullptr, 1, 1, shifts, kWidth,
        kHeight, 0, minMargin, minBitContrast, out.data(), capacity);
    EXPECT_EQ(out.back().id, -1) << "wrote past the capacity";
    out.resize(static_cast<std::size_t>(count));
    return out;
  }
};

TEST(DecodeRepairRecovery, ReadsWhereTheNeighboursPoint) {
  // Id 7 (channel position 0) between 5 at (10, 10) and 9 at (31, 20):
  // t = 1/2 gives (20.5, 15) rounded away from zero to (21, 15).
  CodeFrames frames(1);
  frames.show(7, 21, 15, 0, 0, kEven40);
  Recovery recovery;
  EXPECT_EQ(recovery.run(frames, {{5, 10, 10}, {9, 31, 20}}),
            (std::vector<RecoveryReading>{{7, 21, 15, 0, 160}}));

  // With 5 and 6 only (none from 8 to 13), 7 reads on their line one step
  // past 6; ids 1 to 4 on it before 5, where nothing shows.
  CodeFrames single(1);
  single.show(7, 40, 3, 0, 0, kEven40);
  EXPECT_EQ(recovery.run(single, {{5, 12, 3}, {6, 26, 3}}),
            (std::vector<RecoveryReading>{{7, 40, 3, 0, 160}}));

  // Channel position (k - 1) mod 3 picks the camera channel of the order.
  CodeFrames blue(1);
  blue.show(8, 44, 3, 0, 0, kEven40);
  recovery.order[0] = 2;
  recovery.order[1] = 0;
  recovery.order[2] = 1;
  EXPECT_EQ(recovery.run(blue, {{6, 40, 3}, {9, 46, 3}}),
            (std::vector<RecoveryReading>{{8, 44, 3, 0, 160}}));
}

TEST(DecodeRepairRecovery, NeverReadsAtTheOnePresentNeighboursSpot) {
  // Id 6's spot at (40, 3) also shows id 7's code (its light mixed with
  // a pixel of 7's colour slot there): with 6 the only present id within
  // reach, its place is no prediction of 7's, and reading 7 there would
  // put 7 on 6's spot.
  CodeFrames frames(1);
  frames.show(7, 40, 3, 0, 0, kEven40);
  Recovery recovery;
  EXPECT_TRUE(recovery.run(frames, {{6, 40, 3}}).empty());
  // A second id on that side within reach gives the line to follow.
  EXPECT_TRUE(recovery.run(frames, {{5, 38, 3}, {6, 40, 3}}).empty());
  EXPECT_EQ(recovery.run(frames, {{5, 36, 3}, {6, 38, 3}}),
            (std::vector<RecoveryReading>{{7, 40, 3, 0, 160}}));
  EXPECT_TRUE(recovery.run(frames, {{0, 36, 3}, {6, 38, 3}}).empty())
      << "id 0 is no id";
}

TEST(DecodeRepairRecovery, NoReadingWithoutAPlaceInTheFrame) {
  CodeFrames frames(1);
  frames.show(2, 0, 3, 0, 1, kEven40);
  Recovery recovery;
  // Neighbours more than 6 ids away, or a place outside the frame, give no
  // reading.
  EXPECT_TRUE(recovery.run(frames, {{9, 0, 3}, {10, 1, 3}}).empty());
  EXPECT_TRUE(recovery.run(frames, {{3, 0, 3}, {4, 1, 3}}).empty());
  EXPECT_TRUE(
      recovery.run(frames, {{3, 0, kHeight + 1}, {4, 0, kHeight + 2}}).empty());
  const Points twoAbove = {{3, 1, 3}, {4, 2, 3}};  // 2 at (0, 3)
  EXPECT_EQ(recovery.run(frames, twoAbove),
            (std::vector<RecoveryReading>{{2, 0, 3, 1, 160}}));
  recovery.n = 0;
  EXPECT_TRUE(recovery.run(frames, twoAbove).empty());
  recovery.n = 15;
  recovery.capacity = 0;
  EXPECT_TRUE(recovery.run(frames, twoAbove).empty());
  EXPECT_TRUE(Recovery().run(frames, {}).empty());
}

TEST(DecodeRepairRecovery, MarginLimit) {
  struct Case {
    std::int32_t minMargin;
    std::vector<std::uint8_t> contrast;  // margin is their sum
    bool accepted;
  };
  const Case cases[] = {
      {500, {31, 31, 31, 31}, false},  // 124 < 125
      {500, {31, 31, 31, 32}, true},   // 125
      {200, {25, 25, 25, 24}, false},  // 99 < 100
      {200, {25, 25, 25, 25}, true},   // 100
      {-800, {25, 25, 25, 24}, false},
      {503, {31, 31, 31, 32}, true},  // 503 / 4 truncates to 125
  };
  for (const Case& c : cases) {
    CodeFrames frames(1);
    frames.show(3, 20, 20, 0, 2, c.contrast);
    Recovery recovery;
    recovery.minMargin = c.minMargin;
    EXPECT_EQ(recovery.run(frames, {{1, 18, 20}, {2, 19, 20}}).size(),
              c.accepted ? 1u : 0u)
        << c.minMargin << " " << int{c.contrast[3]};
  }
}

TEST(DecodeRepairRecovery, FirmBitsMustAgreeWithTheId) {
  struct Case {
    const char* name;
    std::uint8_t strayContrast;  // bit 0 of id 7's Gray code 0100 read as 1
    std::int32_t minBitContrast;
    bool accepted;
  };
  const Case cases[] = {
      {"weak differing bit is uncertain", 14, 15, true},
      {"firm differing bit rejects", 15, 15, false},
      {"lower contrast limit makes it firm", 14, 14, false},
      // Below a quarter of the strongest bit's 40: another pixel's light
      // in the window may have evened it out, and the neighbours settle it.
      {"weak beside the strongest bit is uncertain", 9, 5, true},
      {"a quarter of the strongest bit is firm", 10, 5, false},
  };
  for (const Case& c : cases) {
    CodeFrames frames(1);
    frames.show(7, 20, 20, 0, 0, {40, 40, 40, 40});
    frames.lightPositive(0, 20, 20, 0, c.strayContrast);
    Recovery recovery;
    recovery.minBitContrast = c.minBitContrast;
    const std::vector<RecoveryReading> read =
        recovery.run(frames, {{5, 18, 20}, {6, 19, 20}});
    ASSERT_EQ(read.size(), c.accepted ? 1u : 0u) << c.name;
    // The bit it did not settle goes with the reading.
    if (c.accepted) EXPECT_EQ(read[0].weakBits, 1u) << c.name;
  }
}

TEST(DecodeRepairRecovery, AnotherSlotsLightLeakingIntoTheChannelIsNoReading) {
  // Id 7 (position 0, red) is read at (20, 20) between 5 and 6's line.
  // Id 8 (position 1, green) shows there, and a share of its light leaks
  // into red: 8's code, its bit 3 (the one 7's code 0100 and 8's 1100
  // differ in) evened out to weak. Red alone reads as 7; green reads the
  // same firm bits with a margin four times red's or more.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> green;  // contrast of 8's code in green
    std::int32_t greenCode;
    bool accepted;
  };
  const Case cases[] = {
      {"no other light", {0, 0, 0, 0}, 8, true},
      {"green 4 times red: red is its leak", {160, 160, 160, 160}, 8, false},
      {"green 5 times red", {200, 200, 200, 200}, 8, false},
      {"green under 4 times red: red's own light",
       {160, 160, 160, 159},
       8,
       true},
      // Code 10 (1111) disagrees with red's firm bit 2 (0100 vs 1111 agree
      // there) and bits 0 and 1.
      {"green reads other firm bits: another pixel",
       {200, 200, 200, 200},
       10,
       true},
  };
  for (const Case& c : cases) {
    CodeFrames frames(1);
    frames.show(8, 20, 20, 0, 0, {50, 50, 50, 10});
    frames.show(c.greenCode, 20, 20, 0, 1, c.green);
    Recovery recovery;
    const std::vector<RecoveryReading> read =
        recovery.run(frames, {{5, 18, 20}, {6, 19, 20}});
    const bool got7 =
        std::any_of(read.begin(), read.end(),
                    [](const RecoveryReading& r) { return r.id == 7; });
    EXPECT_EQ(got7, c.accepted) << c.name;
  }
}

TEST(DecodeRepairRecovery, PassColourShifts) {
  // Id 4 (position 0) shows red in pass 0 and green in pass 1 (shift 1).
  CodeFrames frames(2);
  frames.show(4, 10, 10, 0, 0, kEven40);
  frames.show(4, 10, 10, 1, 1, kEven40);
  const Points present = {{3, 10, 10}, {5, 10, 10}};
  Recovery recovery;
  recovery.minMargin = 1200;  // limit 300: both passes are needed
  EXPECT_TRUE(recovery.run(frames, present).empty());

  const std::int32_t shifts[] = {0, 1};
  recovery.shifts = shifts;
  const std::vector<RecoveryReading> expected = {{4, 10, 10, 0, 320}};
  EXPECT_EQ(recovery.run(frames, present), expected);
  const std::int32_t negative[] = {0, -2};  // the same shift as 1
  recovery.shifts = negative;
  EXPECT_EQ(recovery.run(frames, present), expected);
}

TEST(DecodeRepairRecovery, CapacityKeepsTheLowestIds) {
  CodeFrames frames(1);
  frames.show(2, 20, 10, 0, 1, kEven40);
  frames.show(4, 30, 10, 0, 0, kEven40);
  const Points present = {{1, 10, 10}, {3, 30, 10}, {5, 30, 10}};
  Recovery recovery;
  recovery.minMargin = 400;
  EXPECT_EQ(
      recovery.run(frames, present),
      (std::vector<RecoveryReading>{{2, 20, 10, 1, 160}, {4, 30, 10, 0, 160}}));
  recovery.capacity = 1;
  EXPECT_EQ(recovery.run(frames, present).size(), 1u);
  EXPECT_EQ(recovery.run(frames, present)[0].id, 2);
}

// --- Doubtful readings and shared spots --------------------------------------

using Readings = std::vector<SpotReading>;

// Firm readings of ids first..last in channel (id - 1) mod 3 on the x axis,
// 10 pixels apart.
Readings firmLine(std::int32_t first, std::int32_t last) {
  Readings readings;
  for (std::int32_t id = first; id <= last; ++id) {
    readings.push_back({id, 10 * id, 100, (id - 1) % 3, 0, 1000, 0});
  }
  return readings;
}

Readings without(Readings readings, std::int32_t id) {
  std::erase_if(readings, [id](const SpotReading& r) { return r.id == id; });
  return readings;
}

Ids idsOf(const Readings& readings, std::initializer_list<std::int32_t> gone) {
  Ids ids;
  for (const SpotReading& r : readings) {
    if (std::find(gone.begin(), gone.end(), r.id) == gone.end()) {
      ids.push_back(r.id);
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Calls `select` (a repair taking readings, count, n, out, capacity) and
// checks that it wrote nothing past its count.
template <typename Select>
Ids selected(Select select, const Readings& readings, std::int32_t n) {
  const std::int32_t capacity = static_cast<std::int32_t>(readings.size());
  Ids out(readings.size() + 1, -1);
  const std::int32_t count =
      select(readings.data(), capacity, n, out.data(), capacity);
  EXPECT_EQ(out[static_cast<std::size_t>(std::max(count, 0))], -1)
      << "wrote past the count";
  out.resize(static_cast<std::size_t>(std::max(count, 0)));
  return out;
}

TEST(DecodeRepairMisplaced, DoubtfulReadingsOffTheirNeighboursGo) {
  // The string's steps are 10 px up to id 10 and 4 px beyond, so the local
  // step around id 15 is 4 px where the overall median is 10.
  Readings shrinking = firmLine(1, 10);
  for (std::int32_t id = 11; id <= 20; ++id) {
    shrinking.push_back({id, 100 + 4 * (id - 10), 100, (id - 1) % 3, 0, 1000});
  }
  struct Case {
    const char* name;
    Readings readings;
    std::int32_t n;
    Ids kept;
  };
  const Case cases[] = {
      {"firm readings stay wherever they lie",
       with(firmLine(1, 10), {5, 50, 140, 1, 0, 1000}), 10,
       idsOf(firmLine(1, 10), {})},
      {"a doubtful reading far from both neighbours goes",
       with(firmLine(1, 10), {5, 50, 116, 1, 1, 1000}), 10,
       idsOf(firmLine(1, 10), {5})},
      {"one within 1.5 steps of its neighbours' line stays",
       with(firmLine(1, 10), {5, 50, 114, 1, 1, 1000}), 10,
       idsOf(firmLine(1, 10), {})},
      {"a neighbour missing: the nearest ones predict over two steps",
       with(without(firmLine(1, 10), 6), {5, 50, 131, 1, 1, 1000}), 10,
       idsOf(firmLine(1, 10), {5, 6})},
      {"within two steps of them it stays",
       with(without(firmLine(1, 10), 6), {5, 50, 129, 1, 1, 1000}), 10,
       idsOf(firmLine(1, 10), {6})},
      {"one neighbour alone predicts its own place",
       with(firmLine(1, 10), {10, 100, 116, 0, 1, 1000}), 10,
       idsOf(firmLine(1, 10), {10})},
      {"the local step judges, not the overall one",
       with(shrinking, {15, 120, 108, 2, 1, 1000}), 20, idsOf(shrinking, {15})},
      {"without a neighbour nothing is judged",
       with(firmLine(1, 4), {15, 900, 900, 2, 1, 1000}), 20,
       idsOf(with(firmLine(1, 4), {15, 0, 0, 2, 0, 0}), {})},
      {"ids outside 1..n are ignored",
       with(firmLine(1, 10), {11, 50, 140, 1, 1, 1000}), 10,
       idsOf(firmLine(1, 10), {})},
      // Id 40 (channel 0) read beside id 1 (channel 0), 10 px steps.
      {"a doubtful reading beside a firm one of its channel goes",
       with(firmLine(1, 10), {40, 13, 100, 0, 1, 1000}), 40,
       idsOf(firmLine(1, 10), {})},
      {"its run holds a firm reading: it stays",
       with(with(firmLine(1, 10), {40, 13, 100, 0, 1, 1000}),
            {39, 13, 112, 2, 0, 1000}),
       40, idsOf(with(with(firmLine(1, 10), {39, 0, 0}), {40, 0, 0}), {})},
      {"a run of doubtful readings is no vouching",
       with(with(firmLine(1, 10), {40, 13, 100, 0, 1, 1000}),
            {39, 23, 108, 2, 1, 1000}),
       40, idsOf(with(firmLine(1, 10), {39, 0, 0}), {})},
      {"beside a reading of another channel it stays",
       with(firmLine(1, 10), {41, 11, 100, 1, 1, 1000}), 41,
       idsOf(with(firmLine(1, 10), {41, 0, 0}), {})},
      {"beyond three quarters of a step it stays",
       with(firmLine(1, 10), {40, 18, 100, 0, 1, 1000}), 40,
       idsOf(with(firmLine(1, 10), {40, 0, 0}), {})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(selected(decode_leave_out_misplaced, c.readings, c.n), c.kept)
        << c.name;
  }
  // Of two readings of one id the first counts.
  Readings twice = firmLine(1, 10);
  twice.insert(twice.begin(), SpotReading{5, 50, 140, 1, 1, 1000});
  EXPECT_EQ(selected(decode_leave_out_misplaced, twice, 10),
            idsOf(firmLine(1, 10), {5}));
}

// Gray code of an id.
std::uint32_t gray(std::uint32_t id) { return id ^ (id >> 1); }

TEST(DecodeRepairSharedSpots, AtMostOneReadingOfASpotStays) {
  // A string out along y = 100 (ids 1 to 10) and back along y = 101 (ids 11
  // to 20), each pixel of the way back between two of the way out.
  Readings folded = firmLine(1, 10);
  for (std::int32_t id = 11; id <= 20; ++id) {
    folded.push_back({id, 10 * (21 - id) + 5, 101, (id - 1) % 3, 0, 1000, 0});
  }
  // Id 15 (channel 2) read 1 px from id 6 (channel 2), half a step from
  // its own place. Their codes differ in bits 0, 2 and 3.
  const std::uint32_t differ = gray(6) ^ gray(15);
  const std::uint32_t agree = 2u;  // bit 1, the same in both codes
  const auto at6 = [](std::int32_t id, std::int32_t channel,
                      std::int32_t doubtful, std::int64_t score,
                      std::uint32_t weak) {
    return SpotReading{id, 60, 101, channel, doubtful, score, weak};
  };
  const SpotReading doubtful6 = {6, 60, 100, 2, 1, 9000, differ};
  struct Case {
    const char* name;
    Readings readings;
    double radius;
    std::int32_t tiesStay;
    Ids kept;
  };
  const Case cases[] = {
      {"two firm readings: each window saw one code",
       with(folded, at6(15, 2, 0, 1000, 0)), 2.5, 0, idsOf(folded, {})},
      {"a firm reading goes before a doubtful one",
       with(folded, at6(15, 2, 1, 5000, agree)), 2.5, 0, idsOf(folded, {15})},
      {"one that lies where its neighbours say goes first",
       with(folded, {8, 60, 100, 2, 0, 9000, agree}), 2.5, 0,
       idsOf(folded, {8})},
      {"the score does not choose between two doubtful readings",
       with(with(folded, doubtful6), at6(15, 2, 1, 1000, agree)), 2.5, 0,
       idsOf(folded, {6, 15})},
      {"weak bits where the codes differ: both pixels show there",
       with(with(folded, doubtful6), at6(15, 2, 1, 1000, differ & 1u)), 2.5, 0,
       idsOf(folded, {})},
      {"a weak bit where the codes agree: a third code",
       with(with(folded, doubtful6), at6(15, 2, 1, 1000, differ | agree)), 2.5,
       0, idsOf(folded, {6, 15})},
      {"another channel is another spot",
       with(folded, at6(15, 1, 1, 1000, agree)), 2.5, 0, idsOf(folded, {})},
      {"farther than the radius is another spot",
       with(folded, at6(15, 2, 1, 1000, agree)), 0.9, 0, idsOf(folded, {})},
      // Positions refined after each reading was taken at a peak of its
      // own: only one that goes after the other is left out.
      {"refined: two that rank alike both stay",
       with(with(folded, doubtful6), at6(15, 2, 1, 1000, agree)), 2.5, 1,
       idsOf(folded, {})},
      {"refined: a doubtful one still goes after a firm one",
       with(folded, at6(15, 2, 1, 5000, agree)), 2.5, 1, idsOf(folded, {15})},
      {"subpixel positions 1.9 px apart, radius 2",
       with(folded, {15, 60.0, 101.9, 2, 1, 1000, agree}), 2.0, 1,
       idsOf(folded, {15})},
      {"subpixel positions 1.9 px apart, radius 1.8",
       with(folded, {15, 60.0, 101.9, 2, 1, 1000, agree}), 1.8, 1,
       idsOf(folded, {})},
      // Pixel 6 (channel 2, margin 2000) leaks into channel 1 at its spot,
      // where id 15 is read: 15's code differs from 6's in bits 0, 2, 3.
      {"another channel's light a quarter as strong: a leak",
       with(with(folded, {6, 60, 100, 2, 0, 9000, 0, 2000}),
            {15, 60, 101, 1, 1, 1000, differ, 500}),
       2.5, 0, idsOf(folded, {15})},
      {"stronger than a quarter: its own light",
       with(with(folded, {6, 60, 100, 2, 0, 9000, 0, 2000}),
            {15, 60, 101, 1, 1, 1000, differ, 501}),
       2.5, 0, idsOf(folded, {})},
      {"a code bit it reads firmly that the leak would not give",
       with(with(folded, {6, 60, 100, 2, 0, 9000, 0, 2000}),
            {15, 60, 101, 1, 1, 1000, differ & ~1u, 500}),
       2.5, 0, idsOf(folded, {})},
      {"an unknown margin is no leak",
       with(with(folded, {6, 60, 100, 2, 0, 9000, 0, 2000}),
            {15, 60, 101, 1, 1, 1000, differ, 0}),
       2.5, 0, idsOf(folded, {})},
      {"a leak at refined positions too",
       with(with(folded, {6, 60, 100, 2, 0, 9000, 0, 2000}),
            {15, 60, 101, 1, 1, 1000, differ, 500}),
       2.5, 1, idsOf(folded, {15})},
      {"farther than the radius: no leak",
       with(with(folded, {6, 60, 100, 2, 0, 9000, 0, 2000}),
            {15, 60, 101, 1, 1, 1000, differ, 500}),
       0.9, 0, idsOf(folded, {})},
      {"a position that is not a number is ignored",
       with(folded, {15, std::nan(""), 100.0, 2, 1, 1000, agree}), 2.5, 0,
       idsOf(folded, {15})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(selected(
                  [&c](const SpotReading* r, std::int32_t count, std::int32_t n,
                       std::int32_t* out, std::int32_t cap) {
                    return decode_separate_shared_spots(r, count, n, c.radius,
                                                        c.tiesStay, out, cap);
                  },
                  c.readings, 20),
              c.kept)
        << c.name;
  }
}

// --- Spacing ---------------------------------------------------------------

TEST(DecodeRepairSpacing, MedianSpacing) {
  struct Case {
    const char* name;
    std::vector<MeasuredPoint> points;
    double median;
  };
  const Case cases[] = {
      {"three points", {{1, 0, 0}, {2, 10, 0}, {3, 20, 0}}, -1.0},
      {"square of 10", {{1, 0, 0}, {2, 10, 0}, {3, 10, 10}, {4, 0, 10}}, 10.0},
      {"a shared id is no neighbour",
       {{1, 0, 0}, {1, 1, 0}, {2, 10, 0}, {3, 20, 0}},
       10.0},  // 9 9 10 10
      {"one id only", {{4, 0, 0}, {4, 1, 0}, {4, 2, 0}, {4, 3, 0}}, -1.0},
      {"unmeasurable points add nothing",
       {{1, kNaN, 0}, {2, 0, 0}, {3, 3, 4}, {4, 3, 10}, {5, 1e308, 1e308}},
       5.0},  // 5 5 6
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_median_spacing(c.points.data(),
                                    static_cast<std::int32_t>(c.points.size())),
              c.median)
        << c.name;
  }
}

TEST(DecodeRepairSpacing, AgreesWithEveryPairOnScatteredPoints) {
  // Scattered points with some shared ids and x values, against a search
  // over every pair.
  std::vector<MeasuredPoint> points;
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<double>(seed >> 20);  // 0 to 4095
  };
  for (std::int32_t i = 0; i < 300; ++i) {
    points.push_back({i / 3, std::floor(next() / 64), next()});
  }
  std::vector<double> nearest;
  for (const MeasuredPoint& a : points) {
    double best = std::numeric_limits<double>::infinity();
    for (const MeasuredPoint& b : points) {
      if (b.id != a.id) best = std::min(best, std::hypot(a.x - b.x, a.y - b.y));
    }
    nearest.push_back(best);
  }
  std::sort(nearest.begin(), nearest.end());
  EXPECT_NEAR(decode_median_spacing(points.data(), 300),
              nearest[nearest.size() / 2], 1e-9);
}

TEST(DecodeRepairSpacing, MedianNeighbourDistanceOfCandidates) {
  struct Case {
    std::vector<LedCandidate> candidates;
    double median;
  };
  const Case cases[] = {
      {{}, 0.0},
      {{{1, 5, 5, 0, 0, 0}}, 0.0},
      {{{1, 0, 0, 0, 0, 0}, {2, 3, 4, 0, 0, 0}}, 5.0},
      {{{1, 0, 0, 0, 0, 0}, {2, 2, 0, 0, 0, 0}, {3, 10, 0, 0, 0, 0}}, 2.0},
      {{{1, INT32_MIN, 0, 0, 0, 0}, {2, INT32_MAX, 0, 0, 0, 0}}, 4294967295.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_median_neighbour_distance(
                  c.candidates.data(),
                  static_cast<std::int32_t>(c.candidates.size())),
              c.median);
  }
}

// --- Catmull-Rom -----------------------------------------------------------

TEST(DecodeRepairCatmullRom, Points) {
  const SubpixelPoint a{0, 0}, b{10, 5}, c{20, 10}, d{30, 15};
  for (double u : {0.0, 0.25, 0.5, 0.8, 1.0}) {
    const SubpixelPoint p = decode_catmull_rom(a, b, c, d, u);
    EXPECT_NEAR(p.x, 10 + 10 * u, 1e-9) << u;
    EXPECT_NEAR(p.y, 5 + 5 * u, 1e-9) << u;
  }
  // The ends are the inner points, also on a bent curve.
  const SubpixelPoint bent{40, -30};
  EXPECT_NEAR(decode_catmull_rom(a, b, c, bent, 0.0).x, 10.0, 1e-9);
  EXPECT_NEAR(decode_catmull_rom(a, b, c, bent, 1.0).y, 10.0, 1e-9);
  // Coinciding points divide by the chord floor, never by zero.
  const SubpixelPoint same = decode_catmull_rom(b, b, b, b, 0.5);
  EXPECT_DOUBLE_EQ(same.x, 10.0);
  EXPECT_DOUBLE_EQ(same.y, 5.0);
}

// --- Filling ---------------------------------------------------------------

struct Filled {
  std::int32_t id;
  double x;
  double y;
};

std::vector<Filled> fill(const std::vector<MeasuredPoint>& points,
                         std::int32_t n, std::int32_t width,
                         std::int32_t height, std::int32_t capacity = 64) {
  std::vector<FilledPoint> out(static_cast<std::size_t>(capacity) + 1);
  out.back().id = -1;
  const std::int32_t count = decode_fill_missing(
      points.data(), static_cast<std::int32_t>(points.size()), n, width, height,
      out.data(), capacity);
  EXPECT_EQ(out.back().id, -1) << "wrote past the capacity";
  std::vector<Filled> result;
  const double scale = std::max(width, height);
  for (std::int32_t i = 0; i < count; ++i) {
    const FilledPoint& p = out[i];
    result.push_back({p.id, p.x, p.y});
    EXPECT_FLOAT_EQ(p.normX, scale >= 1 ? static_cast<float>(p.x / scale) : 0);
    EXPECT_FLOAT_EQ(p.normY, scale >= 1 ? static_cast<float>(p.y / scale) : 0);
  }
  return result;
}

void expectFilled(const std::vector<Filled>& actual,
                  const std::vector<Filled>& expected, const char* name) {
  ASSERT_EQ(actual.size(), expected.size()) << name;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(actual[i].id, expected[i].id) << name << " #" << i;
    EXPECT_NEAR(actual[i].x, expected[i].x, 1e-9)
        << name << " id " << expected[i].id;
    EXPECT_NEAR(actual[i].y, expected[i].y, 1e-9)
        << name << " id " << expected[i].id;
  }
}

TEST(DecodeRepairFill, Table) {
  // Chordal Catmull-Rom through 3, 4, 6, 7 for id 5 halfway from 4 to 6.
  const SubpixelPoint curve =
      decode_catmull_rom({30, 20}, {40, 20}, {60, 20}, {60, 30}, 0.5);
  struct Case {
    const char* name;
    std::int32_t n;
    std::vector<MeasuredPoint> points;
    std::vector<Filled> filled;
    std::int32_t width = 100;
    std::int32_t height = 100;
    std::int32_t capacity = 64;
  };
  const Case cases[] = {
      {"two known ids: thirds and extrapolation",
       12,
       {{2, 20, 20}, {5, 50, 50}},
       {{1, 10, 10},
        {3, 30, 30},
        {4, 40, 40},
        {6, 60, 60},
        {7, 70, 70},
        {8, 80, 80},
        {9, 90, 90},
        {10, 99, 99},
        {11, 99, 99},
        {12, 99, 99}}},
      {"one known id",
       5,
       {{3, 7.5, 2.5}},
       {{1, 7.5, 2.5}, {2, 7.5, 2.5}, {4, 7.5, 2.5}, {5, 7.5, 2.5}}},
      {"known 1 to 4: along 3 and 4, clamped",
       8,
       {{1, 10, 5}, {2, 20, 5}, {3, 30, 5}, {4, 40, 5}},
       {{5, 50, 5}, {6, 59, 5}, {7, 59, 5}, {8, 59, 5}},
       60,
       40},
      {"two on each side: Catmull-Rom, then lines beyond",
       8,
       {{3, 30, 20}, {4, 40, 20}, {6, 60, 20}, {7, 60, 30}},
       {{1, 10, 20}, {2, 20, 20}, {5, curve.x, curve.y}, {8, 60, 40}}},
      {"a gap wider than 3 x spacing is bridged straight",
       7,
       {{3, 30, 0}, {4, 40, 0}, {6, 75, 20}, {7, 85, 20}},
       {{1, 10, 0}, {2, 20, 0}, {5, 57.5, 10}}},
      {"one side with one id: straight line",
       6,
       {{2, 20, 0}, {5, 50, 30}, {6, 60, 30}},
       {{1, 10, 0}, {3, 30, 10}, {4, 40, 20}}},
      {"capacity keeps the lowest ids",
       12,
       {{2, 20, 20}, {5, 50, 50}},
       {{1, 10, 10}, {3, 30, 30}},
       100,
       100,
       2},
      {"ids outside 1..n are not known, repeats count once",
       3,
       {{0, 1, 1}, {2, 20, 20}, {2, 90, 90}, {9, 3, 3}},
       {{1, 20, 20}, {3, 20, 20}}},
      {"a position that is not a number clamps to 0",
       2,
       {{1, kNaN, 5}},
       {{2, 0, 5}}},
      {"a frame without pixels", 2, {{1, 5, 5}}, {{2, 0, 0}}, 0, 0},
      {"nothing known", 5, {}, {}},
      {"n below 1", 0, {{1, 5, 5}}, {}},
  };
  for (const Case& c : cases) {
    expectFilled(fill(c.points, c.n, c.width, c.height, c.capacity), c.filled,
                 c.name);
  }
  // The curve really bends away from the straight line from 4 to 6.
  EXPECT_GT(curve.x, 40.0);
  EXPECT_LT(curve.x, 60.0);
  EXPECT_LT(curve.y, 20.0);
}

TEST(DecodeRepairFill, HugeIdRangeStaysBoundedByCapacity) {
  const std::vector<MeasuredPoint> points = {{INT32_MAX - 1, 5, 5}};
  const std::vector<Filled> filled = fill(points, INT32_MAX, 10, 10, 3);
  expectFilled(filled, {{1, 5, 5}, {2, 5, 5}, {3, 5, 5}}, "lowest ids");
  std::vector<FilledPoint> out(2);
  const std::vector<MeasuredPoint> top = {{1, 5, 5}, {2, 6, 5}};
  ASSERT_EQ(
      decode_fill_missing(top.data(), 2, INT32_MAX, 10, 10, out.data(), 2), 2);
  EXPECT_EQ(out[1].id, 4);
  EXPECT_DOUBLE_EQ(out[1].x, 8.0);
}

}  // namespace
}  // namespace nsc
