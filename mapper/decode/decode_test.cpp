#include "decode/decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/parallel.h"
#include "patterns/plan.h"
#include "sim/rig/scan_render.h"
#include "sim/testing/test_threads.h"

namespace nsc {
namespace {

using Frames = std::vector<std::int32_t>;

// ---------------------------------------------------------------------------
// Scenes. The camera looks straight at the prop from 3 m with f = 3 and the
// principal point at the origin, so a pixel at world (x, y, 0) is seen at
// picture position (x, y).

// cols x rows positions wired row after row, every other row back the way
// it came (the way pixel strings are usually hung), sx and sy apart from
// (x0, y0), each moved by up to 3 px in both directions so that neither the
// lattice nor the pixel grid repeats. (Wired row after row from the same
// side, the last id of a row and the first of the next lie a whole row
// apart, and the decoder rightly doubts readings that do not fit between
// their neighbours.)
std::vector<sim::Vec3> serpentine(int cols, int rows, double x0, double y0,
                                  double sx, double sy) {
  std::vector<sim::Vec3> at;
  for (int r = 0; r < rows; ++r) {
    for (int k = 0; k < cols; ++k) {
      const int c = r % 2 == 0 ? k : cols - 1 - k;
      const auto hash = static_cast<std::uint32_t>(at.size() + 1) * 2654435761u;
      const double jx = static_cast<double>((hash >> 8) % 1000) / 1000 * 6 - 3;
      const double jy = static_cast<double>((hash >> 18) % 1000) / 1000 * 6 - 3;
      at.push_back({x0 + c * sx + jx, y0 + r * sy + jy, 0});
    }
  }
  return at;
}

// One port of pixels at `at` with physical colour order `order`; the scan
// configures it as RGB, so the camera sees the order's colours.
sim::Scenario scene(int width, int height, std::vector<sim::Vec3> at,
                    double noise, std::string order = "RGB") {
  sim::Scenario s;
  s.camera.width = width;
  s.camera.height = height;
  s.camera.fx = s.camera.fy = 3;
  s.camera.cx = s.camera.cy = 0;
  s.camera.noise = noise;
  s.camera.background = 8;
  s.camera.spotSigmaPx = 1.2;
  s.camera.peak = 500;
  sim::LedPort port;
  port.portNumber = 0;
  port.pixelCount = static_cast<int>(at.size());
  port.startChannel = 0;
  port.colorOrder = std::move(order);
  port.brightness = 100;
  s.controller.ports = {port};
  s.select = {0};
  s.pixels = std::move(at);
  return s;
}

// 176 pixels spread over a 400 x 240 picture up to its borders.
sim::Scenario denseScene(double noise, std::string order = "RGB") {
  return scene(400, 240, serpentine(16, 11, 10, 10, 24, 21.5), noise,
               std::move(order));
}

// 117 pixels in the middle of a 400 x 240 picture, 26 px apart, with a
// 30 px dark margin.
sim::Scenario sparseScene(double noise) {
  return scene(400, 240, serpentine(13, 9, 30, 22, 26, 23.4), noise);
}

// 40 pixels on a 200 x 120 picture without noise: the scene for the rules
// that need a decode but not a hard one.
sim::Scenario smallScene(std::string order) {
  return scene(200, 120, serpentine(8, 5, 12, 12, 24, 22), 0, std::move(order));
}

// The small scene's physical colour order: no channel shows its own colour.
constexpr char kSmallOrder[] = "BRG";

sim::RenderedScan render(const sim::Scenario& s, bool rotated = true,
                         std::int32_t passes = 2) {
  sim::ScanRenderOptions options;
  options.rotated = rotated;
  options.passes = passes;
  sim::RenderedScan scan;
  std::string error;
  if (!sim::renderScan(s, options, &scan, &error)) {
    ADD_FAILURE() << "render: " << error;
  }
  return scan;
}

const sim::RenderedScan& smallScan() {
  static const sim::RenderedScan scan = render(smallScene(kSmallOrder));
  return scan;
}

// ---------------------------------------------------------------------------
// Decoding and judging.

struct Decoded {
  std::int32_t count = -2;
  std::vector<DecodedLed> records;  // the `count` records written
  bool wroteBeyond = false;         // a record past `count` was touched
  DecodeStats stats;                // its array pointers are cleared
  std::vector<double> translations;
  std::vector<std::int32_t> outliers;
};

// The id every output slot starts with, to see which ones were written.
constexpr std::int32_t kUntouched = -7;

constexpr std::int32_t kAsManyAsSlots =
    std::numeric_limits<std::int32_t>::min();

// Decodes `scan` into an output array of `slots` records (N when negative)
// with maxLeds = slots unless `maxLeds` is given, asking for every figure.
Decoded decode(const sim::RenderedScan& scan, const DecodeOptions& options,
               std::int32_t slots = -1, std::int32_t maxLeds = kAsManyAsSlots) {
  if (slots < 0) slots = scan.pixelCount;
  if (maxLeds == kAsManyAsSlots) maxLeds = slots;
  Decoded d;
  DecodedLed untouched;
  untouched.id = kUntouched;
  std::vector<DecodedLed> out(static_cast<std::size_t>(slots) + 1, untouched);
  d.translations.assign(2 * static_cast<std::size_t>(scan.frameCount()), -1.0);
  d.outliers.assign(static_cast<std::size_t>(scan.frameCount()), -1);
  d.stats.frameTranslations = d.translations.data();
  d.stats.outlierFrames = d.outliers.data();
  d.count = decode_scan_frames(scan.frames.data(), scan.frameCount(),
                               scan.times.data(), scan.schedule, options,
                               out.data(), maxLeds, &d.stats);
  d.stats.frameTranslations = nullptr;
  d.stats.outlierFrames = nullptr;
  const auto written = static_cast<std::size_t>(std::max(d.count, 0));
  for (std::size_t i = written; i < out.size(); ++i) {
    if (out[i].id != kUntouched) d.wroteBeyond = true;
  }
  out.resize(std::min(written, out.size()));
  d.records = std::move(out);
  return d;
}

Decoded decode(const sim::RenderedScan& scan) {
  return decode(scan, scan.decodeOptions());
}

// The camera channel in which pixel `id` of a port of physical colour order
// `order` shows its first-pass colour while configured RGB.
std::int32_t cameraChannel(const std::string& order, std::int32_t id) {
  const char colour = order[static_cast<std::size_t>((id - 1) % 3)];
  return colour == 'R' ? 0 : colour == 'G' ? 1 : 2;
}

// How a decode compares with the ground truth. A measured record further
// than kWrongDistance from its id's truth (or whose truth is not in the
// picture) read a wrong id.
constexpr double kWrongDistance = 2.0;
// Largest distance of a record from its truth in a clean scene, px.
constexpr double kCleanError = 0.35;

struct Accuracy {
  int visible = 0;   // ids whose truth lies in the picture
  int correct = 0;   // measured within kWrongDistance of the truth
  int wrongIds = 0;  // measured elsewhere
  int missed = 0;    // visible ids without a measured record
  double maxError = 0;
  int wrongChannel = 0;  // correct records read in another channel
};

Accuracy judge(const sim::RenderedScan& scan,
               const std::vector<DecodedLed>& records,
               const std::string& order = "RGB") {
  Accuracy a;
  std::vector<bool> measured(static_cast<std::size_t>(scan.pixelCount) + 1);
  for (const DecodedLed& r : records) {
    if (r.estimated != 0 || r.id < 1 || r.id > scan.pixelCount) continue;
    measured[static_cast<std::size_t>(r.id)] = true;
    const sim::ImagePoint& truth =
        scan.truth[static_cast<std::size_t>(r.id - 1)];
    const double error = std::hypot(r.x - truth.u, r.y - truth.v);
    if (!truth.visible || error > kWrongDistance) {
      ++a.wrongIds;
      continue;
    }
    ++a.correct;
    a.maxError = std::max(a.maxError, error);
    if (r.channel != cameraChannel(order, r.id)) ++a.wrongChannel;
  }
  for (std::int32_t id = 1; id <= scan.pixelCount; ++id) {
    if (!scan.truth[static_cast<std::size_t>(id - 1)].visible) continue;
    ++a.visible;
    if (!measured[static_cast<std::size_t>(id)]) ++a.missed;
  }
  return a;
}

// What every set of records must hold: ids ascending and unique within
// 1..N, normalised positions that match, the fields of estimated records.
void expectWellFormed(const sim::RenderedScan& scan, const Decoded& d) {
  EXPECT_FALSE(d.wroteBeyond);
  const double scale = std::max(scan.width, scan.height);
  std::int32_t previous = 0;
  for (const DecodedLed& r : d.records) {
    EXPECT_GT(r.id, previous) << "ids must ascend without repeats";
    EXPECT_LE(r.id, scan.pixelCount);
    previous = r.id;
    EXPECT_FLOAT_EQ(r.normX, static_cast<float>(r.x / scale)) << r.id;
    EXPECT_FLOAT_EQ(r.normY, static_cast<float>(r.y / scale)) << r.id;
    if (r.estimated != 0) {
      EXPECT_EQ(r.estimated, 1);
      EXPECT_EQ(r.channel, 0) << r.id;
      EXPECT_EQ(r.signal, 0) << r.id;
      EXPECT_EQ(r.confidence, 0) << r.id;
      EXPECT_GE(r.x, 0.0);
      EXPECT_LE(r.x, scan.width - 1.0);
      EXPECT_GE(r.y, 0.0);
      EXPECT_LE(r.y, scan.height - 1.0);
    }
  }
}

std::int64_t histogramTotal(const DecodeStats& stats) {
  return std::accumulate(std::begin(stats.signalHistogram),
                         std::end(stats.signalHistogram), std::int64_t{0});
}

// The scan's decode options, the decode spread over `threads`.
DecodeOptions onThreads(const sim::RenderedScan& scan, ThreadSource& threads) {
  DecodeOptions options = scan.decodeOptions();
  options.threads = &threads;
  return options;
}

// Bit for bit, every field.
bool sameRecord(const DecodedLed& a, const DecodedLed& b) {
  return a.id == b.id &&
         std::bit_cast<std::uint64_t>(a.x) ==
             std::bit_cast<std::uint64_t>(b.x) &&
         std::bit_cast<std::uint64_t>(a.y) ==
             std::bit_cast<std::uint64_t>(b.y) &&
         std::bit_cast<std::uint32_t>(a.normX) ==
             std::bit_cast<std::uint32_t>(b.normX) &&
         std::bit_cast<std::uint32_t>(a.normY) ==
             std::bit_cast<std::uint32_t>(b.normY) &&
         a.channel == b.channel && a.signal == b.signal &&
         a.confidence == b.confidence && a.estimated == b.estimated;
}

// ---------------------------------------------------------------------------
// Options and schedules.

TEST(DecodeOptionsTest, DefaultsLeaveTheCallersFieldsAlone) {
  const std::int32_t shifts[2] = {5, 7};
  const double attitudes[3] = {1, 2, 3};
  DecodeOptions o;
  o.baselineFrame = 11;
  o.floodFrame[0] = 12;
  o.floodFrame[1] = -1;
  o.floodFrame[2] = 14;
  o.width = 640;
  o.height = 360;
  o.referenceWidth = 1280.5;
  o.referenceHeight = 720.25;
  o.ledCount = 99;
  // Every tuning field away from its default.
  o.downsample = o.registrationSearch = o.disableMotion = o.outlierJump = -3;
  o.peakRadius = o.maxPeaks = o.sampleRadius = o.minMargin = -3;
  o.peakThreshold[0] = o.peakThreshold[1] = o.peakThreshold[2] = -3;
  o.minBitContrast = o.minMarginBlue = o.minBitContrastBlue = -3;
  o.motionGridCols = o.motionGridRows = o.multiHypothesis = -3;
  o.extraPassCandidates = o.trimBeyondLastMeasured = -3;
  o.frameAttitudes = attitudes;
  o.attitudeScaleX = o.attitudeScaleY = o.globalMotionBelow = -3;
  o.driftPrior = -3;
  o.passColourShift = shifts;

  decode_default_options(&o);
  EXPECT_EQ(o.baselineFrame, 11);
  EXPECT_EQ(o.floodFrame[0], 12);
  EXPECT_EQ(o.floodFrame[1], -1);
  EXPECT_EQ(o.floodFrame[2], 14);
  EXPECT_EQ(o.width, 640);
  EXPECT_EQ(o.height, 360);
  EXPECT_EQ(o.referenceWidth, 1280.5);
  EXPECT_EQ(o.referenceHeight, 720.25);
  EXPECT_EQ(o.ledCount, 99);

  EXPECT_EQ(o.downsample, 4);
  EXPECT_EQ(o.registrationSearch, 12);
  EXPECT_EQ(o.disableMotion, 0);
  EXPECT_EQ(o.outlierJump, 50);
  EXPECT_EQ(o.peakRadius, 6);
  EXPECT_EQ(o.peakThreshold[0], 80);
  EXPECT_EQ(o.peakThreshold[1], 80);
  EXPECT_EQ(o.peakThreshold[2], 40);
  EXPECT_EQ(o.maxPeaks, 1500);
  EXPECT_EQ(o.sampleRadius, 2);
  EXPECT_EQ(o.minMargin, 500);
  EXPECT_EQ(o.minBitContrast, 15);
  EXPECT_EQ(o.minMarginBlue, 250);
  EXPECT_EQ(o.minBitContrastBlue, 8);
  EXPECT_EQ(o.motionGridCols, 4);
  EXPECT_EQ(o.motionGridRows, 4);
  EXPECT_EQ(o.frameAttitudes, nullptr);
  EXPECT_EQ(o.attitudeScaleX, 0.0);
  EXPECT_EQ(o.attitudeScaleY, 0.0);
  EXPECT_EQ(o.passColourShift, nullptr);
  EXPECT_EQ(o.globalMotionBelow, 0.0);
  EXPECT_EQ(o.driftPrior, 30.0);
  EXPECT_EQ(o.multiHypothesis, 1);
  EXPECT_EQ(o.extraPassCandidates, 1);
  EXPECT_EQ(o.trimBeyondLastMeasured, 1);

  decode_default_options(nullptr);  // ignored
}

TEST(DecodeScheduleTest, CodeFramesInScheduleOrder) {
  // B = 2, P = 2: element [b * 2 + p].
  std::int32_t positive[] = {4, 8, 6, 10};
  std::int32_t negative[] = {5, 9, 7, 11};
  std::int32_t parity[] = {12, 14};
  std::int32_t parityInverse[] = {13, 15};
  std::int32_t gappyPositive[] = {4, -1, 6, 10};
  std::int32_t gappyNegative[] = {-5, 9, 7, -1};
  std::int32_t gappyParity[] = {-1, 14};
  struct Case {
    const char* what;
    PatternSchedule schedule;
    Frames all;
    Frames pass0;
    Frames pass1;
  };
  const Case cases[] = {
      {"complete",
       {2, 2, positive, negative, parity, parityInverse},
       {4, 5, 8, 9, 6, 7, 10, 11, 12, 13, 14, 15},
       {4, 5, 6, 7, 12, 13},
       {8, 9, 10, 11, 14, 15}},
      {"negative entries left out",
       {2, 2, gappyPositive, gappyNegative, gappyParity, parityInverse},
       {4, 9, 6, 7, 10, 13, 14, 15},
       {4, 6, 7, 13},
       {9, 10, 14, 15}},
      {"parity needs both arrays",
       {2, 2, positive, negative, parity, nullptr},
       {4, 5, 8, 9, 6, 7, 10, 11},
       {4, 5, 6, 7},
       {8, 9, 10, 11}},
      {"one pass reads the arrays as one pass",
       {2, 1, positive, negative, parity, parityInverse},
       {4, 5, 8, 9, 12, 13},
       {4, 5, 8, 9, 12, 13},
       {}},
      {"no bits: parity only",
       {0, 2, positive, negative, parity, parityInverse},
       {12, 13, 14, 15},
       {12, 13},
       {14, 15}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decode_schedule_frames(c.schedule), c.all);
    EXPECT_EQ(decode_schedule_pass_frames(c.schedule, 0), c.pass0);
    EXPECT_EQ(decode_schedule_pass_frames(c.schedule, 1), c.pass1);
    EXPECT_EQ(decode_schedule_pass_frames(c.schedule, -1), Frames{});
    EXPECT_EQ(decode_schedule_pass_frames(c.schedule, 2), Frames{});
  }
}

TEST(DecodeScheduleTest, PlanTablesListEveryCodeFrame) {
  const sim::RenderedScan& scan = smallScan();
  ASSERT_GT(scan.frameCount(), 4);
  // Every frame after the baseline and the floods, each once.
  Frames all = decode_schedule_frames(scan.schedule);
  std::sort(all.begin(), all.end());
  Frames expected(static_cast<std::size_t>(scan.frameCount() - 4));
  std::iota(expected.begin(), expected.end(), 4);
  EXPECT_EQ(all, expected);
  // Pass 1 of B = 6 bits: the second pass's bit pairs, then its parity pair.
  ASSERT_EQ(scan.schedule.bitCount, 6);
  const Frames pass1 = decode_schedule_pass_frames(scan.schedule, 1);
  EXPECT_EQ(pass1,
            (Frames{16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 30, 31}));
}

// ---------------------------------------------------------------------------
// Pipeline rules, on the small noiseless scene.

TEST(DecodePipelineTest, RefusesWithoutBaselineOrReference) {
  const sim::RenderedScan& scan = smallScan();
  ASSERT_GT(scan.frameCount(), 0);
  struct Case {
    const char* what;
    std::int32_t baseline;
    std::int32_t floods[3];
  };
  const std::int32_t beyond = scan.frameCount();
  const Case cases[] = {
      {"no baseline", -1, {1, 2, 3}},
      {"no flood", 0, {-1, -1, -1}},
      {"baseline beyond the frames", beyond, {1, 2, 3}},
      {"reference beyond the frames", 0, {-1, beyond, 2}},
      {"a later flood beyond the frames", 0, {1, 2, beyond}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DecodeOptions o = scan.decodeOptions();
    o.baselineFrame = c.baseline;
    std::copy(std::begin(c.floods), std::end(c.floods), o.floodFrame);
    DecodeStats stats;
    stats.signalPeakCount = -5;
    stats.signalHistogram[0] = -5;
    stats.maxMotionResidual = -5;
    stats.outlierCount = -5;
    std::vector<double> translations(2 * beyond, -5.0);
    std::vector<std::int32_t> outliers(beyond, -5);
    stats.frameTranslations = translations.data();
    stats.outlierFrames = outliers.data();
    DecodedLed out[3];
    out[0].id = kUntouched;
    EXPECT_EQ(
        decode_scan_frames(scan.frames.data(), scan.frameCount(),
                           scan.times.data(), scan.schedule, o, out, 3, &stats),
        -1);
    EXPECT_EQ(out[0].id, kUntouched);
    EXPECT_EQ(stats.signalPeakCount, -5);
    EXPECT_EQ(stats.signalHistogram[0], -5);
    EXPECT_EQ(stats.maxMotionResidual, -5);
    EXPECT_EQ(stats.outlierCount, -5);
    EXPECT_EQ(translations, std::vector<double>(2 * beyond, -5.0));
    EXPECT_EQ(outliers, std::vector<std::int32_t>(beyond, -5));
  }
}

TEST(DecodePipelineTest, DecodesEveryPixelWithSomeFloodsAbsent) {
  const sim::RenderedScan& scan = smallScan();
  ASSERT_GT(scan.frameCount(), 0);
  // With a single flood that flood is the reference of motion, and the
  // colour order has to come from a vote over trial decodes.
  const std::int32_t floods[][3] = {{1, 2, 3}, {-1, 2, -1}, {-1, -1, 3}};
  for (const auto& f : floods) {
    SCOPED_TRACE(testing::Message() << f[0] << ", " << f[1] << ", " << f[2]);
    DecodeOptions o = scan.decodeOptions();
    std::copy(std::begin(f), std::end(f), o.floodFrame);
    const Decoded d = decode(scan, o);
    expectWellFormed(scan, d);
    EXPECT_EQ(d.count, scan.pixelCount);
    const Accuracy a = judge(scan, d.records, kSmallOrder);
    EXPECT_EQ(a.correct, a.visible);
    EXPECT_EQ(a.wrongIds, 0);
    EXPECT_EQ(a.wrongChannel, 0);
  }
}

TEST(DecodePipelineTest, FiguresAreWrittenEvenWhenNothingIsReturned) {
  const sim::RenderedScan& scan = smallScan();
  ASSERT_GT(scan.frameCount(), 0);
  const std::int64_t bytes = 3 * std::int64_t{scan.width} * scan.height;
  const Decoded full = decode(scan);
  struct Case {
    const char* what;
    std::int32_t ledCount;
    std::int32_t slots;
  };
  const Case cases[] = {
      {"a full decode", scan.pixelCount, scan.pixelCount},
      {"no room for a record", scan.pixelCount, 0},
      {"no pixel ids accepted", 0, scan.pixelCount},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DecodeOptions o = scan.decodeOptions();
    o.ledCount = c.ledCount;
    const Decoded d = decode(scan, o, c.slots);
    EXPECT_EQ(d.count, c.slots == 0 || c.ledCount == 0 ? 0 : scan.pixelCount);
    EXPECT_FALSE(d.wroteBeyond);
    // The same peaks and images whatever is returned.
    EXPECT_EQ(histogramTotal(d.stats), bytes);
    EXPECT_EQ(d.stats.signalPeakCount, full.stats.signalPeakCount);
    EXPECT_TRUE(std::equal(std::begin(d.stats.signalHistogram),
                           std::end(d.stats.signalHistogram),
                           std::begin(full.stats.signalHistogram)));
    EXPECT_GE(d.stats.signalPeakCount, scan.pixelCount);
    // A still camera: no motion, no outlier frame.
    EXPECT_EQ(d.translations, std::vector<double>(d.translations.size(), 0.0));
    EXPECT_EQ(d.stats.outlierCount, 0);
    EXPECT_EQ(d.stats.maxMotionResidual, 0.0);
  }
  // Mostly dark: the lowest bin holds most bytes; the lit spots reach the
  // upper bins.
  EXPECT_GT(full.stats.signalHistogram[0], bytes * 9 / 10);
  EXPECT_GT(full.stats.signalHistogram[4] + full.stats.signalHistogram[5] +
                full.stats.signalHistogram[6] + full.stats.signalHistogram[7],
            0);
}

TEST(DecodePipelineTest, NullFiguresAreAllowed) {
  const sim::RenderedScan& scan = smallScan();
  ASSERT_GT(scan.frameCount(), 0);
  const Decoded full = decode(scan);
  std::vector<DecodedLed> out(static_cast<std::size_t>(scan.pixelCount));
  DecodeStats bare;  // both arrays null
  for (DecodeStats* stats : {static_cast<DecodeStats*>(nullptr), &bare}) {
    ASSERT_EQ(decode_scan_frames(scan.frames.data(), scan.frameCount(),
                                 scan.times.data(), scan.schedule,
                                 scan.decodeOptions(), out.data(),
                                 scan.pixelCount, stats),
              full.count);
    for (std::size_t i = 0; i < full.records.size(); ++i) {
      EXPECT_TRUE(sameRecord(out[i], full.records[i])) << i;
    }
  }
  EXPECT_EQ(bare.outlierCount, 0);  // written only with the array
  EXPECT_EQ(bare.signalPeakCount, full.stats.signalPeakCount);
}

TEST(DecodePipelineTest, MaxLedsKeepsTheLowestIds) {
  const sim::RenderedScan& scan = smallScan();
  ASSERT_GT(scan.frameCount(), 0);
  const Decoded full = decode(scan);
  ASSERT_EQ(full.count, scan.pixelCount);
  for (const std::int32_t maxLeds : {1, 7, scan.pixelCount - 1}) {
    const Decoded d = decode(scan, scan.decodeOptions(), maxLeds);
    ASSERT_EQ(d.count, maxLeds);
    EXPECT_FALSE(d.wroteBeyond);
    for (std::int32_t i = 0; i < maxLeds; ++i) {
      EXPECT_TRUE(sameRecord(d.records[static_cast<std::size_t>(i)],
                             full.records[static_cast<std::size_t>(i)]))
          << "maxLeds " << maxLeds << ", record " << i;
    }
  }
  // More room than records: only the records are written.
  const Decoded roomy = decode(scan, scan.decodeOptions(), scan.pixelCount + 5);
  EXPECT_EQ(roomy.count, scan.pixelCount);
  EXPECT_FALSE(roomy.wroteBeyond);
  // A negative maxLeds writes nothing.
  const Decoded none = decode(scan, scan.decodeOptions(), 4, -3);
  EXPECT_EQ(none.count, 0);
  EXPECT_FALSE(none.wroteBeyond);
}

// ---------------------------------------------------------------------------
// Reading rules, on doctored and dimmed pictures.

// Adds `gain` times the light of the `from` plane around (x, y) (above the
// background) to the `to` plane around (x + dx, y + dy), in every frame.
void copyLight(sim::RenderedScan* scan, int x, int y, int dx, int dy,
               std::uint8_t* FramePlanes::*from, std::uint8_t* FramePlanes::*to,
               double gain) {
  for (FramePlanes& frame : scan->frames) {
    for (int v = y - 4; v <= y + 4; ++v) {
      for (int u = x - 4; u <= x + 4; ++u) {
        const std::size_t src = static_cast<std::size_t>(v) * scan->width + u;
        const std::size_t dst =
            static_cast<std::size_t>(v + dy) * scan->width + (u + dx);
        const double light = std::max((frame.*from)[src] - 8.0, 0.0);
        (frame.*to)[dst] = static_cast<std::uint8_t>(
            std::min((frame.*to)[dst] + gain * light, 255.0));
      }
    }
  }
}

// Registration compares the floods with the union of each bit pair, which
// show every pixel equally bright; light that is doctored or dimmed per
// colour breaks that, so these still scenes are decoded without motion.
DecodeOptions stillOptions(const sim::RenderedScan& scan) {
  DecodeOptions o = scan.decodeOptions();
  o.disableMotion = 1;
  return o;
}

TEST(DecodeReadingTest, ReadingInAnotherColoursChannelIsRejected) {
  // A reflection of pixel 1 (red) shows in the green channel between pixels
  // 1, 2, 15 and 16, brighter than the pixel itself: its code reads as id 1,
  // but green cannot show id 1's colour.
  sim::RenderedScan scan = render(smallScene("RGB"), /*rotated=*/false);
  ASSERT_GT(scan.frameCount(), 0);
  const sim::ImagePoint& one = scan.truth[0];
  const int x = static_cast<int>(std::lround(one.u));
  const int y = static_cast<int>(std::lround(one.v));
  copyLight(&scan, x, y, 12, 11, &FramePlanes::r, &FramePlanes::g, 1.6);
  const Decoded d = decode(scan, stillOptions(scan));
  expectWellFormed(scan, d);
  ASSERT_GE(d.count, 1);
  const DecodedLed& r = d.records[0];
  EXPECT_EQ(r.id, 1);
  EXPECT_EQ(r.estimated, 0);
  EXPECT_EQ(r.channel, 0);
  EXPECT_LT(std::hypot(r.x - one.u, r.y - one.v), kCleanError);
  const Accuracy a = judge(scan, d.records);
  EXPECT_EQ(a.correct, scan.pixelCount);
  EXPECT_EQ(a.wrongChannel, 0);
}

TEST(DecodeReadingTest, BlueChannelHasItsOwnMarginLimit) {
  // Seven pixels in a row, seen by a camera whose blue response is weak:
  // the blue pixels (ids 3 and 6) read with margins between the blue limit
  // (250) and the general one (500).
  std::vector<sim::Vec3> row;
  for (int i = 0; i < 7; ++i) row.push_back({20.3 + 25 * i, 30.6, 0});
  sim::Scenario s = scene(200, 60, row, 0);
  s.camera.crosstalk[2] = {0, 0, 0.38};
  const sim::RenderedScan scan = render(s, /*rotated=*/false);
  ASSERT_EQ(scan.pixelCount, 7);

  const Decoded d = decode(scan, stillOptions(scan));
  expectWellFormed(scan, d);
  ASSERT_EQ(d.count, 7);
  EXPECT_EQ(judge(scan, d.records).correct, 7);
  for (const DecodedLed& r : d.records) {
    SCOPED_TRACE(testing::Message() << "id " << r.id);
    EXPECT_EQ(r.estimated, 0);
    EXPECT_GT(r.signal, 0) << "read from its own peak";
    if (r.channel == 2) {
      EXPECT_GE(r.confidence, 250);
      EXPECT_LT(r.confidence, 500);
    }
  }

  // Not positive: the general limit holds for blue too, and the blue ids
  // only come back through the recovery along the id sequence.
  DecodeOptions o = stillOptions(scan);
  o.minMarginBlue = 0;
  const Decoded strict = decode(scan, o);
  expectWellFormed(scan, strict);
  ASSERT_EQ(strict.count, 7);
  for (const DecodedLed& r : strict.records) {
    const bool blue = (r.id - 1) % 3 == 2;
    EXPECT_EQ(r.signal == 0, blue) << "id " << r.id;
  }
}

// The median margin of the records read from their own peaks.
std::int32_t medianMargin(const std::vector<DecodedLed>& records) {
  std::vector<std::int32_t> margins;
  for (const DecodedLed& r : records) {
    if (r.signal > 0) margins.push_back(r.confidence);
  }
  if (margins.empty()) return 0;
  std::nth_element(margins.begin(), margins.begin() + margins.size() / 2,
                   margins.end());
  return margins[margins.size() / 2];
}

TEST(DecodeReadingTest, RotatedPassesAreReadWhereTheirColourMoved) {
  const sim::RenderedScan scan = render(smallScene("RGB"), /*rotated=*/true);
  ASSERT_GT(scan.frameCount(), 0);
  const Decoded rotated = decode(scan);
  EXPECT_EQ(judge(scan, rotated.records).correct, scan.pixelCount);
  // Told nothing of the rotation, the decoder reads the second pass in the
  // first pass's channel, where these pixels are dark: half the margin.
  DecodeOptions o = scan.decodeOptions();
  o.passColourShift = nullptr;
  const Decoded unaware = decode(scan, o);
  EXPECT_GT(medianMargin(rotated.records), 0);
  EXPECT_GT(medianMargin(rotated.records),
            medianMargin(unaware.records) * 3 / 2);
}

TEST(DecodeReadingTest, LaterPassFindsPixelsTheFirstPassHides) {
  // Blue light barely registers: the blue pixels (ids 3, 6, ...) make no
  // peak in the first pass, but show in red in the second.
  sim::Scenario s = smallScene("RGB");
  s.camera.crosstalk[2] = {0, 0, 0.2};
  const sim::RenderedScan scan = render(s, /*rotated=*/true);
  ASSERT_GT(scan.frameCount(), 0);
  const Decoded d = decode(scan, stillOptions(scan));
  expectWellFormed(scan, d);
  const Accuracy a = judge(scan, d.records);
  EXPECT_EQ(a.correct, scan.pixelCount);
  EXPECT_LT(a.maxError, kCleanError);
  for (const DecodedLed& r : d.records) {
    EXPECT_GT(r.signal, 0) << "id " << r.id << " read from a peak";
  }
}

// ---------------------------------------------------------------------------
// Two readings on one spot.

TEST(DecodeSpotTest, NoIdOnAnotherPixelsSpot) {
  // Pixel a's light also shows, as bright as pixel b, on the spot of pixel
  // b of its colour slot (a glint of a, or a far pixel seen through the
  // prop). There the bits the two codes differ in even out, the parity
  // agreed with a guess, and the spot, brighter than either pixel, read a's
  // code with a score that outdid a's reading at its own spot. Every
  // measured id must lie on its own spot; b, whose code no longer reads
  // clearly, may be left to the filling.
  struct Case {
    std::int32_t a, b;
  };
  const sim::Scenario s = smallScene("RGB");
  for (const Case& c : {Case{13, 1}, Case{14, 2}, Case{40, 10}, Case{9, 27}}) {
    SCOPED_TRACE(testing::Message() << c.a << " onto " << c.b);
    sim::RenderedScan scan = render(s, /*rotated=*/false);
    ASSERT_EQ(scan.pixelCount, 40);
    const sim::ImagePoint& a = scan.truth[static_cast<std::size_t>(c.a - 1)];
    const sim::ImagePoint& b = scan.truth[static_cast<std::size_t>(c.b - 1)];
    const int ax = static_cast<int>(std::lround(a.u));
    const int ay = static_cast<int>(std::lround(a.v));
    std::uint8_t* FramePlanes::*plane =
        cameraChannel("RGB", c.a) == 0   ? &FramePlanes::r
        : cameraChannel("RGB", c.a) == 1 ? &FramePlanes::g
                                         : &FramePlanes::b;
    copyLight(&scan, ax, ay, static_cast<int>(std::lround(b.u)) - ax,
              static_cast<int>(std::lround(b.v)) - ay, plane, plane, 1.0);
    const Decoded d = decode(scan, stillOptions(scan));
    expectWellFormed(scan, d);
    const Accuracy accuracy = judge(scan, d.records);
    EXPECT_EQ(accuracy.wrongIds, 0);
    EXPECT_GE(accuracy.correct, scan.pixelCount - 1);
    const auto own =
        std::find_if(d.records.begin(), d.records.end(),
                     [&c](const DecodedLed& r) { return r.id == c.a; });
    ASSERT_NE(own, d.records.end());
    EXPECT_EQ(own->estimated, 0);
    EXPECT_LT(std::hypot(own->x - a.u, own->y - a.v), kCleanError);
  }
}

// ---------------------------------------------------------------------------
// Whole decodes of rendered scans.

TEST(DecodeSceneTest, PixelsOutsideThePictureAreFilledOrTrimmed) {
  // The prop's two left columns lie beyond the left edge of the picture:
  // ids 1 and 2 and the last two ids are not visible, and neither are two
  // or four ids at every turn of the string.
  const sim::RenderedScan scan =
      render(scene(400, 240, serpentine(13, 8, -40, 22, 26, 26), 0));
  ASSERT_EQ(scan.pixelCount, 104);
  std::int32_t lastVisible = 0;
  for (std::int32_t id = 1; id <= scan.pixelCount; ++id) {
    if (scan.truth[static_cast<std::size_t>(id - 1)].visible) lastVisible = id;
  }
  ASSERT_FALSE(scan.truth[0].visible);
  ASSERT_EQ(lastVisible, 102);

  for (const std::int32_t trim : {1, 0}) {
    SCOPED_TRACE(trim ? "trimmed" : "not trimmed");
    DecodeOptions o = scan.decodeOptions();
    o.trimBeyondLastMeasured = trim;
    const Decoded d = decode(scan, o);
    expectWellFormed(scan, d);
    const Accuracy a = judge(scan, d.records);
    EXPECT_EQ(a.missed, 0);
    EXPECT_EQ(a.wrongIds, 0);
    // Every id up to the last measured one has a record: measured where the
    // camera sees it, filled in where it does not.
    const std::int32_t expectedCount = trim ? lastVisible : scan.pixelCount;
    ASSERT_EQ(d.count, expectedCount);
    for (std::int32_t i = 0; i < d.count; ++i) {
      const DecodedLed& r = d.records[static_cast<std::size_t>(i)];
      EXPECT_EQ(r.id, i + 1);
      const bool visible = scan.truth[static_cast<std::size_t>(i)].visible;
      EXPECT_EQ(r.estimated, visible ? 0 : 1) << "id " << r.id;
    }
  }
}

// Columns of pixels 9 px apart on rows 9 px apart, hung down one column and
// up the next, as a 320 x 180 camera 3 m away sees them: id 1 alone, ids 2
// to 37 in three columns of 12, id 38 alone and ids 39 to 150 in eight
// columns of 14, 24 px between those groups. The picture's right edge falls
// half-way between ids 37 and 38, so ids 1 to 37 are in the picture.
sim::Scenario cutByTheEdge(std::uint64_t seed) {
  sim::Scenario s = sim::defaultScenario();
  s.seed = seed;
  s.controller.ports[0].pixelCount = 150;
  sim::ScenarioCamera& c = s.camera;
  c.fx = c.fy = 1100.0 / 4;
  c.width = 320;
  c.height = 180;
  c.cx = 160;
  c.cy = 90;
  const double depth = s.views[0].t[2];
  const struct {
    int count;
    double gap;  // from the column before
    bool up;
  } columns[] = {{1, 0, false},  {12, 24, false}, {12, 9, true},
                 {12, 9, false}, {1, 24, true},   {14, 24, true},
                 {14, 9, false}, {14, 9, true},   {14, 9, false},
                 {14, 9, true},  {14, 9, false},  {14, 9, true},
                 {14, 9, false}};
  s.pixels.clear();
  double u = 265.5;  // id 1's column
  for (const auto& column : columns) {
    u += column.gap;
    const int top = column.up ? (column.count == 1 ? 11 : column.count - 1) : 0;
    for (int i = 0; i < column.count; ++i) {
      const int row = column.up ? top - i : i;
      s.pixels.push_back(
          {(u - c.cx) * depth / c.fx, (row - 6.5) * 9.0 * depth / c.fy, 0.0});
    }
  }
  return s;
}

TEST(DecodeSceneTest, NoIdFromBeyondThePicturesEdge) {
  // The pattern frames of a lattice of pixels can register a spot apart,
  // and the motion field then moves some frames by a column: in the frames
  // it moves, a window beside the last column's spots reads their light,
  // in the others the dark beyond the edge, and the code it reads can be
  // that of an id beyond the edge. Each of these scenes read one or more
  // ids beyond the edge beside the spot of an id in the picture; none may
  // be measured.
  struct Case {
    std::uint64_t seed;
    bool chroma420;
  };
  for (const Case& c : {Case{13, false}, Case{35, false}, Case{17, true}}) {
    SCOPED_TRACE(testing::Message()
                 << "seed " << c.seed << (c.chroma420 ? ", 4:2:0" : ""));
    sim::ScanRenderOptions options;
    options.chroma420 = c.chroma420;
    options.maxDimension = sim::kScanExtractMaxDimension;
    sim::RenderedScan scan;
    std::string error;
    ASSERT_TRUE(sim::renderScan(cutByTheEdge(c.seed), options, &scan, &error))
        << error;
    ASSERT_EQ(scan.pixelCount, 150);
    for (std::int32_t id = 1; id <= scan.pixelCount; ++id) {
      ASSERT_EQ(scan.truth[static_cast<std::size_t>(id - 1)].visible, id <= 37)
          << id;
    }
    const Decoded d = decode(scan);
    expectWellFormed(scan, d);
    std::int32_t measured = 0;
    for (const DecodedLed& r : d.records) {
      if (r.estimated != 0) continue;
      ++measured;
      EXPECT_LE(r.id, 37) << "measured beyond the edge at (" << r.x << ", "
                          << r.y << ")";
    }
    EXPECT_LE(measured, 37);
    EXPECT_GE(measured, 30);
  }
}

struct SceneCase {
  const char* what;
  sim::Scenario scenario;
  std::string order;  // physical colour order
  bool rotated;
  std::int32_t passes;
};

void expectEveryPixelRead(const SceneCase& c) {
  SCOPED_TRACE(c.what);
  const sim::RenderedScan scan = render(c.scenario, c.rotated, c.passes);
  ASSERT_GT(scan.frameCount(), 0);
  const Decoded d = decode(scan);
  expectWellFormed(scan, d);
  const Accuracy a = judge(scan, d.records, c.order);
  EXPECT_EQ(a.visible, scan.pixelCount);
  EXPECT_EQ(a.correct, a.visible);
  EXPECT_EQ(a.wrongIds, 0);
  EXPECT_EQ(a.missed, 0);
  EXPECT_LT(a.maxError, kCleanError);
  EXPECT_EQ(a.wrongChannel, 0) << "read in a channel its colour cannot show";
  EXPECT_EQ(d.count, scan.pixelCount);
  for (const DecodedLed& r : d.records) {
    // Read directly from a peak: its brightness and a margin the channel's
    // limit accepts.
    if (r.signal == 0) continue;
    EXPECT_GE(r.confidence, r.channel == 2 ? 250 : 500) << r.id;
  }
}

TEST(DecodeSceneTest, CleanScenesDecodeEveryPixel) {
  const SceneCase cases[] = {
      {"noiseless, rotated", denseScene(0), "RGB", true, 2},
      {"noise 1.5, fixed", denseScene(1.5), "RGB", false, 2},
      {"noise 1, one pass", denseScene(1), "RGB", true, 1},
  };
  for (const SceneCase& c : cases) expectEveryPixelRead(c);
}

TEST(DecodeSceneTest, LearnsEveryColourOrder) {
  std::vector<SceneCase> cases;
  for (const char* order : {"RGB", "RBG", "GRB", "GBR", "BRG", "BGR"}) {
    cases.push_back({order, denseScene(1.5, order), order, true, 2});
  }
  for (const char* order : {"GBR", "BGR"}) {
    cases.push_back({order, denseScene(1.5, order), order, false, 2});
  }
  // Each camera channel also sees a good part of the other two colours.
  sim::Scenario crosstalk = denseScene(1.5, "GRB");
  crosstalk.camera.crosstalk = {
      {{1, 0.3, 0.1}, {0.25, 1, 0.3}, {0.1, 0.35, 0.9}}};
  cases.push_back({"GRB with cross-talk", crosstalk, "GRB", true, 2});
  for (const SceneCase& c : cases) {
    expectEveryPixelRead(c);
  }
}

// The sparse prop seen by a camera that slowly sags: 2 px/s to the right
// and 1.2 px/s up over the 9 s of the scan.
const sim::RenderedScan& driftScan() {
  static const sim::RenderedScan scan = [] {
    sim::Scenario s = sparseScene(1);
    s.views[0].driftPxPerSec = {2.0, -1.2};
    return render(s);
  }();
  return scan;
}

// One motion cell: on a picture this small a 4 x 4 grid has cells hardly
// taller than the registration search, whose sums then favour shifts that
// move a cell's dark margin out of the picture.
DecodeOptions driftOptions(const sim::RenderedScan& scan) {
  DecodeOptions o = scan.decodeOptions();
  o.motionGridCols = o.motionGridRows = 1;
  return o;
}

// Median distance of the measured records from their truth once the median
// displacement is taken off: the part of the error no single offset mends.
double medianAfterOffset(const sim::RenderedScan& scan,
                         const std::vector<DecodedLed>& records) {
  std::vector<double> du;
  std::vector<double> dv;
  for (const DecodedLed& r : records) {
    if (r.estimated != 0) continue;
    const sim::ImagePoint& t = scan.truth[static_cast<std::size_t>(r.id - 1)];
    du.push_back(r.x - t.u);
    dv.push_back(r.y - t.v);
  }
  if (du.empty()) return 1e9;
  const auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  const double ou = median(du);
  const double ov = median(dv);
  std::vector<double> errors;
  for (std::size_t i = 0; i < du.size(); ++i) {
    errors.push_back(std::hypot(du[i] - ou, dv[i] - ov));
  }
  return median(errors);
}

TEST(DecodeSceneTest, FollowsADriftingCamera) {
  const sim::RenderedScan& scan = driftScan();
  ASSERT_GT(scan.frameCount(), 0);
  // With the motion model, and without it: then the first reading, taken
  // as if the picture stood still, gets most late bits wrong, but the
  // pixels it does read show where each code frame had the picture, and
  // the decode through those translations reads them all.
  DecodeOptions still = driftOptions(scan);
  still.disableMotion = 1;
  const struct {
    const char* name;
    DecodeOptions options;
  } cases[] = {{"motion model", driftOptions(scan)},
               {"no motion model", still}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = decode(scan, c.options);
    expectWellFormed(scan, d);
    const Accuracy a = judge(scan, d.records);
    EXPECT_EQ(a.correct, a.visible);
    EXPECT_EQ(a.wrongIds, 0);
    EXPECT_LT(a.maxError, 0.5);
    EXPECT_LT(medianAfterOffset(scan, d.records), 0.1);
    // The figures show the drift, relative to the baseline frame.
    EXPECT_EQ(d.translations[0], 0.0);
    EXPECT_EQ(d.translations[1], 0.0);
    for (std::int32_t f = 1; f < scan.frameCount(); ++f) {
      const double t = scan.times[static_cast<std::size_t>(f)];
      EXPECT_NEAR(d.translations[2 * static_cast<std::size_t>(f)], 2.0 * t, 1.5)
          << "frame " << f;
      EXPECT_NEAR(d.translations[2 * static_cast<std::size_t>(f) + 1], -1.2 * t,
                  1.5)
          << "frame " << f;
    }
    EXPECT_EQ(d.stats.outlierCount, 0);
  }
}

// A hand-held camera: every frame moved by its own shift, 1 px standard
// deviation on each axis, on top of a slow drift.
TEST(DecodeSceneTest, SteadiesAShakingCamera) {
  sim::Scenario s = sparseScene(1);
  s.views[0].shakePx = 1.0;
  s.views[0].driftPxPerSec = {0.8, 0.4};
  const sim::RenderedScan scan = render(s);
  const Decoded d = decode(scan, driftOptions(scan));
  expectWellFormed(scan, d);
  const Accuracy a = judge(scan, d.records);
  EXPECT_EQ(a.correct, a.visible);
  EXPECT_EQ(a.wrongIds, 0);
  // Each code frame's own shift is taken out of the positions; what is
  // left is the spots' noise.
  EXPECT_LT(medianAfterOffset(scan, d.records), 0.1);
  // The figures hold each frame's shift. The baseline frame is dark, so
  // its own shake is not known: the code frames' reported translations
  // follow the true ones up to one common offset.
  const auto base = sim::pictureShift(s, 0, 0, 0.0);
  std::vector<std::array<double, 2>> differences;
  std::array<double, 2> mean{};
  const std::int32_t codes = scan.schedule.bitCount * scan.schedule.passCount;
  for (std::int32_t i = 0; i < codes; ++i) {
    const std::int32_t f = scan.positive[static_cast<std::size_t>(i)];
    const auto now = sim::pictureShift(s, 0, f, scan.times[f]);
    differences.push_back({d.translations[2 * f] - (now[0] - base[0]),
                           d.translations[2 * f + 1] - (now[1] - base[1])});
    mean[0] += differences.back()[0] / codes;
    mean[1] += differences.back()[1] / codes;
  }
  for (const auto& difference : differences) {
    EXPECT_LT(std::hypot(difference[0] - mean[0], difference[1] - mean[1]),
              0.3);
  }
}

TEST(DecodeSceneTest, SameRecordsOnAnyNumberOfThreads) {
  // The dense prop under drift with the default grid: many peaks, three
  // motion hypotheses and extra pass peaks, so that every parallel step has
  // work and conflicts to settle.
  sim::Scenario s = denseScene(2);
  s.views[0].driftPxPerSec = {1.0, -0.6};
  const sim::RenderedScan scan = render(s);
  ASSERT_GT(scan.frameCount(), 0);

  sim::TestThreads source;
  source.setHardwareThreads(1);
  const Decoded reference = decode(scan, onThreads(scan, source));
  ASSERT_GT(reference.count, 0);
  for (const std::int32_t threads : {0, 8, 0, 3}) {
    SCOPED_TRACE(testing::Message() << "threads " << threads);
    source.setHardwareThreads(threads);
    const Decoded d = decode(scan, onThreads(scan, source));
    ASSERT_EQ(d.count, reference.count);
    for (std::size_t i = 0; i < d.records.size(); ++i) {
      ASSERT_TRUE(sameRecord(d.records[i], reference.records[i]))
          << "record " << i << " (id " << reference.records[i].id << ")";
    }
    EXPECT_EQ(d.stats.signalPeakCount, reference.stats.signalPeakCount);
    EXPECT_TRUE(std::equal(std::begin(d.stats.signalHistogram),
                           std::end(d.stats.signalHistogram),
                           std::begin(reference.stats.signalHistogram)));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(d.stats.maxMotionResidual),
              std::bit_cast<std::uint64_t>(reference.stats.maxMotionResidual));
    EXPECT_EQ(d.translations, reference.translations);
  }
}

TEST(DecodeSceneTest, RefusedThreadLeavesNothingRunning) {
  const sim::RenderedScan& scan = smallScan();
  ASSERT_GT(scan.frameCount(), 0);
  sim::TestThreads source;
  source.setHardwareThreads(4);
  for (const std::int32_t starts : {0, 1, 2, 3}) {
    source.setStartLimit(starts);
    std::vector<DecodedLed> out(static_cast<std::size_t>(scan.pixelCount));
    EXPECT_THROW(decode_scan_frames(scan.frames.data(), scan.frameCount(),
                                    scan.times.data(), scan.schedule,
                                    onThreads(scan, source), out.data(),
                                    scan.pixelCount, nullptr),
                 std::system_error)
        << "after " << starts << " thread starts";
  }
  source.setStartLimit(-1);
  // The next decode runs normally.
  EXPECT_EQ(decode(scan, onThreads(scan, source)).count, scan.pixelCount);
}

}  // namespace
}  // namespace nsc
