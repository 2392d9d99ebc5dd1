// Whole scans against the simulated rig: a controller on loopback, a prop of
// pixels hung in a zig-zag and a virtual camera that paints what the
// controller shows, with the scenario's latency and rise time. Each scan
// takes real time (the calibration, 200 ms per pattern, the settle probes),
// so every test makes as few scans as it can and checks much of each.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "calibrate/settle.h"
#include "capture/capture_source.h"
#include "platform/paths.h"
#include "reconstruct/model_file.h"
#include "session/session.h"
#include "session/session_impl.h"
#include "sim/rig/faulty_camera.h"
#include "sim/rig/led_world.h"
#include "sim/rig/rig.h"
#include "sim/rig/scan_render.h"
#include "sim/rig/virtual_camera.h"

namespace nsc {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kColumns = 12;
constexpr int kPixels = 96;
constexpr double kRiseMs = 30;
// Half the distance between neighbouring pixels of the sparse prop.
constexpr double kReachPx = 4.5;
// Bound of every wait on the camera; generous for loaded machines,
// sanitizers and Wine.
constexpr int kWaitMs = 20000;

// Frames asked at this size or below are settle probes; the decoder's
// frames are larger.
constexpr int kProbeSize = kSettleProbeMaxDimension;

// Two props of 96 pixels hung in a zig-zag over 12 columns and 8 rows,
// seen square on from 3 m through the default lens scaled to the frame.
enum class Prop {
  // 0.1 m apart, about 9 frame pixels in a 320 x 180 frame: every pixel
  // decodes, and the spots change the mean of the whole picture too little
  // to see the floods arrive; the settle probes see them over the pixels
  // that the floods light.
  kSparse,
  // About 9 by 8 frame pixels apart in a 128 x 72 frame, very bright (as
  // LEDs bloom in a real camera): each flood changes the picture's mean
  // enough for the probes, at the cost of a few pixels the decoder cannot
  // separate.
  kDense,
  // About 14 frame pixels apart in a 1100 x 140 strip, which the scan's
  // extraction reduces to 1024 x 130 (a strip, so that the rig paints it
  // fast enough under the sanitizers too).
  kReduced,
  // About 30 frame pixels apart in a 640 x 360 frame that shakes by 1.5
  // pixels from frame to frame: a lattice on which the registration of the
  // pattern frames can land a whole spot away.
  kShaking,
};

struct PropFrame {
  int width;
  int height;
};

PropFrame frameOf(Prop prop) {
  switch (prop) {
    case Prop::kSparse:
      return {320, 180};
    case Prop::kDense:
      return {128, 72};
    case Prop::kReduced:
      return {1100, 140};
    case Prop::kShaking:
      return {640, 360};
  }
  return {320, 180};
}

sim::Scenario zigzagScenario(Prop prop, double latencyMs) {
  sim::Scenario s = sim::defaultScenario();
  s.name = "zigzag-96";
  s.controller.ports[0].pixelCount = kPixels;
  s.select = {s.controller.ports[0].portNumber};
  s.pixels.clear();
  const PropFrame frame = frameOf(prop);
  const double scale = static_cast<double>(frame.width) / s.camera.width;
  double stepX = prop == Prop::kDense ? 0.245 : 0.1;  // metres
  double stepY = prop == Prop::kDense ? 0.22 : 0.1;
  if (prop == Prop::kReduced) {
    stepX = stepY = 14.0 * s.views[0].t[2] / (s.camera.fx * scale);
  }
  if (prop == Prop::kShaking) {
    stepX = stepY = 30.0 * s.views[0].t[2] / (s.camera.fx * scale);
    s.views[0].shakePx = 1.5;
    s.seed = 29;
  }
  constexpr int kRows = kPixels / kColumns;
  for (int i = 0; i < kPixels; ++i) {
    const int row = i / kColumns;
    const int within = i % kColumns;
    const int column = row % 2 == 0 ? within : kColumns - 1 - within;
    s.pixels.push_back({(column - (kColumns - 1) / 2.0) * stepX,
                        (row - (kRows - 1) / 2.0) * stepY, 0.0});
  }
  sim::ScenarioCamera& c = s.camera;
  c.width = frame.width;
  c.height = frame.height;
  c.fx *= scale;
  c.fy *= scale;
  c.cx = frame.width / 2.0;
  c.cy = frame.height / 2.0;
  if (prop == Prop::kDense) c.peak = 8000;
  c.latencyMs = latencyMs;
  c.riseMs = kRiseMs;
  return s;
}

// The controller's configuration that a mapping must leave as it found it.
struct ControllerSnapshot {
  std::optional<std::string> pixelStrings;
  std::optional<std::string> bbbStrings;
  std::optional<std::string> universeFile;
};

ControllerSnapshot snapshot(const sim::RigController& controller) {
  const sim::RigControllerState state = controller.state();
  return {state.pixelStrings, state.bbbStrings, state.universeFile};
}

// A name no other test program running at the same time picks.
std::string uniqueToken() {
  static std::atomic<unsigned> counter{0};
  std::random_device device;
  const auto ticks =
      static_cast<unsigned long long>(Clock::now().time_since_epoch().count());
  char text[48];
  std::snprintf(text, sizeof text, "%08x%04llx%u", device(), ticks & 0xffff,
                counter++);
  return text;
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The document at `path`; a null value (with a failure) when it is missing
// or does not parse.
JsonValue readJson(const fs::path& path) {
  JsonValue value;
  const std::string text = readText(path);
  EXPECT_FALSE(text.empty()) << platform::pathToUtf8(path);
  EXPECT_TRUE(parseJson(text, value)) << platform::pathToUtf8(path);
  return value;
}

double jsonNumber(const JsonValue& object, const char* key) {
  const JsonValue* member = jsonFind(object, key);
  EXPECT_TRUE(member != nullptr && member->kind == kNumber) << key;
  return member != nullptr ? member->number : -1.0;
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

class ScanRigTest : public ::testing::Test {
 protected:
  // Starts the rig for a scenario of `latencyMs`, connects a session (its
  // debug root the test's own folder, unless `withDebugRoot` is false),
  // selects the scenario's port and prepares. Call it under
  // ASSERT_NO_FATAL_FAILURE.
  // `adjust` may change the scenario before the rig starts.
  void open(Prop prop, double latencyMs, bool withDebugRoot = true,
            const std::function<void(sim::Scenario&)>& adjust = {}) {
    scenario_ = zigzagScenario(prop, latencyMs);
    if (adjust) adjust(scenario_);
    frame_ = frameOf(prop);
    folder_ = fs::temp_directory_path() / ("nsc-scantest-" + uniqueToken());
    std::error_code ec;
    fs::create_directories(folder_, ec);
    ASSERT_FALSE(ec) << ec.message();
    modelName_ = "scantest-" + uniqueToken();

    rig_ = std::make_unique<sim::SimulatedRig>(scenario_);
    ASSERT_TRUE(rig_->start()) << "no loopback address could be bound";
    before_ = snapshot(rig_->controller());

    // The reduced frame's test measures positions to a tenth of a pixel,
    // finer than H.264 keeps them: its recording stays in memory, as does
    // that of a test that sets recordInMemory_.
    auto camera = std::make_unique<sim::FaultyCamera>(
        rig_->makeCamera(true, prop == Prop::kReduced || recordInMemory_
                                   ? std::optional<bool>(false)
                                   : std::nullopt));
    camera_ = camera.get();
    session_ = std::make_unique<ScanSession>(
        std::move(camera), "",
        withDebugRoot ? platform::pathToUtf8(folder_) : std::string());
    session_->setProgressCallback([this](const std::string& text) {
      std::lock_guard<std::mutex> lock(textsMutex_);
      texts_.push_back(text);
    });
    std::string error;
    const sim::ScenarioController& c = scenario_.controller;
    ASSERT_TRUE(session_->connect(rig_->host(), c.user, c.password, &error))
        << error;
    for (PortRecord& port : session_->ports()) {
      port.selected =
          std::find(scenario_.select.begin(), scenario_.select.end(),
                    port.portNumber) != scenario_.select.end();
    }
    ASSERT_TRUE(session_->prepare(&error)) << error;
    session_->setBrightness(kPlanDefaultLevel);
    ASSERT_EQ(session_->state().pixelCount,
              static_cast<std::int32_t>(sim::plannedPixels(scenario_).size()));
  }

  void TearDown() override {
    // A controller that stopped keeps the session's backup; the test's
    // own goes with it.
    const std::string backup = session_ ? session_->backupPath() : "";
    if (session_) session_->shutdown();
    if (!backup.empty() && session_ && !session_->backupPath().empty()) {
      std::error_code ignored;
      fs::remove(platform::pathFromUtf8(backup), ignored);
    }
    session_.reset();
    rig_.reset();
    std::error_code ec;
    // A failed scan's recording and scan data are what tell why it failed:
    // they stay, and the log names their folder.
    if (HasFailure() && !folder_.empty()) {
      std::cerr << "scan data kept in " << platform::pathToUtf8(folder_)
                << "\n";
    } else if (!folder_.empty()) {
      fs::remove_all(folder_, ec);
    }
    if (!modelName_.empty()) {
      fs::remove(platform::temporaryFolder() / modelFileName(modelName_), ec);
    }
  }

  // Calls `act` once, on the scan's thread, with the first progress text
  // that starts with `prefix`.
  void onFirstText(const std::string& prefix, std::function<void()> act) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    session_->setProgressCallback(
        [this, prefix, act, done](const std::string& text) {
          {
            std::lock_guard<std::mutex> lock(textsMutex_);
            texts_.push_back(text);
          }
          if (startsWith(text, prefix) && !done->exchange(true)) act();
        });
  }

  // Progress texts so far that start with `prefix`.
  int textsStartingWith(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(textsMutex_);
    return static_cast<int>(std::count_if(
        texts_.begin(), texts_.end(),
        [&](const std::string& t) { return startsWith(t, prefix); }));
  }

  // Checks what a scan that returned `modelPath` left in the session: the
  // model file, a grid of every pixel the camera sees, the summary, the
  // review points and the newest view, each pixel where the camera saw it.
  void expectMapped(const std::string& modelPath) {
    ScanSession::Impl& s = session_->state();
    ASSERT_FALSE(modelPath.empty());
    const fs::path model = platform::pathFromUtf8(modelPath);
    EXPECT_TRUE(fs::is_regular_file(model)) << modelPath;
    EXPECT_EQ(model.lexically_normal(),
              (platform::temporaryFolder() / modelFileName(modelName_))
                  .lexically_normal());
    EXPECT_EQ(s.modelName, modelName_);

    // Where the camera sees each planned pixel (id k is element k - 1).
    const std::vector<std::size_t> planned = sim::plannedPixels(scenario_);
    const std::vector<sim::ImagePoint> world =
        sim::groundTruth(scenario_, 0, 0, 0.0);
    ASSERT_EQ(planned.size(), static_cast<std::size_t>(kPixels));
    std::set<std::uint32_t> visible;
    for (std::size_t i = 0; i < planned.size(); ++i) {
      if (world[planned[i]].visible) visible.insert(i + 1);
    }
    ASSERT_EQ(visible.size(), static_cast<std::size_t>(kPixels));

    const ScanSummary summary = session_->summary();
    EXPECT_TRUE(summary.valid);
    EXPECT_EQ(summary.detectedCount, visible.size());
    EXPECT_EQ(summary.totalCount, static_cast<std::uint32_t>(kPixels));

    ASSERT_TRUE(s.grid);
    EXPECT_EQ(s.grid->cols, summary.gridCols);
    EXPECT_EQ(s.grid->rows, summary.gridRows);
    std::multiset<std::uint32_t> inGrid;
    for (std::size_t i = 0;
         i < std::size_t{s.grid->cols} * s.grid->rows * s.grid->depth; ++i) {
      if (s.grid->cells[i] != 0) inGrid.insert(s.grid->cells[i]);
    }
    const std::vector<PreviewPoint> points = session_->points2d();
    std::set<std::uint32_t> decoded;
    for (const PreviewPoint& p : points) {
      decoded.insert(static_cast<std::uint32_t>(p.id));
    }
    EXPECT_EQ(decoded.size(), points.size()) << "an id was decoded twice";
    EXPECT_EQ(std::set<std::uint32_t>(inGrid.begin(), inGrid.end()), decoded);
    EXPECT_EQ(inGrid.size(), decoded.size()) << "an id sits in two cells";
    EXPECT_EQ(decoded, visible);
    EXPECT_TRUE(
        std::is_sorted(points.begin(), points.end(),
                       [](const PreviewPoint& a, const PreviewPoint& b) {
                         return a.id < b.id;
                       }));
    EXPECT_EQ(s.positions.size(), points.size());

    ASSERT_FALSE(s.views.empty());
    const CapturedView& view = s.views.back();
    EXPECT_EQ(view.imageWidth, frame_.width);
    EXPECT_EQ(view.imageHeight, frame_.height);
    EXPECT_EQ(view.observations.size(), points.size());
    for (const ViewObservation& o : view.observations) {
      if (o.estimated) continue;
      ASSERT_GE(o.lightId, 1);
      ASSERT_LE(o.lightId, kPixels);
      const sim::ImagePoint& truth =
          world[planned[static_cast<std::size_t>(o.lightId - 1)]];
      // Within half the way to its nearest neighbour: the right pixel.
      EXPECT_LT(std::hypot(o.x - truth.u, o.y - truth.v), kReachPx)
          << "pixel " << o.lightId << " decoded at " << o.x << ", " << o.y
          << ", seen at " << truth.u << ", " << truth.v;
    }
  }

  // The delay the last scan extracted its frames at: every frame asked at
  // the decoder's size lies that long after its marker, but for markers the
  // scan moved back to their send time (a loaded camera stamped them with
  // a stale frame), which its scan data lists.
  double decodeDelay() {
    const std::vector<nscwin::CaptureMarker> markers = camera_->markers();
    std::set<std::size_t> restamped;
    const fs::path metadata =
        platform::pathFromUtf8(session_->lastScanDir()) / "metadata.json";
    if (!session_->lastScanDir().empty() && fs::exists(metadata)) {
      const JsonValue document = readJson(metadata);
      const JsonValue* list = jsonFind(document, "restampedMarkers");
      if (list != nullptr && list->kind == kArray) {
        for (const JsonValue& v : list->array) {
          restamped.insert(static_cast<std::size_t>(v.number));
        }
      }
    }
    std::vector<double> offsets;
    std::size_t asked = 0;
    for (const sim::AskedFrame& e : camera_->extractions()) {
      if (e.maxDimension <= kProbeSize) continue;
      const std::size_t i = asked++;
      if (i >= markers.size()) break;
      if (!restamped.contains(i))
        offsets.push_back(e.seconds - markers[i].seconds);
    }
    EXPECT_EQ(asked, markers.size());
    if (offsets.empty()) return -1.0;
    for (const double offset : offsets) EXPECT_NEAR(offset, offsets[0], 1e-6);
    return offsets[0];
  }

  // The delay lands in the pattern's dwell: after the light has arrived
  // and risen (less one camera frame, as a marker carries the time of the
  // last frame captured before it), before the next pattern arrives.
  void expectDelayInDwell(double delay, double medianGap) {
    const sim::ScenarioCamera& c = scenario_.camera;
    const double settled = (c.latencyMs + c.riseMs) / 1000.0 - 1.0 / c.fps;
    EXPECT_GE(delay, settled - 0.01);
    EXPECT_LT(delay, medianGap + c.latencyMs / 1000.0);
  }

  // Checks the scan folder of the last scan: the recording went there, the
  // timeline holds one mark per pattern and the metadata the scan's counts
  // and the settle delay the frames were taken at, which lies in the dwell
  // and, when `measured`, came from the probes rather than the fixed delay.
  void expectScanData(bool measured = false) {
    ScanSession::Impl& s = session_->state();
    const fs::path dir = platform::pathFromUtf8(session_->lastScanDir());
    EXPECT_EQ(dir.parent_path(), folder_ / "LumatraceDebug");
    const std::vector<std::wstring> paths = camera_->recordingPaths();
    EXPECT_FALSE(paths.empty());
    if (!paths.empty()) {
      EXPECT_EQ(paths.back(), platform::pathToWide(dir / "scan.mp4"));
    }

    const JsonValue timeline = readJson(dir / "timeline.json");
    const JsonValue* patterns = jsonFind(timeline, "patterns");
    EXPECT_TRUE(patterns != nullptr && patterns->kind == kArray);
    if (patterns != nullptr) {
      EXPECT_EQ(patterns->array.size(), static_cast<std::size_t>(s.frameCount));
      const std::vector<nscwin::CaptureMarker> markers = camera_->markers();
      for (std::size_t i = 0;
           i < std::min(patterns->array.size(), markers.size()); ++i) {
        EXPECT_EQ(jsonString(patterns->array[i], "label", ""),
                  markers[i].label);
      }
    }

    const JsonValue metadata = readJson(dir / "metadata.json");
    EXPECT_EQ(jsonInt(metadata, "frameCount", -1), s.frameCount);
    EXPECT_EQ(jsonInt(metadata, "imageWidth", -1), frame_.width);
    EXPECT_EQ(jsonInt(metadata, "imageHeight", -1), frame_.height);
    EXPECT_EQ(jsonInt(metadata, "totalLEDs", -1), kPixels);
    EXPECT_EQ(jsonInt(metadata, "decodedValid", -1),
              static_cast<std::int32_t>(session_->points2d().size()));
    EXPECT_EQ(jsonString(metadata, "videoFile", ""), "scan.mp4");
    const JsonValue* settle = jsonFind(metadata, "calibration");
    EXPECT_TRUE(settle != nullptr && settle->kind == kObject);
    if (settle != nullptr) {
      const std::string status = jsonString(*settle, "status", "");
      // On a loaded machine marker jitter can put the measured plateau at
      // the gap, and the middle of the dwell is then taken instead; what
      // matters is that the probes saw the light and the delay is in the
      // dwell.
      if (measured) {
        EXPECT_NE(status, kSettleStatusStatic);
      }
      // The probes see every flood's colour on this prop.
      const std::string colours = jsonString(*settle, "colourCheck", "");
      EXPECT_TRUE(colours == kSettleColourConfirmed ||
                  colours == kSettleColourMoved)
          << colours;
      const double delay = jsonNumber(*settle, "effectiveOffsetSec");
      EXPECT_NEAR(delay, decodeDelay(), 1e-6);
      expectDelayInDwell(delay, jsonNumber(*settle, "medianGapSec"));
    }
  }

  void expectControllerRestored() {
    const ControllerSnapshot after = snapshot(rig_->controller());
    EXPECT_EQ(after.pixelStrings, before_.pixelStrings);
    EXPECT_EQ(after.bbbStrings, before_.bbbStrings);
    EXPECT_EQ(after.universeFile, before_.universeFile);
  }

  bool recordInMemory_ = false;  // read by open()
  sim::Scenario scenario_;
  PropFrame frame_{};
  fs::path folder_;  // the test's own; the debug root
  std::string modelName_;
  std::unique_ptr<sim::SimulatedRig> rig_;
  ControllerSnapshot before_;
  sim::FaultyCamera* camera_ = nullptr;  // owned by the session
  std::unique_ptr<ScanSession> session_;
  std::mutex textsMutex_;
  std::vector<std::string> texts_;
};

const std::string kCalibrationText = "Measuring camera noise";

TEST_F(ScanRigTest, ScansOfOneSessionMapEveryPixelAndLeaveScanData) {
  ASSERT_NO_FATAL_FAILURE(open(Prop::kSparse, 150));
  ScanSession::Impl& s = session_->state();
  std::string error;

  std::string firstDir;
  {
    SCOPED_TRACE("first scan");
    const std::string model = session_->runScan(modelName_, &error);
    ASSERT_FALSE(model.empty()) << error;
    expectMapped(model);
    EXPECT_EQ(session_->scanDataWarning(), "");
    EXPECT_EQ(textsStartingWith(kCalibrationText), 1);
    EXPECT_TRUE(s.calibration.valid);
    EXPECT_EQ(session_->viewCount(), 1u);
    firstDir = session_->lastScanDir();
    ASSERT_FALSE(firstDir.empty());
    expectScanData();
  }

  std::string secondDir;
  {
    SCOPED_TRACE("second scan");
    ASSERT_TRUE(session_->restartCamera(&error)) << error;
    const std::string model = session_->runScan(modelName_, &error);
    ASSERT_FALSE(model.empty()) << error;
    expectMapped(model);
    EXPECT_EQ(textsStartingWith(kCalibrationText), 1) << "calibrated again";
    EXPECT_EQ(session_->viewCount(), 2u);
    EXPECT_LE(session_->points2d().size(), static_cast<std::size_t>(kPixels))
        << "points of both scans kept";
    EXPECT_EQ(session_->points2d().size(), s.views.back().observations.size());
    secondDir = session_->lastScanDir();
    // Scan folders are named by the second; two scans in one second share
    // one.
    if (secondDir != firstDir) {
      EXPECT_TRUE(fs::is_regular_file(platform::pathFromUtf8(firstDir) /
                                      "metadata.json"));
    }
    expectScanData();
  }

  {
    SCOPED_TRACE("a debug root under a plain file");
    const fs::path plain = folder_ / "plain-file";
    std::ofstream(plain) << "not a folder";
    s.debugRoot = platform::pathToUtf8(plain / "root");
    const fs::path secondMetadata =
        platform::pathFromUtf8(secondDir) / "metadata.json";
    const std::string secondText = readText(secondMetadata);
    ASSERT_TRUE(session_->restartCamera(&error)) << error;
    const std::string model = session_->runScan(modelName_, &error);
    ASSERT_FALSE(model.empty()) << error;
    expectMapped(model);
    EXPECT_EQ(session_->viewCount(), 3u);
    EXPECT_EQ(session_->lastScanDir(), secondDir);
    EXPECT_EQ(
        camera_->recordingPaths().back(),
        platform::pathToWide(platform::temporaryFolder() / "nsc_scan.mp4"));
    EXPECT_TRUE(fs::is_regular_file(plain));
    EXPECT_EQ(readText(secondMetadata), secondText);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_ / "LumatraceDebug"),
                            fs::directory_iterator()),
              secondDir == firstDir ? 1 : 2);
    expectDelayInDwell(decodeDelay(), 0.2);
    EXPECT_TRUE(startsWith(session_->scanDataWarning(),
                           "Scan data not saved: could not create the folder "))
        << session_->scanDataWarning();
  }

  session_->shutdown();
  expectControllerRestored();
}

// The extraction reduces a large frame by taking each pixel from the source
// pixel at or before it, which would leave every position up to a third of
// a pixel late on both axes, by the reduction's phase at its place; the scan
// must report where the reduced frame has the lights. The strip is still,
// so a motion model thrown by a late frame under load must not move them
// either.
TEST_F(ScanRigTest, PositionsInAReducedFrameSitWhereTheLightsAre) {
  ASSERT_NO_FATAL_FAILURE(open(Prop::kReduced, 100, /*withDebugRoot=*/false));
  std::string error;
  ASSERT_FALSE(session_->runScan(modelName_, &error).empty()) << error;
  const CapturedView& view = session_->state().views.back();
  ASSERT_EQ(view.imageWidth, 1024.0f);
  ASSERT_EQ(view.imageHeight, 130.0f);
  const double scale = view.imageWidth / frame_.width;
  const std::vector<std::size_t> planned = sim::plannedPixels(scenario_);
  const std::vector<sim::ImagePoint> world =
      sim::groundTruth(scenario_, 0, 0, 0.0);
  std::vector<double> errors;
  for (const ViewObservation& o : view.observations) {
    if (o.estimated || o.lightId < 1 || o.lightId > kPixels) continue;
    const sim::ImagePoint& truth =
        world[planned[static_cast<std::size_t>(o.lightId - 1)]];
    errors.push_back(std::hypot(o.x - truth.u * scale, o.y - truth.v * scale));
  }
  ASSERT_GE(errors.size(), static_cast<std::size_t>(kPixels) * 9 / 10);
  std::nth_element(errors.begin(), errors.begin() + errors.size() / 2,
                   errors.end());
  EXPECT_LT(errors[errors.size() / 2], 0.1);
}

// A room lit by mains light: an ambient of 60 that flickers by 25 at 100 Hz,
// which an exposure of 4 ms catches at another phase in every frame, so the
// whole picture swings by about 20 from frame to frame. Calibration, the
// settle probes and the decoder take it for neither noise nor light: the
// room maps as a steady one does.
TEST_F(ScanRigTest, AFlickeringRoomMapsAsASteadyOne) {
  ASSERT_NO_FATAL_FAILURE(
      open(Prop::kSparse, 100, /*withDebugRoot=*/false, [](sim::Scenario& s) {
        s.camera.background = 60;
        s.camera.flickerAmplitude = 25;
        s.camera.flickerHz = 100;
        s.camera.exposureMs = 4;
      }));
  std::string error;
  const std::string modelPath = session_->runScan(modelName_, &error);
  ASSERT_FALSE(modelPath.empty()) << error;
  expectMapped(modelPath);
  const CalibrationResult& calibration = session_->state().calibration;
  ASSERT_TRUE(calibration.valid);
  // The camera's noise of 2 (and what H.264 makes of it), not the swing.
  EXPECT_LE(calibration.noise.spreadMax, 12);
}

// When the motion estimate goes wrong the ids read through it come from
// neighbouring spots: the scan must not report them as a mapping. On this
// lattice the shake also makes the probes' brightness waver, and the
// settle estimate from it often lands a pattern late (0.42 s for 0.23 s):
// the floods' colours must put the delay back.
TEST_F(ScanRigTest, AShakingLatticeStillMapsEveryPixel) {
  ASSERT_NO_FATAL_FAILURE(open(Prop::kShaking, 100, /*withDebugRoot=*/false));
  std::string error;
  ASSERT_FALSE(session_->runScan(modelName_, &error).empty()) << error;
  const CapturedView& view = session_->state().views.back();
  const std::vector<std::size_t> planned = sim::plannedPixels(scenario_);
  const std::vector<sim::ImagePoint> world =
      sim::groundTruth(scenario_, 0, 0, 0.0);
  // Records sit where the reference flood saw the pixels, so the picture's
  // shake at that frame moves them all alike.
  std::vector<double> du;
  std::vector<double> dv;
  for (const ViewObservation& o : view.observations) {
    if (o.estimated || o.lightId < 1 || o.lightId > kPixels) continue;
    const sim::ImagePoint& truth =
        world[planned[static_cast<std::size_t>(o.lightId - 1)]];
    du.push_back(o.x - truth.u);
    dv.push_back(o.y - truth.v);
  }
  ASSERT_EQ(du.size(), static_cast<std::size_t>(kPixels));
  const auto median = [](std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2,
                     values.end());
    return values[values.size() / 2];
  };
  const double offsetU = median(du);
  const double offsetV = median(dv);
  int far = 0;
  std::vector<double> errors;
  for (std::size_t i = 0; i < du.size(); ++i) {
    errors.push_back(std::hypot(du[i] - offsetU, dv[i] - offsetV));
    if (errors.back() > 10.0) ++far;
  }
  EXPECT_EQ(far, 0) << "ids read from a neighbouring spot";
  // Each frame's own shift is measured on the lit spots and taken out, so
  // a pixel's position does not carry the mean shake of the frames its
  // code lights it in (0.7 to 1.1 px here when it did).
  EXPECT_LT(median(errors), 0.4);
}

TEST_F(ScanRigTest, UnderrunKeepsTheCameraRunningAndAnUnnamedScanStillMaps) {
  ASSERT_NO_FATAL_FAILURE(open(Prop::kSparse, 150, /*withDebugRoot=*/false));
  ScanSession::Impl& s = session_->state();
  // Calibration records 11 marks, the scan many more.
  ASSERT_GT(s.frameCount, 20);
  sim::CameraFaults underrun;
  underrun.keepMarkers = 20;
  camera_->setFaults(underrun);
  std::string error;
  EXPECT_EQ(session_->runScan(modelName_, &error), "");
  EXPECT_EQ(error, "scan lost pattern marks (camera underran)");
  EXPECT_EQ(session_->viewCount(), 0u);
  EXPECT_FALSE(session_->summary().valid);
  EXPECT_EQ(textsStartingWith(kMsgSettleProbing), 0);
  const std::int64_t captured = camera_->camera().framesCaptured();
  EXPECT_TRUE([&] {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (camera_->camera().framesCaptured() < captured + 3) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }()) << "the camera stopped";

  // The camera still runs, so the next scan needs no restart. Without a
  // name the scan maps, then has no model to write.
  camera_->setFaults({});
  error.clear();
  EXPECT_EQ(session_->runScan("", &error), "");
  EXPECT_EQ(error, "no scan to write");
  EXPECT_EQ(textsStartingWith(kCalibrationText), 1);
  EXPECT_TRUE(session_->summary().valid);
  EXPECT_EQ(session_->summary().detectedCount,
            static_cast<std::uint32_t>(kPixels));
  EXPECT_TRUE(s.grid);
  EXPECT_EQ(session_->viewCount(), 1u);
  EXPECT_EQ(session_->points2d().size(), static_cast<std::size_t>(kPixels));
  EXPECT_EQ(s.modelName, "");
  EXPECT_EQ(session_->lastScanDir(), "");
  EXPECT_EQ(camera_->recordingPaths().back(),
            platform::pathToWide(platform::temporaryFolder() / "nsc_scan.mp4"));
}

TEST_F(ScanRigTest, LostFramesAreLeftOutUntilNoneIsLeft) {
  ASSERT_NO_FATAL_FAILURE(open(Prop::kSparse, 150));
  // Frames 0 to 3 are the baseline and the floods; 5 shows a bit.
  sim::CameraFaults lostFrame;
  lostFrame.extract = [](sim::AskedFrame* frame,
                         const std::vector<nscwin::CaptureMarker>& markers, int,
                         int recording) {
    const std::size_t lost = 5;
    // The first recording is the calibration's; probes stay readable.
    return !(recording == 2 && lost + 1 < markers.size() &&
             frame->maxDimension > kProbeSize &&
             frame->seconds >= markers[lost].seconds &&
             frame->seconds < markers[lost + 1].seconds);
  };
  camera_->setFaults(lostFrame);
  std::string error;
  const std::string model = session_->runScan(modelName_, &error);
  ASSERT_FALSE(model.empty()) << error;
  EXPECT_EQ(camera_->refusedExtractions(), 1);
  expectMapped(model);
  expectScanData();

  // Frames that all come with padded rows: the first gives the scan its
  // size, yet none is one the decoder can read.
  SCOPED_TRACE("no readable frame");
  ASSERT_TRUE(session_->restartCamera(&error)) << error;
  sim::CameraFaults padded;
  padded.padRowsAbove = kProbeSize;
  camera_->setFaults(padded);
  error.clear();
  EXPECT_EQ(session_->runScan(modelName_, &error), "");
  EXPECT_EQ(error, "could not extract any scan frames");
  // Frames came back, so the scan had a size.
  EXPECT_GT(camera_->paddedFrames(), 0);
  // The results of the scan before are kept.
  EXPECT_EQ(session_->viewCount(), 1u);
  EXPECT_TRUE(session_->summary().valid);
  EXPECT_EQ(session_->points2d().size(), static_cast<std::size_t>(kPixels));
}

// A camera that stalls leaves gaps in its recording, and the frame nearest
// to a pattern's time then shows another pattern. Such frames are left out
// of the decode; a scan that would lose its baseline, a flood or many
// frames fails instead, as does one whose floods never show together.
TEST_F(ScanRigTest, StalledRecordingsAreLeftOutOrFailTheScan) {
  ASSERT_NO_FATAL_FAILURE(open(Prop::kSparse, 150));
  // The frames asked for the patterns first to last (counted in the order
  // the scan asks for them, after the probes) come from 0.4 s later, as
  // after a gap in the recording.
  const auto stallOver = [](int first, int last) {
    auto asked = std::make_shared<int>(0);
    return [first, last, asked](sim::AskedFrame* frame,
                                const std::vector<nscwin::CaptureMarker>&,
                                int earlier, int recording) {
      if (recording < 2) return true;
      if (earlier == 0) *asked = 0;
      if (frame->maxDimension <= kProbeSize) return true;
      const int pattern = (*asked)++;
      if (pattern >= first && pattern <= last) frame->seconds += 0.4;
      return true;
    };
  };
  // Every probe shows the dim baseline or the first flood's light,
  // alternating every 0.1 s, as a camera whose picture froze between them
  // would: the floods never show three colours at once.
  const auto oneFlood = [](sim::AskedFrame* frame,
                           const std::vector<nscwin::CaptureMarker>& markers,
                           int, int recording) {
    if (recording < 2 || frame->maxDimension > kProbeSize ||
        markers.size() < 4) {
      return true;
    }
    // The latency is 150 ms: the baseline shows until 0.15 s after the
    // first flood's marker, the flood from then to 0.35 s.
    const auto tenths = static_cast<long>(
        std::floor((frame->seconds - markers[1].seconds) / 0.1));
    frame->seconds = markers[1].seconds + (tenths % 2 == 0 ? 0.05 : 0.25);
    return true;
  };
  // A camera that delivered no frame for a while stamps the markers sent
  // meanwhile with the last frame's time: the two floods after the first
  // get its marker's time.
  const auto staleMarkers = [](std::vector<nscwin::CaptureMarker>& markers) {
    if (markers.size() > 3) {
      markers[2].seconds = markers[3].seconds = markers[1].seconds;
    }
  };
  // A camera that stalled again and again: a bit frame's marker in every
  // few gets the time of the marker before it.
  const auto oftenStale = [](std::vector<nscwin::CaptureMarker>& markers) {
    for (std::size_t i = 5; i + 1 < markers.size(); i += 4) {
      markers[i].seconds = markers[i - 1].seconds;
    }
  };
  const std::string stalled = "the camera's recording stalled: ";
  const struct {
    const char* name;
    std::function<bool(sim::AskedFrame*,
                       const std::vector<nscwin::CaptureMarker>&, int, int)>
        extract;
    std::function<void(std::vector<nscwin::CaptureMarker>&)> moveMarkers;
    std::string error;  // empty: the scan maps
    // Frames and markers the scan must name among those off time or
    // restamped; a loaded machine that holds up the camera's thread makes
    // it stamp more markers late, and a scan that maps keeps those few.
    std::vector<std::int32_t> offTime;
    std::vector<std::int32_t> restamped;
  } cases[] = {
      {"one bit frame", stallOver(6, 6), nullptr, "", {6}, {}},
      {"stale markers", nullptr, staleMarkers, "", {}, {2, 3}},
      {"markers stale again and again", nullptr, oftenStale, stalled, {}, {}},
      {"a flood", stallOver(2, 2), nullptr, stalled, {}, {}},
      {"a stretch of bit frames", stallOver(8, 20), nullptr, stalled, {}, {}},
      {"one flood only",
       oneFlood,
       nullptr,
       "settle timing failed: the recording never shows the three floods at "
       "one delay",
       {},
       {}},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    // A scan stops the camera once its recording is made.
    if (!std::exchange(first, false)) {
      ASSERT_TRUE(session_->restartCamera(&error)) << error;
    }
    sim::CameraFaults faults;
    faults.extract = c.extract;
    faults.moveMarkers = c.moveMarkers;
    camera_->setFaults(faults);
    const std::string model = session_->runScan(modelName_, &error);
    if (c.error.empty()) {
      ASSERT_FALSE(model.empty()) << error;
      expectMapped(model);
      const JsonValue metadata = readJson(
          platform::pathFromUtf8(session_->lastScanDir()) / "metadata.json");
      // Every frame named is among those listed under `key`, which join
      // `leftOut`.
      std::set<std::int32_t> leftOut;
      const auto expectNamed = [&](const char* key,
                                   const std::vector<std::int32_t>& named) {
        const JsonValue* list = jsonFind(metadata, key);
        EXPECT_TRUE(list != nullptr && list->kind == kArray) << key;
        if (list == nullptr) return;
        std::set<std::int32_t> found;
        std::string listed;
        for (const JsonValue& v : list->array) {
          found.insert(static_cast<std::int32_t>(v.number));
          listed += " " + std::to_string(static_cast<std::int32_t>(v.number));
        }
        for (const std::int32_t index : named) {
          EXPECT_EQ(found.count(index), 1u) << key << ":" << listed;
        }
        leftOut.insert(found.begin(), found.end());
      };
      expectNamed("offTimeFrames", c.offTime);
      expectNamed("restampedMarkers", c.restamped);
      // More than an eighth would have failed the scan.
      EXPECT_LE(leftOut.size() * 8,
                static_cast<std::size_t>(session_->state().frameCount));
    } else {
      EXPECT_EQ(model, "");
      EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
    }
  }
}

// The settle probes find when each pattern has settled, whatever the
// latency of the lights and the camera: the dense prop changes the whole
// picture, the sparse one only the few pixels it lights, and a latency of
// more than twice the dwell still takes each frame from its own pattern.
// Scans that give no result resting on what the camera saw fail, export
// nothing and keep no view; the lights end dark and the session stays
// prepared, so that the cause can be mended and the scan run again.
struct NothingSeenCase {
  const char* name;
  // Applied to the scenario before the rig starts.
  void (*scene)(sim::Scenario&);
  // Set up just before the scan: a camera fault, or the controller
  // stopping at a progress text.
  void (*before)(ScanRigTest* test, sim::FaultyCamera* camera);
  std::vector<std::string> errors;  // one of them
};

class ScanNothingSeenTest
    : public ScanRigTest,
      public ::testing::WithParamInterface<NothingSeenCase> {
 public:
  using ScanRigTest::onFirstText;
  sim::SimulatedRig& rig() { return *rig_; }
  // Stops the controller once it has received `datagrams` more datagrams.
  void stopControllerAfter(std::size_t datagrams) {
    sim::RigController& controller = rig_->controller();
    stopper_ = std::thread(
        [&controller, datagrams, from = controller.datagramCount()] {
          controller.waitForDatagrams(from + datagrams, kWaitMs);
          controller.stop();
        });
  }

 protected:
  void TearDown() override {
    if (stopper_.joinable()) stopper_.join();
    ScanRigTest::TearDown();
  }

 private:
  std::thread stopper_;
};

void PrintTo(const NothingSeenCase& c, std::ostream* out) { *out << c.name; }

void stopControllerAt(ScanNothingSeenTest* test, const std::string& text) {
  test->onFirstText(text, [test] { test->rig().controller().stop(); });
}

const NothingSeenCase kNothingSeen[] = {
    // The strings turned down on the controller: the floods stay below
    // what the decoder takes for a pixel, even at the highest level
    // calibration can pick (this prop maps from about 5 %, where its
    // spots clear the thresholds the measured noise sets).
    {"DimStrings",
     [](sim::Scenario& s) {
       for (auto& port : s.controller.ports) port.brightness = 2;
     },
     nullptr,
     {kMsgNoPatternSeen}},
    // The sensor froze on the first flood while the camera's clock ran on:
    // light, but no code.
    {"PictureFrozenOnAFlood",
     nullptr,
     [](ScanRigTest*, sim::FaultyCamera* camera) {
       sim::CameraFaults frozen;
       auto flood = std::make_shared<std::vector<std::uint8_t>>();
       frozen.picture =
           [flood](nscwin::BgraFrame* frame, const sim::AskedFrame& asked,
                   const std::vector<nscwin::CaptureMarker>& markers) {
             if (asked.maxDimension <= kProbeSize || markers.size() < 5) return;
             if (asked.seconds > markers[1].seconds &&
                 asked.seconds < markers[2].seconds) {
               *flood = frame->pixels;
             } else if (asked.seconds > markers[4].seconds &&
                        flood->size() == frame->pixels.size()) {
               frame->pixels = *flood;
             }
           };
       camera->setFaults(frozen);
     },
     {kMsgNoPixelMeasured}},
    {"ControllerStoppedWhileCalibrating",
     nullptr,
     [](ScanRigTest* test, sim::FaultyCamera*) {
       stopControllerAt(static_cast<ScanNothingSeenTest*>(test),
                        kCalibrationText);
     },
     {kMsgControllerStopped}},
    {"ControllerStoppedWhileRecording",
     nullptr,
     [](ScanRigTest* test, sim::FaultyCamera*) {
       auto* t = static_cast<ScanNothingSeenTest*>(test);
       // Half-way through the patterns, after the light has shown some.
       t->onFirstText("Recording scan patterns",
                      [t] { t->stopControllerAfter(60); });
     },
     {kMsgControllerStopped}},
};

TEST_P(ScanNothingSeenTest, FailsAndExportsNothing) {
  const NothingSeenCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(open(Prop::kSparse, 150, false, c.scene));
  if (c.before != nullptr) c.before(this, camera_);
  const fs::path model =
      platform::temporaryFolder() / modelFileName(modelName_);
  std::string error;
  EXPECT_EQ(session_->runScan(modelName_, &error), "");
  EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), error), c.errors.end())
      << error;
  EXPECT_FALSE(fs::exists(model));
  EXPECT_FALSE(session_->summary().valid);
  EXPECT_EQ(session_->viewCount(), 0u);
  EXPECT_TRUE(session_->points2d().empty());
  EXPECT_TRUE(session_->state().prepared);
  const std::vector<std::uint8_t> dark(
      static_cast<std::size_t>(session_->state().channelCount), 0);
  {
    std::lock_guard<std::mutex> lock(session_->state().frameMutex);
    EXPECT_EQ(session_->state().currentFrame, dark);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Causes, ScanNothingSeenTest, ::testing::ValuesIn(kNothingSeen),
    [](const ::testing::TestParamInfo<NothingSeenCase>& i) {
      return std::string(i.param.name);
    });

// A view must measure a quarter of the pixels it scanned; the text of
// one that measured fewer names the count and what to check.
TEST(TooFewMeasuredTest, AViewMeasuresAQuarterOfItsPixelsOrFails) {
  const std::string ports =
      ", and select only the ports whose pixels are in view";
  const struct {
    std::int64_t measured;
    std::int64_t scanned;
    std::string error;
  } cases[] = {
      {0, 150, kMsgNoPixelMeasured},
      {1, 150,
       "the camera saw only 1 of 150 pixels: check that the prop is lit and "
       "in the camera's view, the strings' brightness on the controller, "
       "and that the room is dark enough, and select only the ports whose "
       "pixels are in view"},
      {37, 150,
       "the camera saw only 37 of 150 pixels: " +
           std::string(kMsgMeasureAdvice) + ports},
      {38, 150, ""},  // 38 x 4 = 152
      {150, 150, ""},
      {1, 4, ""},
      {1, 5,
       "the camera saw only 1 of 5 pixels: " + std::string(kMsgMeasureAdvice) +
           ports},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tooFewMeasuredError(c.measured, c.scanned), c.error)
        << c.measured << " of " << c.scanned;
  }
  EXPECT_EQ(std::string(kMsgNoPixelMeasured),
            "no pixel could be measured: check that the prop is lit and in "
            "the camera's view, the strings' brightness on the controller, "
            "and that the room is dark enough");
  EXPECT_EQ(std::string("no pixel could be measured: ") + kMsgMeasureAdvice,
            kMsgNoPixelMeasured);
}

// A string of 150 pixels hung in columns on rows 9 frame pixels apart,
// down one column and up the next: id 1 alone; ids 2 to 37 in three
// columns of 12; id 38 alone, beside id 37; ids 39 to 150 in eight columns
// of 14. The columns lie 9 frame pixels apart, and 24 where one of those
// groups ends. Each view moves the camera sideways so that the picture's
// right edge falls half-way across such a gap: the view sees the pixels
// before it only.
constexpr int kGroupedPixels = 150;
constexpr double kGroupedStepPx = 9.0;
constexpr double kGroupedGapPx = 24.0;

struct PartView {
  int inView;      // the first pixels the view sees
  double shiftPx;  // how far the picture moves right
};

// In the order the test scans them: 1 (too few), 38 (just enough: 38 x 4 =
// 152), 37 (too few). The edge lies at 319.5.
const PartView kPartViews[] = {
    {1, 319.5 - 92.0}, {38, 319.5 - 158.0}, {37, 319.5 - 134.0}};

void groupedProp(sim::Scenario& s) {
  s.name = "grouped-150";
  s.controller.ports[0].pixelCount = kGroupedPixels;
  const sim::ScenarioCamera& c = s.camera;
  const double depth = s.views[0].t[2];
  s.pixels.clear();
  const struct {
    int height;
    bool gapBefore;
    int firstRow;  // of 0 to 13, from the top
  } columns[] = {{1, false, 0},   {12, true, 0},   {12, false, 11},
                 {12, false, 0},  {1, true, 11},   {14, true, 13},
                 {14, false, 0},  {14, false, 13}, {14, false, 0},
                 {14, false, 13}, {14, false, 0},  {14, false, 13},
                 {14, false, 0}};
  double u = 80.0;
  for (std::size_t k = 0; k < std::size(columns); ++k) {
    if (k > 0) u += columns[k].gapBefore ? kGroupedGapPx : kGroupedStepPx;
    const int step = columns[k].firstRow == 0 ? 1 : -1;
    for (int i = 0; i < columns[k].height; ++i) {
      const int row = columns[k].firstRow + step * i;
      const double v = c.cy + (row - 6.5) * kGroupedStepPx;
      s.pixels.push_back(
          {(u - c.cx) * depth / c.fx, (v - c.cy) * depth / c.fy, 0.0});
    }
  }
  s.views.clear();
  for (const PartView& part : kPartViews) {
    sim::ScenarioView view;
    view.t[0] = part.shiftPx * depth / c.fx;
    s.views.push_back(view);
  }
}

// A view that measured fewer than a quarter of its pixels fails with the
// count, exports nothing and keeps no view, while the earlier views'
// results stay; the session stays prepared, and the next view maps.
TEST_F(ScanRigTest, AViewThatSawTooFewOfItsPixelsFails) {
  // The count must be exact. Through H.264 the colour of the last pixel
  // in the picture spreads into the other colour planes, where the
  // decoder's second look for the first pixel beyond the edge (at its one
  // neighbour's place) can read that pixel's code for its own, one bit
  // apart.
  recordInMemory_ = true;
  ASSERT_NO_FATAL_FAILURE(open(Prop::kSparse, 150, true, groupedProp));
  ASSERT_EQ(session_->state().pixelCount, kGroupedPixels);
  ScanSession::Impl& s = session_->state();
  const fs::path model =
      platform::temporaryFolder() / modelFileName(modelName_);
  const std::vector<std::size_t> planned = sim::plannedPixels(scenario_);
  for (std::size_t v = 0; v < std::size(kPartViews); ++v) {
    const int inView = kPartViews[v].inView;
    SCOPED_TRACE(std::to_string(inView) + " in view");
    rig_->setView(static_cast<int>(v));
    std::string error;
    if (v > 0) {
      ASSERT_TRUE(session_->restartCamera(&error)) << error;
    }
    const std::vector<sim::ImagePoint> truth =
        sim::groundTruth(scenario_, static_cast<int>(v), 0, 0.0);
    int visible = 0;
    for (const std::size_t p : planned) visible += truth[p].visible ? 1 : 0;
    ASSERT_EQ(visible, inView);

    const std::size_t viewsBefore = session_->viewCount();
    const std::vector<PreviewPoint> pointsBefore = session_->points2d();
    const ScanSummary summaryBefore = session_->summary();
    const std::string modelBefore = readText(model);
    const std::string dirBefore = session_->lastScanDir();
    const std::string path = session_->runScan(modelName_, &error);
    if (inView * 4 >= kGroupedPixels) {
      ASSERT_FALSE(path.empty()) << error;
      EXPECT_TRUE(fs::is_regular_file(model));
      const ScanSummary summary = session_->summary();
      EXPECT_TRUE(summary.valid);
      EXPECT_EQ(summary.detectedCount, static_cast<std::uint32_t>(inView));
      EXPECT_EQ(summary.totalCount, static_cast<std::uint32_t>(kGroupedPixels));
      EXPECT_EQ(session_->viewCount(), viewsBefore + 1);
      ASSERT_TRUE(s.grid);
      for (const ViewObservation& o : s.views.back().observations) {
        if (o.estimated) continue;
        ASSERT_GE(o.lightId, 1);
        ASSERT_LE(o.lightId, inView);
        const sim::ImagePoint& p =
            truth[planned[static_cast<std::size_t>(o.lightId - 1)]];
        EXPECT_LT(std::hypot(o.x - p.u, o.y - p.v), kReachPx) << o.lightId;
      }
      continue;
    }
    EXPECT_EQ(path, "");
    EXPECT_EQ(error, tooFewMeasuredError(inView, kGroupedPixels));
    // Nothing of this view: the model file, the summary, the points and
    // the views are the earlier views' (none before the first).
    EXPECT_EQ(readText(model), modelBefore);
    EXPECT_EQ(fs::exists(model), !modelBefore.empty());
    const ScanSummary summary = session_->summary();
    EXPECT_EQ(summary.valid, summaryBefore.valid);
    EXPECT_EQ(summary.detectedCount, summaryBefore.detectedCount);
    EXPECT_EQ(session_->viewCount(), viewsBefore);
    const std::vector<PreviewPoint> points = session_->points2d();
    ASSERT_EQ(points.size(), pointsBefore.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
      EXPECT_EQ(points[i].id, pointsBefore[i].id);
      EXPECT_EQ(points[i].normX, pointsBefore[i].normX);
    }
    EXPECT_EQ(static_cast<bool>(s.grid), viewsBefore > 0);
    // The recording stays in a scan folder of its own, as after the other
    // failures.
    EXPECT_NE(session_->lastScanDir(), dirBefore);
    EXPECT_EQ(
        camera_->recordingPaths().back(),
        platform::pathToWide(platform::pathFromUtf8(session_->lastScanDir()) /
                             "scan.mp4"));
    EXPECT_TRUE(s.prepared);
    const std::vector<std::uint8_t> dark(
        static_cast<std::size_t>(s.channelCount), 0);
    std::lock_guard<std::mutex> lock(s.frameMutex);
    EXPECT_EQ(s.currentFrame, dark);
  }
}

struct SettleCase {
  Prop prop;
  double latencyMs;
};

class SettleProbeTest : public ScanRigTest,
                        public ::testing::WithParamInterface<SettleCase> {};

TEST_P(SettleProbeTest, DelayLandsInTheDwell) {
  ASSERT_NO_FATAL_FAILURE(open(GetParam().prop, GetParam().latencyMs));
  std::string error;
  const std::string model = session_->runScan(modelName_, &error);
  ASSERT_FALSE(model.empty()) << error;
  EXPECT_TRUE(session_->summary().valid);
  expectScanData(/*measured=*/true);
  if (GetParam().prop == Prop::kSparse) expectMapped(model);
}

INSTANTIATE_TEST_SUITE_P(Latencies, SettleProbeTest,
                         ::testing::Values(SettleCase{Prop::kDense, 30.0},
                                           SettleCase{Prop::kDense, 80.0},
                                           SettleCase{Prop::kDense, 120.0},
                                           SettleCase{Prop::kSparse, 500.0}),
                         [](const ::testing::TestParamInfo<SettleCase>& info) {
                           return std::string(info.param.prop == Prop::kSparse
                                                  ? "Sparse"
                                                  : "Dense") +
                                  std::to_string(
                                      static_cast<int>(info.param.latencyMs)) +
                                  "ms";
                         });

TEST(ScanRunTest, RefusesBeforePrepare) {
  auto owned = std::make_unique<sim::VirtualCamera>();
  sim::VirtualCamera* camera = owned.get();
  ScanSession session(std::move(owned), "", "");
  std::string error = "untouched";
  EXPECT_EQ(session.runScan("model", &error), "");
  EXPECT_EQ(error, "not prepared");
  EXPECT_EQ(session.runScan("model", nullptr), "");
  const sim::VirtualCameraCalls calls = camera->calls();
  EXPECT_EQ(calls.lockCameraControls, 0);
  EXPECT_EQ(calls.startRecording, 0);
  EXPECT_EQ(session.viewCount(), 0u);
}

}  // namespace
}  // namespace nsc
