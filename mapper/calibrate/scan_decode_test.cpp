// The thresholds every scan decodes with, measured as the session measures
// them on rendered pictures: calibration's dark and lit frames and then the
// scan itself at the level calibration chose (sim/rig/scan_render.h), all
// from one scenario, so that a pixel the camera shows plainly must be found.
// The pictures are decoded as rendered, or as a session sees a 1080p
// camera: through the recording writer's H.264 and the frame extractor's
// reduction to 1024 px.
#include "calibrate/scan_decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/results.h"
#include "calibrate/calibration.h"
#include "capture/capture_source.h"
#include "capture/recording_extractor.h"
#include "capture/recording_media.h"
#include "decode/decode.h"
#include "decode/frame_planes.h"
#include "patterns/plan.h"
#include "platform/paths.h"
#include "sim/rig/led_world.h"
#include "sim/rig/scan_render.h"

namespace nsc {
namespace {

using sim::LedPort;
using sim::Scenario;

constexpr std::uint8_t kLevels[] = {16, 32, 48, 64, 96, 128, 160, 200, 255};
constexpr int kDarkFrames = 5;

// Planes that free themselves.
struct OwnedPlanes {
  OwnedPlanes() = default;
  OwnedPlanes(const OwnedPlanes&) = delete;
  OwnedPlanes& operator=(const OwnedPlanes&) = delete;
  ~OwnedPlanes() {
    for (FramePlanes& p : planes) planes_free(&p);
  }
  std::vector<FramePlanes> planes;
};

// How the session comes to the pictures it measures: as they are
// rendered, or (throughH264) recorded through the recording writer's H.264
// encoder into a file in `folder` and extracted from it as the session
// extracts them, reduced to at most 1024 px (sim::kScanExtractMaxDimension).
struct Sight {
  bool throughH264 = false;
  std::filesystem::path folder;
  int recordings = 0;  // made so far, for their names
};

// The scale from the pictures of `scenario` to the frames the sight gives
// (DecodeOptions::sourceScale); 0: unreduced.
double sourceScale(const Sight& sight, const Scenario& scenario) {
  const int longer = std::max(scenario.camera.width, scenario.camera.height);
  if (!sight.throughH264 || longer <= sim::kScanExtractMaxDimension) return 0;
  return static_cast<double>(sim::kScanExtractMaxDimension) / longer;
}

// The frames the session decodes for `pictures` shown one after another.
void see(Sight* sight, const std::vector<nscwin::BgraFrame>& pictures,
         OwnedPlanes* out) {
  std::vector<nscwin::BgraFrame> seen;
  if (sight->throughH264) {
    constexpr std::int64_t kPeriod = 333333;  // 30 frames a second
    const std::wstring file = nsc::platform::pathToWide(
        sight->folder /
        ("seen" + std::to_string(sight->recordings++) + ".mp4"));
    std::string error;
    {
      std::unique_ptr<nscwin::RecordingWriter> writer =
          nscwin::RecordingWriter::createEncoding(
              file, {pictures[0].width, pictures[0].height, 30, 1}, &error);
      ASSERT_TRUE(writer) << error;
      for (std::size_t f = 0; f < pictures.size(); ++f) {
        ASSERT_TRUE(writer->writeFrame(pictures[f],
                                       static_cast<std::int64_t>(f) * kPeriod,
                                       kPeriod, &error))
            << error;
      }
      ASSERT_TRUE(writer->finalize(&error)) << error;
    }
    nscwin::RecordingFrameExtractor extractor;
    ASSERT_TRUE(extractor.open(file, &error)) << error;
    for (std::size_t f = 0; f < pictures.size(); ++f) {
      nscwin::BgraFrame frame;
      ASSERT_TRUE(extractor.extractAt(
          static_cast<double>(f) * kPeriod / kTicksPerSecond,
          sim::kScanExtractMaxDimension, &frame, &error))
          << error;
      seen.push_back(std::move(frame));
    }
  }
  for (const nscwin::BgraFrame& frame : sight->throughH264 ? seen : pictures) {
    FramePlanes planes;
    ASSERT_EQ(planes_from_bgra(frame.pixels.data(), frame.width, frame.height,
                               &planes),
              1);
    out->planes.push_back(planes);
  }
}

// The picture of the scenario's view 0 while the selected ports show the
// channel bytes `channels`, under the configuration a session holds while
// it calibrates and scans (plain RGB, at most 40 % brightness).
nscwin::BgraFrame renderShown(const Scenario& scenario,
                              const std::vector<std::uint8_t>& channels,
                              std::int64_t frameIndex) {
  std::vector<LedPort> configuration = scenario.controller.ports;
  for (LedPort& port : configuration) {
    port.colorOrder = "RGB";
    port.brightness = std::clamp(port.brightness, 1, 40);
  }
  const std::vector<float> levels(channels.begin(), channels.end());
  nscwin::BgraFrame picture;
  sim::renderFrame(scenario, 0, configuration, levels, frameIndex, 0.0,
                   &picture);
  return picture;
}

// The plan a session makes for the scenario's ports (two passes, the
// rotated scheme); the caller frees it.
ScanPlan* planFor(const Scenario& scenario) {
  std::vector<ScanSegment> segments;
  std::int32_t pixels = 0;
  for (const LedPort& port : scenario.controller.ports) {
    segments.push_back({static_cast<std::uint32_t>(port.startChannel),
                        static_cast<std::uint32_t>(port.pixelCount), 3});
    pixels += port.pixelCount;
  }
  return plan_create(segments.data(),
                     static_cast<std::int32_t>(segments.size()), pixels, 2,
                     kPlanSchemeRotated);
}

// Calibration of the scenario as the session runs it: five dark frames for
// the noise, each level against the first of them for its lit spots, the
// level picked for the dimmest spots.
CalibrationResult calibrateRendered(const Scenario& scenario, Sight* sight) {
  ScanPlan* plan = planFor(scenario);
  std::int32_t pixels = 0;
  for (const LedPort& port : scenario.controller.ports) {
    pixels += port.pixelCount;
  }
  std::vector<std::uint8_t> channels(
      static_cast<std::size_t>(plan_buffer_length(plan)), 0);
  // The dark frames, then one lit frame for each level.
  std::vector<nscwin::BgraFrame> pictures;
  for (int k = 0; k < kDarkFrames; ++k) {
    pictures.push_back(renderShown(scenario, channels, 1000 + k));
  }
  for (const std::uint8_t level : kLevels) {
    plan_render_level(plan, level, channels.data(),
                      static_cast<std::int32_t>(channels.size()));
    pictures.push_back(renderShown(scenario, channels, 2000 + level));
  }
  plan_free(plan);
  OwnedPlanes seen;
  see(sight, pictures, &seen);
  CalibrationResult result;
  if (seen.planes.size() != pictures.size()) {
    ADD_FAILURE() << "the calibration's frames were not seen";
    return result;
  }
  const FramePlanes* dark = seen.planes.data();
  EXPECT_EQ(calib_noise_stats(dark, kDarkFrames, &result.noise), 1);
  const std::int64_t litPositions = (pixels + 2) / 3;
  std::vector<LevelStats> measured;
  for (std::size_t k = 0; k < std::size(kLevels); ++k) {
    const FramePlanes* lit = &seen.planes[kDarkFrames + k];
    LevelStats stats;
    stats.level = kLevels[k];
    EXPECT_EQ(
        calib_level_stats_lit(dark, lit, &result.noise,
                              kCalibDefaultNoiseFactor, litPositions, &stats),
        1);
    EXPECT_EQ(calib_spot_stats(dark, lit, &result.noise, litPositions, &stats),
              1);
    measured.push_back(stats);
  }
  DecodeOptions defaults{};
  decode_default_options(&defaults);
  const std::int32_t chosen = calib_pick_lit_level(
      measured.data(), static_cast<std::int32_t>(measured.size()),
      &result.noise, &defaults, nullptr);
  result.valid = true;
  if (chosen >= 0) {
    result.chosenLevel = measured[static_cast<std::size_t>(chosen)].level;
    const LevelStats& at = measured[static_cast<std::size_t>(chosen)];
    std::copy(std::begin(at.dimSpot), std::end(at.dimSpot), result.litSpots);
  }
  return result;
}

// What a decode of the scan measured against its truth.
struct Outcome {
  std::vector<std::int32_t> missed;  // ids
  std::vector<std::int32_t> wrong;
  std::int32_t missedBySlot[3] = {0, 0, 0};
  double medianError = 0;  // of the right records, in the picture's pixels
};

// The packed picture of rendered planes.
nscwin::BgraFrame pictureOf(const FramePlanes& planes) {
  nscwin::BgraFrame picture;
  picture.width = planes.width;
  picture.height = planes.height;
  picture.stride = 4 * planes.width;
  const std::size_t count =
      static_cast<std::size_t>(planes.width) * planes.height;
  picture.pixels.resize(4 * count);
  for (std::size_t k = 0; k < count; ++k) {
    picture.pixels[4 * k] = planes.b[k];
    picture.pixels[4 * k + 1] = planes.g[k];
    picture.pixels[4 * k + 2] = planes.r[k];
    picture.pixels[4 * k + 3] = 255;
  }
  return picture;
}

// Renders the scan at the calibration's level, lets the sight see it and
// decodes it with the options decode_scan_inputs gives for the
// calibration. A record is right within max(2 px, half the distance to the
// nearest other pixel) of its pixel in the picture.
Outcome scanWith(const Scenario& scenario, const CalibrationResult& calibration,
                 Sight* sight, bool fixedThresholds = false) {
  sim::ScanRenderOptions render;
  render.level = static_cast<std::uint8_t>(calibration.chosenLevel);
  sim::RenderedScan scan;
  std::string error;
  Outcome outcome;
  EXPECT_TRUE(sim::renderScan(scenario, render, &scan, &error)) << error;
  OwnedPlanes seen;
  if (sight->throughH264) {
    std::vector<nscwin::BgraFrame> pictures;
    for (const FramePlanes& frame : scan.frames) {
      pictures.push_back(pictureOf(frame));
    }
    see(sight, pictures, &seen);
    if (seen.planes.size() != pictures.size()) {
      ADD_FAILURE() << "the scan's frames were not seen";
      return outcome;
    }
  }
  const std::vector<FramePlanes>& frames =
      sight->throughH264 ? seen.planes : scan.frames;
  const double scale = sourceScale(*sight, scenario);
  DecodeOptions options = scan.decodeOptions();
  options.width = options.referenceWidth = frames[0].width;
  options.height = options.referenceHeight = frames[0].height;
  options.sourceScale = scale;
  // The thresholds the scan run gives the decoder for these frames.
  ScanPlan* plan = planFor(scenario);
  std::vector<const FramePlanes*> given;
  for (const FramePlanes& frame : frames) given.push_back(&frame);
  ScanDecodeInputs inputs;
  decode_scan_inputs(plan, fixedThresholds ? nullptr : &calibration, given,
                     frames[0].width, frames[0].height, scale, scan.pixelCount,
                     &inputs);
  plan_free(plan);
  const DecodeOptions& thresholds = inputs.options;
  // Each flood lights its pixels in its own colour by at least the
  // threshold of that colour's channel, or the decoder could not find them.
  if (!fixedThresholds) {
    for (int c = 0; c < 3; ++c) {
      const FramePlanes& dark = frames[0];
      const FramePlanes& flood =
          frames[static_cast<std::size_t>(plan_flood_frame(nullptr, c))];
      const std::uint8_t* lit[3] = {flood.r, flood.g, flood.b};
      const std::uint8_t* base[3] = {dark.r, dark.g, dark.b};
      int most = 0;
      for (std::int32_t k = 0; k < dark.width * dark.height; ++k) {
        most = std::max(most, lit[c][k] - base[c][k]);
      }
      EXPECT_GE(most, thresholds.peakThreshold[c] & 0xFF) << "channel " << c;
    }
  }
  std::copy(std::begin(thresholds.peakThreshold),
            std::end(thresholds.peakThreshold), options.peakThreshold);
  options.minMargin = thresholds.minMargin;
  options.minBitContrast = thresholds.minBitContrast;
  options.minMarginBlue = thresholds.minMarginBlue;
  options.minBitContrastBlue = thresholds.minBitContrastBlue;
  std::vector<DecodedLed> records(static_cast<std::size_t>(scan.pixelCount));
  const std::int32_t count = decode_scan_frames(
      frames.data(), static_cast<std::int32_t>(frames.size()),
      scan.times.data(), scan.schedule, options, records.data(),
      scan.pixelCount, nullptr);
  EXPECT_GE(count, 0);
  records.resize(static_cast<std::size_t>(std::max(count, 0)));
  std::vector<bool> right(scan.truth.size(), false);
  std::vector<double> errors;
  for (const DecodedLed& record : records) {
    if (record.estimated != 0) continue;
    const sim::ImagePoint& truth = scan.truth[record.id - 1];
    double nearest = std::numeric_limits<double>::infinity();
    for (const sim::ImagePoint& other : scan.truth) {
      const double d = std::hypot(other.u - truth.u, other.v - truth.v);
      if (d > 0) nearest = std::min(nearest, d);
    }
    const double error =
        scale > 0
            ? std::hypot(record.x / scale - truth.u, record.y / scale - truth.v)
            : std::hypot(record.x - truth.u, record.y - truth.v);
    if (error <= std::max(2.0, nearest / 2)) {
      right[record.id - 1] = true;
      errors.push_back(error);
    } else {
      outcome.wrong.push_back(record.id);
    }
  }
  for (std::size_t i = 0; i < right.size(); ++i) {
    if (right[i]) continue;
    outcome.missed.push_back(static_cast<std::int32_t>(i + 1));
    ++outcome.missedBySlot[i % 3];
  }
  if (!errors.empty()) {
    std::nth_element(errors.begin(), errors.begin() + errors.size() / 2,
                     errors.end());
    outcome.medianError = errors[errors.size() / 2];
  }
  return outcome;
}

// Expects every pixel measured, none wrong.
void expectAllMeasured(const Outcome& outcome) {
  EXPECT_EQ(outcome.missed, std::vector<std::int32_t>{});
  EXPECT_EQ(outcome.wrong, std::vector<std::int32_t>{});
  EXPECT_EQ(outcome.missedBySlot[0] + outcome.missedBySlot[1] +
                outcome.missedBySlot[2],
            0)
      << "red " << outcome.missedBySlot[0] << ", green "
      << outcome.missedBySlot[1] << ", blue " << outcome.missedBySlot[2];
}

// A 960 x 540 camera looking at `columns` x `rows` pixels 40 px apart,
// wired as strings back and forth along the rows. With two brightnesses
// the ports alternate like a chessboard's squares, every pixel of one
// beside pixels of the other; with more, each port takes a band of rows.
Scenario strings(const std::vector<int>& brightness, double noise,
                 double spotSigmaPx, double spacing = 40) {
  constexpr int kColumns = 16;
  constexpr int kRows = 12;
  Scenario s;
  sim::ScenarioCamera& camera = s.camera;
  camera.width = 960;
  camera.height = 540;
  camera.fx = camera.fy = 825;
  camera.cx = 480;
  camera.cy = 270;
  camera.noise = noise;
  camera.spotSigmaPx = spotSigmaPx;
  const int ports = static_cast<int>(brightness.size());
  std::vector<std::vector<sim::Vec3>> placed(brightness.size());
  for (int row = 0; row < kRows; ++row) {
    for (int step = 0; step < kColumns; ++step) {
      const int column = row % 2 == 0 ? step : kColumns - 1 - step;
      const int port = ports == 2 ? (row + column) % 2 : row * ports / kRows;
      // A third of a pixel off the grid, so that spots fall between the
      // camera's pixels in every way.
      const double u = 480 + (column - 7.5) * spacing + (row % 3) / 3.0;
      const double v = 270 + (row - 5.5) * spacing + (column % 3) / 3.0;
      placed[static_cast<std::size_t>(port)].push_back(
          {(u - camera.cx) * 3 / camera.fx, (v - camera.cy) * 3 / camera.fy,
           0});
    }
  }
  s.controller.ports.clear();
  int channel = 0;
  for (int p = 0; p < ports; ++p) {
    LedPort port;
    port.portNumber = p;
    port.pixelCount = static_cast<int>(placed[p].size());
    port.startChannel = channel;
    port.brightness = brightness[p];
    channel += 3 * port.pixelCount;
    s.controller.ports.push_back(port);
    s.select.push_back(p);
    s.pixels.insert(s.pixels.end(), placed[p].begin(), placed[p].end());
  }
  return s;
}

TEST(ScanThresholdsTest, DimPixelsBesideBrightOnesAreMeasured) {
  struct Case {
    const char* name;
    Scenario scenario;
    std::uint32_t level;  // the level calibration must choose
  };
  // The scan's brightness limit is 40 %: a spread of ±40 % about 28 %
  // shows pixels at 17 % beside ones at 39 %, ±25 % at 21 % and 35 %.
  Scenario bright = strings({17, 39}, 2, 1.5);
  bright.camera.peak = 700;
  // Each channel shows 0.3 of the others' light: the bright pixels' share
  // in another channel is above half the dim ones' own.
  Scenario crosstalk = strings({17, 39}, 2, 1.5);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      crosstalk.camera.crosstalk[i][j] = i == j ? 1 : 0.3;
    }
  }
  const Case cases[] = {
      {"±40 %", strings({17, 39}, 2, 1.5), 255},
      {"±25 %", strings({21, 35}, 2, 1.5), 255},
      {"±40 % on a noisy camera", strings({17, 39}, 4, 1.5), 255},
      {"±40 % with small spots", strings({17, 39}, 2, 1.0), 255},
      // The bright pixels clip at 255.
      {"±40 % on a bright camera", bright, 200},
      {"±40 % with cross-talk", crosstalk, 255},
      {"an 8 % string beside 40 % and 100 % ones",
       strings({8, 40, 100}, 2, 1.5), 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sight asRendered;
    const CalibrationResult calibration =
        calibrateRendered(c.scenario, &asRendered);
    EXPECT_EQ(calibration.chosenLevel, c.level);
    expectAllMeasured(scanWith(c.scenario, calibration, &asRendered));
  }
}

// A prop so bright that the camera compresses its light (LEDs bloom): the
// lowest level is chosen, whose spots stand far above the dark picture but
// little above the baseline, which lights every pixel dimly. The decoder
// finds the pixels in the pattern frames' differences from the baseline,
// so the thresholds must follow the light the floods show over it, not
// calibration's dark picture.
TEST(ScanThresholdsTest, BrightPropsAreFoundOverTheBaseline) {
  struct Case {
    const char* name;
    double peak;
    double spacing;
    std::uint32_t level;  // the level calibration must choose
  };
  const Case cases[] = {
      {"40 px apart", 8000, 40, 16},
      {"12 px apart", 8000, 12, 16},
      // The floods clear the thresholds calibration gives.
      {"12 px apart, less bright", 3000, 12, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s = strings({40}, 2, 1.5, c.spacing);
    s.camera.peak = c.peak;
    Sight asRendered;
    const CalibrationResult calibration = calibrateRendered(s, &asRendered);
    EXPECT_EQ(calibration.chosenLevel, c.level);
    expectAllMeasured(scanWith(s, calibration, &asRendered));
  }
}

// A folder of its own, removed afterwards.
class ThroughH264Test : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    sight_.throughH264 = true;
    sight_.folder = std::filesystem::temp_directory_path() /
                    ("nsc-scan-decode-test-" + std::to_string(random()) +
                     std::to_string(random()));
    std::filesystem::create_directories(sight_.folder);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(sight_.folder, ignored);
  }

  Sight sight_;
};

// strings() seen by a 1920 x 1080 camera: the same pixels 80 px apart.
Scenario fullHd(Scenario s) {
  sim::ScenarioCamera& camera = s.camera;
  camera.width = 1920;
  camera.height = 1080;
  camera.fx = camera.fy = 2 * camera.fx;
  camera.cx = 960;
  camera.cy = 540;
  return s;
}

// Spots of about one pixel in a 1080p picture: H.264 keeps their colour at
// half resolution (4:2:0), and the reduction to 1024 px must keep the light
// of each wherever it falls between the reduced frame's pixels, so that
// every pixel is measured in every colour slot, and where its light was
// (taking every second pixel or so, a nearest-neighbour reduction places
// them 0.36 px off in the median, and its noise is larger).
TEST_F(ThroughH264Test, SmallColouredSpotsAreMeasuredInEverySlot) {
  if (!nscwin::recordingEncoderAvailable()) {
    GTEST_SKIP() << "no H.264 encoder";
  }
  struct Case {
    const char* name;
    Scenario scenario;
  };
  // The dimmest spots of the third case show about 10 over a noise of 2.
  Scenario dim = fullHd(strings({17, 39}, 2, 1.0));
  dim.camera.peak = 150;
  const Case cases[] = {
      {"40 %", fullHd(strings({40}, 2, 1.0))},
      {"±40 %", fullHd(strings({17, 39}, 2, 1.0))},
      {"±40 % on a dim camera", dim},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CalibrationResult calibration =
        calibrateRendered(c.scenario, &sight_);
    const Outcome outcome = scanWith(c.scenario, calibration, &sight_);
    expectAllMeasured(outcome);
    EXPECT_LT(outcome.medianError, 0.25);
  }
}

// Pixels 5 px apart in a 1080p picture, their spots running together, and
// H.264's faint marks about them: calibration must not take those for the
// dimmest spots, so that its thresholds measure as many pixels as the
// fixed ones, and no more wrongly.
TEST_F(ThroughH264Test, DenseSpotsLoseNothingToTheMeasuredThresholds) {
  if (!nscwin::recordingEncoderAvailable()) {
    GTEST_SKIP() << "no H.264 encoder";
  }
  const Scenario dense = fullHd(strings({40}, 2, 1.5, 2.5));
  const CalibrationResult calibration = calibrateRendered(dense, &sight_);
  const Outcome measured = scanWith(dense, calibration, &sight_);
  const Outcome fixed = scanWith(dense, calibration, &sight_, true);
  EXPECT_LE(measured.missed.size(), fixed.missed.size());
  EXPECT_LE(measured.wrong.size(), fixed.wrong.size());
}

}  // namespace
}  // namespace nsc
