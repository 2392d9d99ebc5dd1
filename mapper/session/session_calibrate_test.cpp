#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/results.h"
#include "calibrate/calibration.h"
#include "calibrate/scan_decode.h"
#include "patterns/plan.h"
#include "platform/paths.h"
#include "session/session.h"
#include "session/session_impl.h"
#include "sim/rig/faulty_camera.h"
#include "sim/rig/led_world.h"
#include "sim/rig/rig.h"
#include "sim/rig/virtual_camera.h"

namespace nsc {
namespace {

// The session's calibration against the rig.

using nscwin::BgraFrame;
using nscwin::CaptureMarker;
using sim::AskedFrame;
using sim::CameraFaults;
using sim::FaultyCamera;
using sim::Scenario;
using sim::SimulatedRig;
using sim::VirtualCamera;

const std::string kEllipsis = "\xE2\x80\xA6";
const std::string kMeasuring = "Measuring camera noise" + kEllipsis;
const std::string kUnderran = "Calibration skipped (camera underran)";
const std::string kNoDark = "Calibration skipped (no usable dark frames)";
const std::string kNoLevel =
    "Auto brightness: no level cleared the noise floor; using default";
const std::string kNoDelay =
    "Auto brightness: the camera's delay could not be measured; using "
    "default";
const std::vector<std::uint8_t> kLevels = {16,  32,  48,  64, 96,
                                           128, 160, 200, 255};

// The texts of a run that showed every level, followed by `last`.
std::vector<std::string> fullRunTexts(const std::string& last) {
  std::vector<std::string> texts = {kMeasuring};
  for (int i = 1; i <= 9; ++i) {
    texts.push_back("Calibrating brightness" + kEllipsis + " " +
                    std::to_string(i) + "/9");
  }
  texts.push_back(last);
  return texts;
}

// 36 pixels over a small camera's picture.
Scenario calibrationScenario(double peak, double noise) {
  return sim::smallSessionScenario(36, peak, noise);
}

// Without noise at this peak the spots reach 105 at level 96 and 141 at
// 128; against the decoder's thresholds of 80 (blue 40), 128 is the lowest
// level whose dimmest spots are half as bright again: calibration picks
// 128 every time.
Scenario noiselessScenario() { return calibrationScenario(700, 0); }

// 60 pixels in a 640 x 360 picture: the spots cover well under 1 % of it.
Scenario sparseScenario(double peak, double noise, double background) {
  Scenario s = sim::smallSessionScenario(60, peak, noise);
  s.camera.width = 640;
  s.camera.height = 360;
  s.camera.cx = 320;
  s.camera.cy = 180;
  s.camera.background = background;
  return s;
}

// One frame of the camera the dark frames are spaced by.
constexpr double kFrameSec = 1.0 / 30.0;
// The scenarios' camera latency unless a test sets one.
constexpr double kDefaultLatencySec = 0.1;
// Frames read before the dark and level frames: a dark reference and the
// search for the camera's delay.
constexpr std::size_t kDelayFrames = kCalibDelaySearchFrames + 1;

// The lag a loaded machine (a sanitizer on two cores) adds to the
// simulated camera's own: the camera shows each change that much later
// than its latency says, and calibration, measuring the whole delay, reads
// that much later too.
constexpr double kMachineLagSec = 0.15;

// Checks that the dark frames (the five extractions before the last nine)
// and each level's frame (the last nine), taken at the time the camera
// showed them (`latencySec` earlier, and up to kMachineLagSec more), lie
// inside their own dwell: more than a camera frame (dark) or 0.1 s
// (levels, which rise) after its marker and at least 20 ms before the next
// one.
void expectReadInOwnDwells(const std::vector<AskedFrame>& asked,
                           const std::vector<CaptureMarker>& markers,
                           double latencySec) {
  ASSERT_EQ(markers.size(), 11u);
  ASSERT_EQ(asked.size(), kDelayFrames + 14);
  for (std::size_t k = 0; k < 5; ++k) {
    const double shown = asked[kDelayFrames + k].seconds - latencySec;
    EXPECT_GT(shown, markers[0].seconds + kFrameSec) << "dark frame " << k;
    EXPECT_LT(shown - kMachineLagSec, markers[1].seconds - 0.02)
        << "dark frame " << k;
  }
  for (std::size_t i = 0; i < 9; ++i) {
    const double shown = asked[kDelayFrames + 5 + i].seconds - latencySec;
    const double dwellStart = markers[i + 1].seconds;
    const double dwellEnd = markers[i + 2].seconds;
    EXPECT_GT(shown, dwellStart + 0.1) << "level " << i + 1;
    EXPECT_LT(shown - kMachineLagSec, dwellEnd - 0.02) << "level " << i + 1;
  }
}

// A started rig and a prepared session on it whose camera is a FaultyCamera
// that writes its recording file.
class CalibrationRig {
 public:
  explicit CalibrationRig(Scenario scenario, CameraFaults faults = {})
      : rig_(std::move(scenario)), faults_(std::move(faults)) {
    faults_.writeRecordingFile = true;
  }

  void prepare() {
    ASSERT_TRUE(rig_.start()) << "no loopback address could be bound";
    // Recordings in memory: these tests check calibration's arithmetic on
    // the exact pixels the rig painted, which H.264 would round.
    auto source =
        std::make_unique<FaultyCamera>(rig_.makeCamera(true, false), faults_);
    source_ = source.get();
    session_ = std::make_unique<ScanSession>(std::move(source), "", "");
    session_->setProgressCallback(
        [this](const std::string& text) { texts_.push_back(text); });
    std::string error;
    ASSERT_TRUE(session_->connect(rig_.host(), "", "", &error)) << error;
    ASSERT_EQ(session_->ports().size(), 1u);
    session_->ports()[0].selected = true;
    ASSERT_TRUE(session_->prepare(&error)) << error;
  }

  ScanSession::Impl& state() { return session_->state(); }
  FaultyCamera& source() { return *source_; }
  std::vector<std::string> takeTexts() { return std::exchange(texts_, {}); }

  std::vector<std::uint8_t> currentFrame() {
    std::lock_guard<std::mutex> lock(state().frameMutex);
    return state().currentFrame;
  }

 private:
  // The rig outlives the session, which blanks and restores it at the end.
  SimulatedRig rig_;
  CameraFaults faults_;
  std::unique_ptr<ScanSession> session_;
  FaultyCamera* source_ = nullptr;
  // Written on the calibrating thread, which is the test's.
  std::vector<std::string> texts_;
};

TEST(CalibrateTest, NoiselessCameraPicksTheLowestLevelThatLifts) {
  CalibrationRig rig(noiselessScenario());
  ASSERT_NO_FATAL_FAILURE(rig.prepare());
  ScanSession::Impl& s = rig.state();
  s.calibrate();

  EXPECT_EQ(rig.takeTexts(), fullRunTexts("Auto brightness: 128"));
  const CalibrationResult& result = s.calibration;
  EXPECT_TRUE(result.valid);
  EXPECT_FALSE(result.usedDefaultLevel);
  EXPECT_EQ(result.chosenLevel, 128u);
  EXPECT_EQ(plan_level(s.plan.get()), 128);
  EXPECT_EQ(s.brightness, kPlanDefaultLevel);
  EXPECT_EQ(result.noise.frameCount, 5);
  EXPECT_EQ(result.noise.spreadMax, 0);
  EXPECT_NEAR(result.noise.mean[0], 8, 0.5);
  EXPECT_EQ(
      rig.currentFrame(),
      std::vector<std::uint8_t>(static_cast<std::size_t>(s.channelCount), 0));

  // The recording: one marker per frame shown; the delay's search around
  // the closing dark marker, then the dark frames one camera frame apart
  // in the second before the first level, each level at the end of its
  // dwell, all as the camera shows them.
  FaultyCamera& source = rig.source();
  const std::vector<CaptureMarker> markers = source.markers();
  ASSERT_EQ(markers.size(), 11u);
  EXPECT_EQ(markers.front().label, "cal-dark");
  for (std::size_t i = 1; i <= 9; ++i) EXPECT_EQ(markers[i].label, "cal-level");
  EXPECT_EQ(markers.back().label, "cal-end");
  const std::vector<AskedFrame> asked = source.extractions();
  ASSERT_NO_FATAL_FAILURE(
      expectReadInOwnDwells(asked, markers, kDefaultLatencySec));
  for (std::size_t j = 1; j < kDelayFrames; ++j) {
    EXPECT_NEAR(asked[j].seconds,
                markers.back().seconds - 0.15 + (j - 1) * kFrameSec, 1e-9);
  }
  for (std::size_t k = 1; k < 5; ++k) {
    EXPECT_NEAR(
        asked[kDelayFrames + k - 1].seconds - asked[kDelayFrames + k].seconds,
        kFrameSec, 1e-9);
  }
  ASSERT_EQ(source.recordingPaths().size(), 1u);
  EXPECT_EQ(std::filesystem::path(source.recordingPaths()[0]),
            platform::temporaryFolder() / "nsc_calibrate.mp4");
  EXPECT_FALSE(source.recordingFileRemains());

  // Once valid, calibration is not repeated.
  s.calibrate();
  EXPECT_TRUE(rig.takeTexts().empty());
  EXPECT_EQ(source.recordingPaths().size(), 1u);
  EXPECT_EQ(source.extractions().size(), kDelayFrames + 14);
  EXPECT_EQ(plan_level(s.plan.get()), 128);
  EXPECT_EQ(s.calibration.chosenLevel, 128u);
}

TEST(CalibrateTest, NoisyCameraSetsTheFloorAboveItsNoise) {
  CalibrationRig rig(calibrationScenario(700, 8));
  ASSERT_NO_FATAL_FAILURE(rig.prepare());
  ScanSession::Impl& s = rig.state();
  s.calibrate();

  const CalibrationResult& result = s.calibration;
  ASSERT_TRUE(result.valid);
  EXPECT_FALSE(result.usedDefaultLevel);
  // A rounded Gaussian of deviation 8 over five frames: a 95th-percentile
  // range of about 25, a noise floor of about 50. The spots (141 at level
  // 128 without noise, their dimmest lower by the noise) clear 120 at 128,
  // or at 160 should the noise pull one down.
  EXPECT_GE(result.noise.spreadMax, 21);
  EXPECT_LE(result.noise.spreadMax, 31);
  EXPECT_NEAR(result.noise.mean[1], 8, 1.5);
  EXPECT_GE(result.chosenLevel, 128u);
  EXPECT_LE(result.chosenLevel, 160u);
  EXPECT_EQ(plan_level(s.plan.get()), result.chosenLevel);
  EXPECT_EQ(rig.takeTexts(), fullRunTexts("Auto brightness: " +
                                          std::to_string(result.chosenLevel)));
  EXPECT_FALSE(rig.source().recordingFileRemains());
  // The scans find peaks from the noise floor up to half the dimmest
  // spots, never above the fixed thresholds the floor lies under.
  DecodeOptions decoder{};
  decode_scan_thresholds(&result, &decoder);
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    EXPECT_GT(result.litSpots[c], 100);
    EXPECT_EQ(
        decoder.peakThreshold[c],
        std::max(calib_noise_floor(&result.noise, c),
                 std::min(c == 2 ? 40 : 80, static_cast<std::int32_t>(std::ceil(
                                                result.litSpots[c] / 2)))));
    EXPECT_GE(decoder.peakThreshold[c], 40);
  }
}

TEST(CalibrateTest, NoUsableLevelKeepsThePlansLevel) {
  struct Case {
    const char* name;
    Scenario scenario;
  };
  Scenario glaring = noiselessScenario();
  glaring.camera.background = 252;
  const Case cases[] = {
      // Spots of at most 5 against a floor of 16.
      {"lights too dim for the noise", calibrationScenario(12, 2)},
      {"a saturated picture", glaring},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CalibrationRig rig(c.scenario);
    ASSERT_NO_FATAL_FAILURE(rig.prepare());
    ScanSession::Impl& s = rig.state();
    s.calibrate();
    EXPECT_EQ(rig.takeTexts(), fullRunTexts(kNoLevel));
    EXPECT_TRUE(s.calibration.valid);
    EXPECT_TRUE(s.calibration.usedDefaultLevel);
    EXPECT_EQ(s.calibration.chosenLevel, kPlanDefaultLevel);
    EXPECT_EQ(plan_level(s.plan.get()), kPlanDefaultLevel);
  }
}

// A prop covering a small share of the picture: its spots, not the whole
// frame, decide the level.
TEST(CalibrateTest, SparsePropIsMeasuredOnItsSpots) {
  struct Case {
    const char* name;
    Scenario scenario;
    std::uint32_t lowest;  // range of the chosen level; 0: none qualifies
    std::uint32_t highest;
  };
  const Case cases[] = {
      // Spots of about 103 at level 96 and 138 at 128 against thresholds of
      // 80: 128 has the margin, 96 does not.
      {"bright spots: the lowest level with the margin",
       sparseScenario(700, 1, 8), 128, 128},
      // About 85 at 160, 107 at 200 and 133 at 255, which clips on the
      // background of 120: no level has the margin, 200 is the brightest
      // that does not clip.
      {"faint spots on a bright background: the brightest unclipped",
       sparseScenario(350, 1, 120), 200, 200},
      // At most about 56 at level 255: below the decoder's fixed
      // thresholds, yet seven times a floor of 8: the brightest level.
      {"faint spots: the brightest level", sparseScenario(150, 1, 8), 255, 255},
      // At most 2 at level 255.
      {"lights too dim for the noise", sparseScenario(5, 1, 8), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CalibrationRig rig(c.scenario);
    ASSERT_NO_FATAL_FAILURE(rig.prepare());
    ScanSession::Impl& s = rig.state();
    s.calibrate();
    const CalibrationResult& result = s.calibration;
    ASSERT_TRUE(result.valid);
    if (c.lowest == 0) {
      EXPECT_EQ(rig.takeTexts(), fullRunTexts(kNoLevel));
      EXPECT_TRUE(result.usedDefaultLevel);
      EXPECT_EQ(plan_level(s.plan.get()), kPlanDefaultLevel);
      continue;
    }
    EXPECT_FALSE(result.usedDefaultLevel);
    EXPECT_GE(result.chosenLevel, c.lowest);
    EXPECT_LE(result.chosenLevel, c.highest);
    EXPECT_EQ(plan_level(s.plan.get()), result.chosenLevel);
    EXPECT_EQ(
        rig.takeTexts(),
        fullRunTexts("Auto brightness: " + std::to_string(result.chosenLevel)));
  }
}

// A room lit by mains light: its ambient of 60 flickers by 25 at 100 or 120
// Hz, and an exposure of 4 ms catches it at another phase in most frames,
// so the whole picture swings by about 20 from frame to frame. That swing
// is neither the camera's noise nor the pixels' light: calibration measures
// the noise and picks the level a steady room of 60 gives.
TEST(CalibrateTest, AFlickeringRoomIsNotTakenForNoise) {
  struct Case {
    const char* name;
    double amplitude;
    double hz;
    // 120 Hz is four whole periods of a frame at 30 frames a second, which
    // sees the same phase in every frame.
    double fps;
  };
  const Case cases[] = {
      {"a steady room", 0, 100, 30},
      {"mains flicker at 100 Hz", 25, 100, 30},
      {"mains flicker at 120 Hz, 25 frames a second", 25, 120, 25},
  };
  int steadyStep = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario scenario = calibrationScenario(700, 2);
    scenario.camera.background = 60;
    scenario.camera.flickerAmplitude = c.amplitude;
    scenario.camera.flickerHz = c.hz;
    scenario.camera.exposureMs = 4;
    scenario.camera.fps = c.fps;
    CalibrationRig rig(scenario);
    ASSERT_NO_FATAL_FAILURE(rig.prepare());
    ScanSession::Impl& s = rig.state();
    s.calibrate();
    const CalibrationResult& result = s.calibration;
    ASSERT_TRUE(result.valid);
    EXPECT_EQ(result.noise.frameCount, 5);
    // A rounded Gaussian of deviation 2 over five frames: a 95th-percentile
    // range of about 8.
    EXPECT_LE(result.noise.spreadMax, 10);
    EXPECT_NEAR(result.noise.mean[1], 60, 20);
    ASSERT_FALSE(result.usedDefaultLevel);
    const auto step = static_cast<int>(
        std::find(kLevels.begin(), kLevels.end(), result.chosenLevel) -
        kLevels.begin());
    if (c.amplitude == 0) {
      steadyStep = step;
    } else {
      // The noise that raises the bar varies a little from run to run.
      EXPECT_LE(std::abs(step - steadyStep), 1) << result.chosenLevel;
    }
  }
}

// A camera that shows every change late, as network cameras do: each
// level is still read inside its own dwell and the same level is chosen,
// up to the longest delay calibration looks for; beyond it calibration
// says it could not tell the delay instead of choosing from frames that
// show other levels.
TEST(CalibrateTest, LateCameraIsReadAtItsOwnDelay) {
  struct Case {
    double latencyMs;
    bool delayFound;
  };
  // The longest delay found stays 0.2 s inside the bound: a loaded machine
  // (a sanitizer, other scans) adds its own lag to the camera's.
  const Case cases[] = {
      {100, true}, {400, true}, {700, true}, {1000, true}, {1700, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.latencyMs << " ms");
    Scenario scenario = noiselessScenario();
    scenario.camera.latencyMs = c.latencyMs;
    CalibrationRig rig(scenario);
    ASSERT_NO_FATAL_FAILURE(rig.prepare());
    ScanSession::Impl& s = rig.state();
    s.calibrate();
    const CalibrationResult& result = s.calibration;
    EXPECT_TRUE(result.valid);
    if (!c.delayFound) {
      EXPECT_EQ(rig.takeTexts(), fullRunTexts(kNoDelay));
      EXPECT_TRUE(result.usedDefaultLevel);
      EXPECT_EQ(plan_level(s.plan.get()), kPlanDefaultLevel);
      // No level frame is read.
      EXPECT_LE(rig.source().extractions().size(), kDelayFrames + 5);
      continue;
    }
    EXPECT_EQ(rig.takeTexts(), fullRunTexts("Auto brightness: 128"));
    EXPECT_FALSE(result.usedDefaultLevel);
    EXPECT_EQ(plan_level(s.plan.get()), 128);
    EXPECT_EQ(result.noise.frameCount, 5);
    expectReadInOwnDwells(rig.source().extractions(), rig.source().markers(),
                          c.latencyMs / 1000.0);
  }
}

struct FaultCase {
  const char* name;
  CameraFaults faults;
  std::vector<std::string> texts;
  bool valid;
  std::int32_t darkFrames;  // when valid
  std::uint32_t chosenLevel;
};

// Whether the camera shows `frame` before the first level: a dark frame.
bool beforeFirstLevel(const AskedFrame* frame,
                      const std::vector<CaptureMarker>& m) {
  return m.size() > 1 && frame->seconds < m[1].seconds + kDefaultLatencySec;
}

std::vector<FaultCase> faultCases() {
  std::vector<FaultCase> cases;
  {
    FaultCase c{"RefusedRecording", {}, {kMeasuring}, false, 0, 0};
    c.faults.refuseRecording = true;
    cases.push_back(c);
  }
  {
    FaultCase c{"TenMarkers", {}, fullRunTexts(kUnderran), false, 0, 0};
    c.faults.keepMarkers = 10;
    cases.push_back(c);
  }
  {
    FaultCase c{
        "OneDarkFrameExtracted", {}, fullRunTexts(kNoDark), false, 0, 0};
    c.faults.extract = [](AskedFrame* f, const auto& m, int earlier, int) {
      return !beforeFirstLevel(f, m) ||
             earlier == static_cast<int>(kDelayFrames);
    };
    cases.push_back(c);
  }
  {
    FaultCase c{
        "DarkFramesOfDifferentSizes", {}, fullRunTexts(kNoDark), false, 0, 0};
    c.faults.extract = [](AskedFrame* f, const auto&, int earlier, int) {
      if (earlier == static_cast<int>(kDelayFrames) + 1) f->maxDimension = 80;
      return true;
    };
    cases.push_back(c);
  }
  {
    // The first dark frame must lie more than a frame after the dark
    // marker: 3.5 frames before the first level's marker, less 0.04 s and
    // the 0.08 s kept before a change at a measured delay, leave room for
    // three.
    FaultCase c{"LateDarkMarker",
                {},
                fullRunTexts("Auto brightness: 128"),
                true,
                3,
                128};
    c.faults.moveMarkers = [](std::vector<CaptureMarker>& m) {
      if (m.size() > 1) {
        m[0].seconds = m[1].seconds - 0.04 - 0.08 - 3.5 * kFrameSec;
      }
    };
    cases.push_back(c);
  }
  {
    FaultCase c{"NoLevelFrameExtracted", {}, fullRunTexts(kNoLevel), true, 5,
                kPlanDefaultLevel};
    // The delay's search and the dark frames are read; the level frames
    // after them are lost.
    c.faults.extract = [](AskedFrame* f, const auto& m, int earlier, int) {
      return earlier < static_cast<int>(kDelayFrames) || beforeFirstLevel(f, m);
    };
    cases.push_back(c);
  }
  return cases;
}

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class CalibrateFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(CalibrateFaultTest, EndsWithTheResultItCouldGet) {
  const FaultCase& c = GetParam();
  CalibrationRig rig(noiselessScenario(), c.faults);
  ASSERT_NO_FATAL_FAILURE(rig.prepare());
  ScanSession::Impl& s = rig.state();
  s.calibrate();

  EXPECT_EQ(rig.takeTexts(), c.texts);
  EXPECT_EQ(s.calibration.valid, c.valid);
  EXPECT_FALSE(rig.source().recordingFileRemains());
  if (c.valid) {
    EXPECT_EQ(s.calibration.noise.frameCount, c.darkFrames);
    EXPECT_EQ(s.calibration.chosenLevel, c.chosenLevel);
    EXPECT_EQ(s.calibration.usedDefaultLevel,
              c.chosenLevel == kPlanDefaultLevel);
  } else {
    EXPECT_EQ(s.calibration.chosenLevel, 0u);
    EXPECT_FALSE(s.calibration.usedDefaultLevel);
  }
  EXPECT_EQ(plan_level(s.plan.get()),
            c.valid ? c.chosenLevel : kPlanDefaultLevel);

  // A calibration that measured no noise is tried again by the next scan.
  if (!c.valid && c.faults.refuseRecording) {
    s.calibrate();
    EXPECT_EQ(rig.source().recordingPaths().size(), 2u);
    EXPECT_EQ(rig.takeTexts(), c.texts);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, CalibrateFaultTest,
                         ::testing::ValuesIn(faultCases()),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(CalibrateTest, NothingHappensWithoutAPlanOrOnceValid) {
  auto camera = std::make_unique<VirtualCamera>();
  VirtualCamera* cameraView = camera.get();
  ScanSession session(std::move(camera), "", "");
  std::vector<std::string> texts;
  session.setProgressCallback(
      [&texts](const std::string& text) { texts.push_back(text); });
  ScanSession::Impl& s = session.state();

  s.calibration.chosenLevel = 5;
  s.calibration.usedDefaultLevel = true;
  s.calibrate();
  EXPECT_TRUE(texts.empty());
  EXPECT_FALSE(s.calibration.valid);
  EXPECT_EQ(s.calibration.chosenLevel, 0u);
  EXPECT_FALSE(s.calibration.usedDefaultLevel);
  EXPECT_EQ(cameraView->calls().startRecording, 0);

  s.calibration.valid = true;
  s.calibration.chosenLevel = 77;
  s.calibrate();
  EXPECT_TRUE(texts.empty());
  EXPECT_EQ(s.calibration.chosenLevel, 77u);
}

}  // namespace
}  // namespace nsc
