/*
 * Checks the LED world through its public functions: scenario documents are read, refused with
 * exact messages and written back unchanged, and projection and ground truth are compared with
 * hand-worked pinhole numbers. Rendering is driven with chosen channel levels and configurations,
 * then single bytes of the picture are read back. The helpers smallScenario, render, bgrAt and
 * frameMean build a noiseless 64 x 48 scene whose spots sit 10 px apart on row 24, paint view 0 at
 * time 0 into an empty frame, and read blue, green and red or the colour mean. Timing tests push
 * buffers into a ChannelHistory or LedWorld and sample levels, gains and pictures at chosen
 * moments, and the results must not depend on the order of those samples. Only the scenario-file
 * test touches the disk, in its own temporary directory.
 */
#include "sim/rig/led_world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace nsc::sim {
namespace {

using nscwin::BgraFrame;

// ---------------------------------------------------------------------------
// Scenario files.

TEST(ScenarioTest, EmptyDocumentTakesEveryDefault) {
  // A default-constructed Scenario has no pixels and selects nothing, so the 100 positions and the
  // selection of port 0 checked below can only come from the parser filling in what "{}" leaves
  // out.
  Scenario s;
  std::string error;
  ASSERT_TRUE(parseScenario("{}", &s, &error)) << error;
  EXPECT_EQ(s.name, "scenario");
  EXPECT_EQ(s.seed, 1u);
  EXPECT_EQ(s.controller.platform, "Orvel-P16");
  EXPECT_EQ(s.controller.version, "7.2");
  EXPECT_EQ(s.controller.universeFile, "present");
  ASSERT_EQ(s.controller.ports.size(), 1u);
  const LedPort& port = s.controller.ports[0];
  EXPECT_EQ(port.portNumber, 0);
  EXPECT_EQ(port.pixelCount, 100);
  EXPECT_EQ(port.startChannel, 1);
  EXPECT_EQ(port.colorOrder, "RGB");
  EXPECT_EQ(port.brightness, 50);
  EXPECT_EQ(s.select, std::vector<int>{0});
  // The missing "pixels" becomes matrixLayout of the ports' 100 pixels less 0 null pixels.
  ASSERT_EQ(s.pixels.size(), 100u);
  EXPECT_EQ(s.camera.width, 1280);
  EXPECT_EQ(s.camera.height, 720);
  EXPECT_EQ(s.camera.latencyMs, 100);
  EXPECT_EQ(s.camera.riseMs, 30);
  EXPECT_EQ(s.camera.peak, 400);
  EXPECT_EQ(s.camera.crosstalk[1][1], 1);
  EXPECT_EQ(s.camera.crosstalk[1][0], 0);
  EXPECT_EQ(s.camera.brightnessSpread, 0);
  EXPECT_EQ(s.camera.spotDiscRadiusPx, 0);
  EXPECT_EQ(s.camera.flickerAmplitude, 0);
  EXPECT_EQ(s.camera.flickerHz, 100);
  EXPECT_EQ(s.camera.exposureMs, 0);
  EXPECT_EQ(s.camera.autoExposureSec, 0);
  ASSERT_EQ(s.views.size(), 1u);
  EXPECT_EQ(s.views[0].t[2], 3);

  // The built-in scenario is the same: a 10 x 10 matrix, 0.1 m apart.
  const Scenario d = defaultScenario();
  ASSERT_EQ(d.pixels.size(), 100u);
  // matrixLayout(100) takes 10 columns; centred and 0.1 m apart, the first column and row sit at
  // -(10 - 1) / 2 × 0.1 = -0.45 and the last at +0.45.
  EXPECT_DOUBLE_EQ(d.pixels[0].x, -0.45);
  EXPECT_DOUBLE_EQ(d.pixels[0].y, -0.45);
  EXPECT_DOUBLE_EQ(d.pixels[99].x, 0.45);
  EXPECT_DOUBLE_EQ(d.pixels[99].y, 0.45);
  // Indices 10 and 11 are the first two pixels of the second row, so their x differ by one
  // spacing.
  EXPECT_DOUBLE_EQ(d.pixels[11].x - d.pixels[10].x, 0.1);
  EXPECT_EQ(d.select, s.select);
}

TEST(ScenarioTest, ReadsGivenFields) {
  // Port 3 holds 3 pixels with 1 null pixel and port 5 holds 1, so the document must give exactly
  // 2 + 1 = 3 positions; "select" is absent, so both ports with pixels are selected.
  const std::string text = R"({
    "name": "two-ports", "seed": 42,
    "controller": {"platform": "BeagleRig", "user": "u", "password": "p",
      "universeFile": "fails",
      "ports": [
        {"portNumber": 3, "pixelCount": 3, "startChannel": 0,
         "colorOrder": "GRB", "nullNodes": 1, "brightness": 100},
        {"portNumber": 5, "pixelCount": 1, "colorOrder": "RGBW"}]},
    "pixels": [[0, 0, 0], [0.1, 0, 0], [0.2, 0.5, -1]],
    "camera": {"width": 64, "fps": 60, "noise": 0,
               "crosstalk": [[1, 0.5, 0], [0, 1, 0], [0, 0, 2]]},
    "views": [{}, {"t": [1, 2, 4], "driftPxPerSec": [1, -2], "shakePx": 0.5}]
  })";
  Scenario s;
  std::string error;
  ASSERT_TRUE(parseScenario(text, &s, &error)) << error;
  EXPECT_EQ(s.name, "two-ports");
  EXPECT_EQ(s.seed, 42u);
  EXPECT_EQ(s.controller.platform, "BeagleRig");
  // hostName is not in the document and keeps its default, as does port 5's brightness below.
  EXPECT_EQ(s.controller.hostName, "rig");
  EXPECT_EQ(s.controller.password, "p");
  EXPECT_EQ(s.controller.universeFile, "fails");
  ASSERT_EQ(s.controller.ports.size(), 2u);
  EXPECT_EQ(s.controller.ports[0].portNumber, 3);
  EXPECT_EQ(s.controller.ports[0].nullNodes, 1);
  EXPECT_EQ(s.controller.ports[0].colorOrder, "GRB");
  EXPECT_EQ(s.controller.ports[1].colorOrder, "RGBW");
  EXPECT_EQ(s.controller.ports[1].brightness, 50);
  EXPECT_EQ(s.select, (std::vector<int>{3, 5}));
  ASSERT_EQ(s.pixels.size(), 3u);
  EXPECT_EQ(s.pixels[2].z, -1);
  EXPECT_EQ(s.camera.width, 64);
  EXPECT_EQ(s.camera.height, 720);
  EXPECT_EQ(s.camera.fps, 60);
  EXPECT_EQ(s.camera.noise, 0);
  EXPECT_EQ(s.camera.crosstalk[0][1], 0.5);
  EXPECT_EQ(s.camera.crosstalk[2][2], 2);
  ASSERT_EQ(s.views.size(), 2u);
  EXPECT_EQ(s.views[0].t[2], 3);
  EXPECT_EQ(s.views[1].t[1], 2);
  EXPECT_EQ(s.views[1].driftPxPerSec[1], -2);
  EXPECT_EQ(s.views[1].shakePx, 0.5);
  // The second view gives only t, drift and shake, so its rotation stays the identity, whose
  // middle element is 1.
  EXPECT_EQ(s.views[1].R[4], 1);
}

TEST(ScenarioTest, WrittenDocumentReadsBackTheSameScenario) {
  // The values stress the writer: a quote and a non-ASCII letter need escaping, the seed 2^53 - 1
  // is the largest whole number a double holds exactly, and 1/3, 1e-7 and 29.97 only come back
  // equal if the shortest round-tripping form is written.
  Scenario s = defaultScenario();
  s.name = "quote \" and \u00e9";
  s.seed = 9007199254740991u;
  s.controller.platform = "BeagleRig";
  s.controller.user = "u";
  s.controller.password = "p w";
  s.controller.universeFile = "fails";
  // Aggregate order is portNumber, pixelCount, startChannel, colorOrder, nullNodes, brightness:
  // port 3 lights 3 - 1 = 2 pixels and port 5 lights 2, matching the four positions below.
  s.controller.ports = {{3, 3, 0, "GRB", 1, 100}, {5, 2, 9, "RGBW", 0, 7}};
  s.select = {5};
  s.pixels = {{0.1, -0.2, 1e-7}, {1.0 / 3, 2, 3}, {-4, 5.5, 6}, {7, 8, 9}};
  s.camera.fps = 29.97;
  s.camera.cx = -1.25;
  s.camera.latencyMs = 250;
  s.camera.crosstalk = {{{1, 0.1, 0}, {0.2, 1, 0}, {0, 0.3, 0.9}}};
  s.camera.brightnessSpread = 0.4;
  s.camera.spotDiscRadiusPx = 3.5;
  s.camera.flickerAmplitude = 25;
  s.camera.flickerHz = 120;
  s.camera.exposureMs = 4;
  s.camera.autoExposureSec = 2;
  ScenarioView second;
  second.R = {0, 0, 1, 0, 1, 0, -1, 0, 0};
  second.t = {0.5, -0.25, 4};
  second.driftPxPerSec = {0.1, -3};
  second.shakePx = 0.75;
  s.views.push_back(second);

  const std::string text = scenarioJson(s);
  Scenario back;
  std::string error;
  ASSERT_TRUE(parseScenario(text, &back, &error)) << error << "\n" << text;
  // Writing the parsed scenario again must give the identical text, so the writer's output is
  // stable as well as readable.
  EXPECT_EQ(scenarioJson(back), text);
  EXPECT_EQ(back.name, s.name);
  EXPECT_EQ(back.seed, s.seed);
  EXPECT_EQ(back.controller.password, "p w");
  EXPECT_EQ(back.controller.universeFile, "fails");
  ASSERT_EQ(back.controller.ports.size(), 2u);
  EXPECT_EQ(back.controller.ports[0].nullNodes, 1);
  EXPECT_EQ(back.controller.ports[1].startChannel, 9);
  EXPECT_EQ(back.controller.ports[1].brightness, 7);
  EXPECT_EQ(back.controller.ports[1].colorOrder, "RGBW");
  EXPECT_EQ(back.select, s.select);
  ASSERT_EQ(back.pixels.size(), s.pixels.size());
  EXPECT_EQ(back.pixels[0].z, 1e-7);
  EXPECT_EQ(back.pixels[1].x, 1.0 / 3);
  EXPECT_EQ(back.camera.fps, 29.97);
  EXPECT_EQ(back.camera.cx, -1.25);
  EXPECT_EQ(back.camera.latencyMs, 250);
  EXPECT_EQ(back.camera.crosstalk, s.camera.crosstalk);
  EXPECT_EQ(back.camera.brightnessSpread, 0.4);
  EXPECT_EQ(back.camera.spotDiscRadiusPx, 3.5);
  EXPECT_EQ(back.camera.flickerAmplitude, 25);
  EXPECT_EQ(back.camera.flickerHz, 120);
  EXPECT_EQ(back.camera.exposureMs, 4);
  EXPECT_EQ(back.camera.autoExposureSec, 2);
  ASSERT_EQ(back.views.size(), 2u);
  EXPECT_EQ(back.views[1].R, second.R);
  EXPECT_EQ(back.views[1].t, second.t);
  EXPECT_EQ(back.views[1].driftPxPerSec, second.driftPxPerSec);
  EXPECT_EQ(back.views[1].shakePx, 0.75);
}

TEST(ScenarioTest, RefusesBadDocumentsNamingFieldAndExpectation) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Each message is "<sourceName>: <field path>: <expectation>", the path using dots for objects
  // and [i] for array elements. The default port's 100 pixels are why one position is refused as
  // "expected 100", and a port without portNumber is port 0, so a second port 0 collides.
  const Case cases[] = {
      {"not json", "scenario.json: not valid JSON"},
      {"[1, 2]", "scenario.json: expected a JSON object"},
      {R"({"colour": 1})", "scenario.json: colour: unknown field"},
      {R"({"camera": {"fps": "30"}})",
       "scenario.json: camera.fps: expected a number"},
      {R"({"camera": {"latencyMS": 100}})",
       "scenario.json: camera.latencyMS: unknown field"},
      {R"({"camera": {"width": 0}})",
       "scenario.json: camera.width: expected a whole number from 1 to 8192"},
      {R"({"camera": {"spotSigmaPx": 0}})",
       "scenario.json: camera.spotSigmaPx: expected a number above 0"},
      {R"({"camera": {"brightnessSpread": 0.95}})",
       "scenario.json: camera.brightnessSpread: expected a number from 0 to "
       "0.9"},
      {R"({"camera": {"spotDiscRadiusPx": -1}})",
       "scenario.json: camera.spotDiscRadiusPx: expected a number from 0 to "
       "50"},
      {R"({"camera": {"flickerAmplitude": -2}})",
       "scenario.json: camera.flickerAmplitude: expected a number of at "
       "least 0"},
      {R"({"camera": {"flickerHz": 0}})",
       "scenario.json: camera.flickerHz: expected a number above 0"},
      {R"({"camera": {"exposureMs": -4}})",
       "scenario.json: camera.exposureMs: expected a number of at least 0"},
      {R"({"camera": {"autoExposureSec": "slow"}})",
       "scenario.json: camera.autoExposureSec: expected a number"},
      {R"({"camera": {"crosstalk": [[1, 0, 0], [0, 1, 0], [0, 0, "x"]]}})",
       "scenario.json: camera.crosstalk[2][2]: expected a number"},
      {R"({"seed": 1.5})",
       "scenario.json: seed: expected a whole number of at least 0"},
      {R"({"name": 7})", "scenario.json: name: expected a text"},
      {R"({"views": [{"R": [1, 0, 0]}]})",
       "scenario.json: views[0].R: expected an array of 9 numbers"},
      {R"({"views": []})",
       "scenario.json: views: expected an array of at least one view"},
      {R"({"controller": "rig"})",
       "scenario.json: controller: expected an object"},
      {R"({"controller": {"universeFile": "maybe"}})",
       "scenario.json: controller.universeFile: expected \"present\", "
       "\"absent\" or \"fails\""},
      {R"({"controller": {"ports": [{"colorOrder": "RGGB"}]}})",
       "scenario.json: controller.ports[0].colorOrder: expected a colour "
       "order such as \"RGB\", \"GRB\" or \"RGBW\""},
      {R"({"controller": {"ports": [{"pixelCount": 2, "nullNodes": 3}]}})",
       "scenario.json: controller.ports[0].nullNodes: expected at most the "
       "port's pixelCount (2)"},
      {R"({"controller": {"ports": [{"pixelCount": 1},
                                    {"portNumber": 0, "pixelCount": 1}]}})",
       "scenario.json: controller.ports[1].portNumber: expected a port "
       "number no other port has"},
      {R"({"pixels": [[0, 0, 0]]})",
       "scenario.json: pixels: expected 100 positions (the ports' pixels "
       "less their null pixels), found 1"},
      {R"({"controller": {"ports": [{"pixelCount": 3, "nullNodes": 1}]},
           "pixels": [[0, 0, 0], [1, 0, 0], [2, 0, 0]]})",
       "scenario.json: pixels: expected 2 positions (the ports' pixels less "
       "their null pixels), found 3"},
      {R"({"pixels": [[0, 0]]})",
       "scenario.json: pixels[0]: expected an array of 3 numbers"},
      {R"({"select": [3]})",
       "scenario.json: select[0]: expected the number of a port in "
       "controller.ports"},
  };
  for (const Case& c : cases) {
    Scenario s;
    // No case's document sets this name, so it shows whether a refused document wrote anything
    // into the scenario; on failure the scenario must stay as it was.
    s.name = "untouched";
    std::string error;
    EXPECT_FALSE(parseScenario(c.text, &s, &error, "scenario.json")) << c.text;
    EXPECT_EQ(error, c.message) << c.text;
    EXPECT_EQ(s.name, "untouched") << c.text;
  }
}

TEST(ScenarioTest, LoadScenarioNamesTheFile) {
  // The steady clock's tick count makes the directory name differ between runs, so leftovers of an
  // earlier run are not read.
  const auto stamp =
      std::chrono::steady_clock::now().time_since_epoch().count();
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("led_world_test_" + std::to_string(stamp));
  std::filesystem::create_directories(dir);
  const std::string good = (dir / "good.json").string();
  const std::string bad = (dir / "bad.json").string();
  // Each temporary ofstream is flushed and closed at the end of its statement, so the file is
  // complete before it is loaded.
  std::ofstream(good) << R"({"name": "from-file", "camera": {"fps": 25}})";
  std::ofstream(bad) << R"({"camera": {"fps": true}})";

  Scenario s;
  std::string error;
  ASSERT_TRUE(loadScenario(good, &s, &error)) << error;
  EXPECT_EQ(s.name, "from-file");
  EXPECT_EQ(s.camera.fps, 25);

  EXPECT_FALSE(loadScenario(bad, &s, &error));
  // loadScenario passes the path as the source name, so the message starts with the full path
  // rather than "scenario".
  EXPECT_EQ(error, bad + ": camera.fps: expected a number");

  const std::string missing = (dir / "missing.json").string();
  EXPECT_FALSE(loadScenario(missing, &s, &error));
  // A file that cannot be opened fails before any parsing, and the earlier successful load stays
  // in `s`.
  EXPECT_EQ(error, missing + ": could not be opened");
  EXPECT_EQ(s.name, "from-file");
  std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------
// Projection and ground truth.

TEST(LedWorldProjectionTest, ProjectsKnownPoints) {
  const ScenarioCamera camera;  // fx = fy = 1100, centre (640, 360)
  ScenarioView turned;          // 90 degrees about y
  turned.R = {0, 0, 1, 0, 1, 0, -1, 0, 0};
  struct Case {
    ScenarioView view;
    Vec3 point;
    double u, v;
    bool visible;
  };
  // Worked: the default view gives Xc = X + (0, 0, 3), so (0.3, -0.15, 0) gives u = 1100 × 0.3 / 3
  // + 640 = 750 and v = 1100 × -0.15 / 3 + 360 = 305; the turned view maps (1, 0.2, 0.5) to Xc =
  // (0.5, 0.2, 2), u = 915, v = 470. Points with Xc.z = -1 and Xc.z = 0 are not in front and give
  // (0, 0).
  const Case cases[] = {
      {ScenarioView{}, {0, 0, 0}, 640, 360, true},            // optical axis
      {ScenarioView{}, {0, 0, 5}, 640, 360, true},            // farther along
      {ScenarioView{}, {0.3, -0.15, 0}, 750, 305, true},      // off axis
      {ScenarioView{}, {0.3, 0.3, 2.5}, 700, 420, true},      // deeper
      {turned, {1, 0.2, 0.5}, 915, 470, true},                // rotated view
      {ScenarioView{}, {2, 0, 0}, 1373.3333333, 360, false},  // off the sensor
      {ScenarioView{}, {0, 0, -4}, 0, 0, false},              // behind
      {ScenarioView{}, {0, 0, -3}, 0, 0, false},              // in the lens
  };
  for (const Case& c : cases) {
    const ImagePoint p = projectPoint(camera, c.view, c.point);
    EXPECT_EQ(p.visible, c.visible) << c.point.x << "," << c.point.z;
    // Positions are compared for invisible points too, so a point off the sensor must still carry
    // its projected u, here 1373.3 beyond width - 0.5 = 1279.5.
    EXPECT_NEAR(p.u, c.u, 1e-6);
    EXPECT_NEAR(p.v, c.v, 1e-6);
  }
}

TEST(LedWorldProjectionTest, SensorEdgeUsesPixelCentres) {
  ScenarioCamera camera;
  camera.width = 10;
  camera.height = 10;
  camera.fx = camera.fy = 1;
  camera.cx = camera.cy = 0;
  const ScenarioView view;  // z = 3 for points in the z = 0 plane
  // With f = 1 and centre 0, u = X / 3: -1.5 gives -0.5, the inclusive lower edge; 28.5 gives 9.5
  // = width - 0.5, the excluded upper edge; 28.4 gives about 9.47, inside.
  EXPECT_TRUE(projectPoint(camera, view, {-1.5, -1.5, 0}).visible);  // -0.5
  EXPECT_FALSE(projectPoint(camera, view, {28.5, 0, 0}).visible);    // 9.5
  EXPECT_FALSE(projectPoint(camera, view, {0, 28.5, 0}).visible);
  EXPECT_TRUE(projectPoint(camera, view, {28.4, 28.4, 0}).visible);
  // The origin projects to u = 0; a shift of -0.6 moves it past -0.5 off the sensor, so shifts
  // count toward visibility.
  EXPECT_FALSE(projectPoint(camera, view, {0, 0, 0}, -0.6, 0).visible);
}

TEST(LedWorldProjectionTest, GroundTruthCarriesDriftAndShake) {
  Scenario s = defaultScenario();
  s.pixels = {{0, 0, 0}, {0.3, -0.15, 0}};
  // The port's pixel count must match the two positions given.
  s.controller.ports[0].pixelCount = 2;
  ScenarioView drifting;
  drifting.driftPxPerSec = {10, -4};
  ScenarioView shaking;
  shaking.shakePx = 2;
  s.views = {ScenarioView{}, drifting, shaking};

  auto truth = groundTruth(s, 1, 7, 2.5);
  ASSERT_EQ(truth.size(), 2u);
  // Drift of (10, -4) px/s for 2.5 s moves every point by (25, -10): (640, 360) to (665, 350) and
  // (750, 305) to (775, 295).
  EXPECT_NEAR(truth[0].u, 665, 1e-9);
  EXPECT_NEAR(truth[0].v, 350, 1e-9);
  EXPECT_NEAR(truth[1].u, 775, 1e-9);
  EXPECT_NEAR(truth[1].v, 295, 1e-9);
  truth = groundTruth(s, 0, 7, 2.5);
  EXPECT_NEAR(truth[0].u, 640, 1e-9);

  // Shake: a fixed shift per frame whatever the order of the calls, the
  // same for every pixel, and of the asked spread.
  const auto later = pictureShift(s, 2, 11, 0);
  const auto first = pictureShift(s, 2, 10, 0);
  EXPECT_EQ(pictureShift(s, 2, 11, 0), later);
  EXPECT_NE(first, later);
  truth = groundTruth(s, 2, 10, 0);
  // The two pixels stay 110 px apart, as unshaken, so one shift is applied to the whole picture.
  EXPECT_NEAR(truth[1].u - truth[0].u, 110, 1e-9);
  EXPECT_NEAR(truth[0].u, 640 + first[0], 1e-9);
  double sum = 0, squares = 0;
  constexpr int kFrames = 4000;
  // Both axes are pooled into 8000 draws, enough for the sample mean and standard deviation of a
  // Gaussian of sd 2 to land within 0.1 of 0 and 2.
  for (int f = 0; f < kFrames; ++f) {
    const auto shift = pictureShift(s, 2, f, 0);
    sum += shift[0] + shift[1];
    squares += shift[0] * shift[0] + shift[1] * shift[1];
  }
  const double mean = sum / (2 * kFrames);
  const double sd = std::sqrt(squares / (2 * kFrames) - mean * mean);
  EXPECT_NEAR(mean, 0, 0.1);
  EXPECT_NEAR(sd, 2, 0.1);
}

// ---------------------------------------------------------------------------
// Rendering.

// A small noiseless camera (64 x 48, f = 100, centre (32, 24)) looking at
// one port of `pixelCount` pixels in a row along x, 0.3 m apart from
// x = -0.3 (10 px apart from u = 22, at v = 24). The port starts at
// channel 0 with brightness 100.
Scenario smallScenario(std::string colorOrder = "RGB", int pixelCount = 3) {
  // 0.3 m seen from 3 m in front becomes 100 × 0.3 / 3 = 10 px; with noise 0 and no shake every
  // painted value is exact, so the tests below can compare whole bytes with equality.
  Scenario s;
  s.camera.width = 64;
  s.camera.height = 48;
  s.camera.fx = s.camera.fy = 100;
  s.camera.cx = 32;
  s.camera.cy = 24;
  s.camera.noise = 0;
  s.camera.background = 8;
  s.camera.peak = 255;  // centre value = level
  LedPort port;
  port.pixelCount = pixelCount;
  port.startChannel = 0;
  port.colorOrder = std::move(colorOrder);
  port.brightness = 100;
  s.controller.ports = {port};
  for (int i = 0; i < pixelCount; ++i)
    s.pixels.push_back({-0.3 + 0.3 * i, 0, 0});
  s.select = {0};
  return s;
}

// Blue, green, red of the pixel at (x, y).
std::array<int, 3> bgrAt(const BgraFrame& frame, int x, int y) {
  // Rows are stride bytes apart and each pixel holds four bytes in blue, green, red, alpha order,
  // so the pixel's first three bytes are returned.
  const std::size_t at = static_cast<std::size_t>(y) * frame.stride + x * 4;
  return {frame.pixels[at], frame.pixels[at + 1], frame.pixels[at + 2]};
}

BgraFrame render(const Scenario& s, const std::vector<float>& levels,
                 std::int64_t frameIndex = 0) {
  // An empty frame is sized to the sensor, 64 x 48 for smallScenario; the configuration is the
  // scenario's own ports, the time 0 and the gain 1.
  BgraFrame frame;
  renderFrame(s, 0, s.controller.ports, levels, frameIndex, 0, &frame);
  return frame;
}

TEST(LedWorldRenderTest, SingleLitPixelMakesSpotAtItsProjection) {
  Scenario s = smallScenario();
  s.camera.peak = 400;
  s.pixels[1] = {0.3, 0.12, 0};  // u = 42, v = 28
  // Pixel 1's channels start at 0 + 1 × 3, so only its red emitter gets level 100; the other two
  // pixels stay dark.
  const BgraFrame frame = render(s, {0, 0, 0, 100, 0, 0, 0, 0, 0});
  ASSERT_EQ(frame.width, 64);
  ASSERT_EQ(frame.height, 48);
  // The stride is 4 × 64 bytes, with no padding between rows.
  ASSERT_EQ(frame.stride, 256);
  ASSERT_EQ(frame.pixels.size(), 64u * 48 * 4);

  int bestX = -1, bestY = -1, best = -1;
  for (int y = 0; y < frame.height; ++y) {
    for (int x = 0; x < frame.width; ++x) {
      const int red = bgrAt(frame, x, y)[2];
      if (red > best) best = red, bestX = x, bestY = y;
      EXPECT_EQ(frame.pixels[y * frame.stride + x * 4 + 3], 255);
    }
  }
  EXPECT_EQ(bestX, 42);
  EXPECT_EQ(bestY, 28);
  // 400 × 100 / 255 = 156.9 at the exact centre, plus the background 8, rounds to 165.
  EXPECT_EQ(best, static_cast<int>(std::lround(400 * 100 / 255.0 + 8)));
  EXPECT_EQ(bgrAt(frame, 42, 28)[0], 8);  // blue: background only
  EXPECT_EQ(bgrAt(frame, 42, 28)[1], 8);
  // One pixel from the centre a Gaussian of sigma 1.5 keeps exp(-1 / 4.5) ≈ 0.80 of the top; the
  // 0.51 tolerance allows for rounding to a whole value.
  const double beside = 400 * 100 / 255.0 * std::exp(-1 / (2 * 1.5 * 1.5));
  EXPECT_NEAR(bgrAt(frame, 43, 28)[2], beside + 8, 0.51);
  EXPECT_EQ(bgrAt(frame, 42 + 7, 28)[2], 8);  // beyond 4 sigma
  EXPECT_EQ(bgrAt(frame, 0, 0), (std::array<int, 3>{8, 8, 8}));
}

TEST(LedWorldRenderTest, SpotsAddUpAndClip) {
  Scenario s = smallScenario("RGB", 2);
  // Both pixels share a position, so their spots add at (22, 24) before the sum is clipped.
  s.pixels[1] = s.pixels[0];
  s.camera.peak = 400;
  // 400 x 90 / 255 + 8 = 149.2; 800 x 100 / 255 + 8 = 321.7 saturates.
  EXPECT_EQ(bgrAt(render(s, {50, 0, 0, 40, 0, 0}), 22, 24)[2], 149);
  EXPECT_EQ(bgrAt(render(s, {100, 0, 0, 100, 0, 0}), 22, 24)[2], 255);
}

TEST(LedWorldRenderTest, ColourOrderReordersChannelData) {
  struct Case {
    const char* physical;
    const char* configured;
    std::vector<float> channels;
    std::array<int, 3> rgb;  // camera red, green, blue above background
  };
  // Worked for BRG configured as RGB: letter j of "RGB" picks channel +j, so the emitters blue,
  // red, green show 10, 50, 90 and the camera sees red 50, green 90, blue 10. A white emitter adds
  // its level to all three colours: W at 30 turns 10, 50, 90 into 40, 80, 120.
  const Case cases[] = {
      // The scan configuration says RGB: channel +0 lights a GRB pixel's
      // green emitter, +1 red, +2 blue.
      {"GRB", "RGB", {10, 50, 90}, {50, 10, 90}},
      {"GRB", "GRB", {10, 50, 90}, {10, 50, 90}},  // true colours again
      {"BRG", "RGB", {10, 50, 90}, {50, 90, 10}},
      {"RBG", "RGB", {10, 50, 90}, {10, 90, 50}},
      {"RGB", "GRB", {10, 50, 90}, {50, 10, 90}},
      {"RGBW", "RGBW", {10, 50, 90, 30}, {40, 80, 120}},
      {"GRBW", "RGBW", {10, 50, 90, 30}, {80, 40, 120}},
  };
  for (const Case& c : cases) {
    Scenario s = smallScenario(c.physical, 1);
    std::vector<LedPort> configuration = s.controller.ports;
    configuration[0].colorOrder = c.configured;
    BgraFrame frame;
    renderFrame(s, 0, configuration, c.channels, 0, 0, &frame);
    const auto bgr = bgrAt(frame, 22, 24);
    // The background 8 is taken off each colour so that only the pixel's own light is compared.
    EXPECT_EQ((std::array<int, 3>{bgr[2] - 8, bgr[1] - 8, bgr[0] - 8}), c.rgb)
        << c.physical << " configured " << c.configured;
  }
}

TEST(LedWorldRenderTest, CrosstalkMixesEmittedColours) {
  Scenario s = smallScenario("RGB", 1);
  // Each column is what one emitted colour adds to camera red, green and blue: red at 100 gives
  // (100, 10, 0), green (20, 100, 30), blue (0, 0, 50).
  s.camera.crosstalk = {{{1, 0.2, 0}, {0.1, 1, 0}, {0, 0.3, 0.5}}};
  struct Case {
    std::vector<float> channels;
    std::array<int, 3> rgb;
  };
  const Case cases[] = {
      {{100, 0, 0}, {100, 10, 0}},
      {{0, 100, 0}, {20, 100, 30}},
      {{0, 0, 100}, {0, 0, 50}},
  };
  for (const Case& c : cases) {
    const auto bgr = bgrAt(render(s, c.channels), 22, 24);
    EXPECT_EQ((std::array<int, 3>{bgr[2] - 8, bgr[1] - 8, bgr[0] - 8}), c.rgb)
        << c.channels[0] << "," << c.channels[1] << "," << c.channels[2];
  }
}

TEST(LedWorldRenderTest, AppliesControllerSettings) {
  // The prop: one port of 4 pixels, the first a null pixel, so three
  // positions (u = 22, 32, 42) for physical pixels 1, 2, 3.
  Scenario s = smallScenario("RGB", 4);
  s.controller.ports[0].nullNodes = 1;
  s.pixels.pop_back();
  struct Case {
    const char* what;
    int startChannel;
    int pixelCount;
    int nullNodes;
    int brightness;
    int litChannel;  // set to 200
    int litX;        // where the red spot shows, -1 for nowhere
    int red;         // its value above background
  };
  // Worked: with start 30, channel 36 is 30 + 2 × 3, the red of physical pixel 2 at u = 32, while
  // channel 6 lies before the port's data. Two configured null pixels skip physical pixel 1
  // although the prop has only one; a configured count of 3 leaves pixel 3, at channel 9, outside.
  const Case cases[] = {
      {"first real pixel", 0, 4, 0, 100, 3, 22, 200},
      {"last pixel", 0, 4, 0, 100, 9, 42, 200},
      {"null pixel stays dark", 0, 4, 0, 100, 0, -1, 0},
      {"start channel moves the data", 30, 4, 0, 100, 36, 32, 200},
      {"data before the start channel", 30, 4, 0, 100, 6, -1, 0},
      {"half brightness", 0, 4, 0, 50, 3, 22, 100},
      {"brightness 0", 0, 4, 0, 0, 3, -1, 0},
      {"beyond the configured pixels", 0, 3, 0, 100, 9, -1, 0},
      {"configured null pixels", 0, 4, 2, 100, 3, -1, 0},
  };
  for (const Case& c : cases) {
    std::vector<LedPort> configuration = s.controller.ports;
    configuration[0].startChannel = c.startChannel;
    configuration[0].pixelCount = c.pixelCount;
    configuration[0].nullNodes = c.nullNodes;
    configuration[0].brightness = c.brightness;
    // 64 channels cover the highest lit channel, 36, and every pixel's channels in every case.
    std::vector<float> levels(64, 0);
    levels[c.litChannel] = 200;
    BgraFrame frame;
    renderFrame(s, 0, configuration, levels, 0, 0, &frame);
    for (int x : {22, 32, 42}) {
      EXPECT_EQ(bgrAt(frame, x, 24)[2] - 8, x == c.litX ? c.red : 0)
          << c.what << " at " << x;
    }
  }
  // A configuration without the port leaves it dark.
  BgraFrame frame;
  LedPort other = s.controller.ports[0];
  other.portNumber = 1;
  // Only the port number differs, and a scenario port lights only through a configured port of the
  // same number, so full channel data still leaves it dark.
  renderFrame(s, 0, {other}, std::vector<float>(12, 255), 0, 0, &frame);
  EXPECT_EQ(bgrAt(frame, 22, 24)[2], 8);
}

TEST(LedWorldRenderTest, KeepsTheSizeOfAFrameItIsGiven) {
  const Scenario s = smallScenario();
  BgraFrame frame;
  frame.width = 32;
  frame.height = 30;
  frame.stride = 128;
  frame.pixels.assign(32 * 30 * 4, 0);
  frame.timestamp = 1.25;
  renderFrame(s, 0, s.controller.ports, {200, 0, 0}, 0, 0, &frame);
  EXPECT_EQ(frame.width, 32);
  EXPECT_EQ(frame.height, 30);
  EXPECT_EQ(frame.pixels.size(), 32u * 30 * 4);
  // Only the pixel bytes are written, so the timestamp survives.
  EXPECT_EQ(frame.timestamp, 1.25);
  // Projection still uses the scenario camera's centre (32, 24), so the spot lands at (22, 24),
  // inside the smaller frame: 200 + 8.
  EXPECT_EQ(bgrAt(frame, 22, 24)[2], 208);
  EXPECT_EQ(frame.pixels[3], 255);
}

TEST(LedWorldRenderTest, DefaultScenarioShowsEveryPixelAtItsGroundTruth) {
  const Scenario s = defaultScenario();
  LedWorld world(s);
  // The default port starts at channel 1, so its 100 RGB pixels use channels 1 to 300 and 301
  // bytes reach every one; pushed at 0, they have fully risen by 1.0 s less the 100 ms latency.
  world.history().push(0, std::vector<std::uint8_t>(301, 255));
  BgraFrame frame;
  world.render(0, 3, 1.0, &frame);
  ASSERT_EQ(frame.width, 1280);
  ASSERT_EQ(frame.height, 720);
  const auto truth = groundTruth(s, 0, 3, 1.0);
  ASSERT_EQ(truth.size(), 100u);
  for (const ImagePoint& p : truth) {
    ASSERT_TRUE(p.visible);
    const int x = static_cast<int>(std::lround(p.u));
    const int y = static_cast<int>(std::lround(p.v));
    // The ground truth is rarely a whole pixel, so the nearest pixel falls short of the exact
    // centre value and carries the default noise of 2; the limit of 170 leaves room for both.
    const int centre = bgrAt(frame, x, y)[2];
    // Brightness 50: 400 x 127.5 / 255 = 200 at the exact centre.
    EXPECT_GT(centre, 170);
    // Neighbours within 2 px must be dimmer, so the spot peaks where ground truth puts it; spots
    // lie about 1100 × 0.1 / 3 ≈ 37 px apart, so none overlap here.
    for (int dy = -2; dy <= 2; ++dy) {
      for (int dx = -2; dx <= 2; ++dx) {
        if (dx != 0 || dy != 0) {
          EXPECT_LT(bgrAt(frame, x + dx, y + dy)[2], centre);
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// What real props and cameras add: spread, discs, flicker, auto exposure.

// The mean of a frame's red, green and blue values.
double frameMean(const BgraFrame& frame) {
  double sum = 0;
  for (std::size_t i = 0; i < frame.pixels.size(); ++i) {
    // Every fourth byte is alpha, always 255, and is left out; the divisor is the number of colour
    // bytes.
    if (i % 4 != 3) sum += frame.pixels[i];
  }
  return sum / (frame.pixels.size() / 4 * 3);
}

TEST(LedWorldPropTest, BrightnessSpreadIsPerPixelBoundedAndSeeded) {
  // 20 pixels 10 px apart, each lit red at 100: the centre value is 100
  // times the pixel's own factor.
  Scenario s = smallScenario("RGB", 20);
  // The twentieth pixel lands at u = 22 + 10 × 19 = 212, beyond smallScenario's width of 64.
  s.camera.width = 240;
  s.camera.brightnessSpread = 0.4;
  // 60 channels light all three emitters of all 20 pixels at 100; spots 10 px apart lie beyond
  // each other's ±4 sigma = ±6 px, so each centre holds only its own light.
  const std::vector<float> levels(60, 100);
  auto centres = [](const Scenario& scene, const BgraFrame& frame) {
    std::vector<int> red;
    for (std::size_t i = 0; i < scene.pixels.size(); ++i) {
      red.push_back(bgrAt(frame, 22 + 10 * static_cast<int>(i), 24)[2] - 8);
    }
    return red;
  };
  const std::vector<int> first = centres(s, render(s, levels, 0));
  const auto [low, high] = std::minmax_element(first.begin(), first.end());
  // With spread 0.4 every factor lies in [0.6, 1.4], so the red centres lie from 60 to 140.
  EXPECT_GE(*low, 60);
  EXPECT_LE(*high, 140);
  EXPECT_GT(*high - *low, 40);  // the spread is used, not a common factor
  // The same pixels keep their factors in every frame and at every time;
  // another seed gives them others.
  BgraFrame later;
  // Another frame index and time give the same centres, as noise is 0, there is no shake, and the
  // factor depends only on the seed and the pixel.
  renderFrame(s, 0, s.controller.ports, levels, 7, 3.5, &later);
  EXPECT_EQ(centres(s, later), first);
  Scenario other = s;
  other.seed = 2;
  EXPECT_NE(centres(other, render(other, levels, 0)), first);
}

TEST(LedWorldPropTest, DiscSpotHasAFlatTopAndABlurredEdge) {
  Scenario s = smallScenario("RGB", 1);
  // Worked: the edge profile is ½ erfc((d - 4) / (0.8 √2)); at d = 4 it is ½, giving 100; at d = 5
  // about 0.105, giving 21; at d = 6 about 0.006, giving 1; d = 8 lies beyond 4 + 4 × 0.8 = 7.2
  // and gets nothing.
  s.camera.spotDiscRadiusPx = 4;
  s.camera.spotSigmaPx = 0.8;
  const BgraFrame frame = render(s, {200, 0, 0});
  struct Case {
    int dx, dy;     // from the centre at (22, 24)
    int low, high;  // red above background
  };
  const Case cases[] = {
      {0, 0, 199, 200}, {2, 0, 197, 200}, {0, -2, 197, 200},
      {2, 2, 180, 199},                   // 2.8 px out: still near the top
      {4, 0, 99, 101},  {0, 4, 99, 101},  // the edge: half the top
      {5, 0, 20, 40},   {6, 0, 0, 2},     {8, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const int red = bgrAt(frame, 22 + c.dx, 24 + c.dy)[2] - 8;
    EXPECT_GE(red, c.low) << c.dx << "," << c.dy;
    EXPECT_LE(red, c.high) << c.dx << "," << c.dy;
  }
  // A Gaussian of the same sigma is far below its top 2 px out.
  s.camera.spotDiscRadiusPx = 0;
  // At 2 px a Gaussian of sigma 0.8 keeps exp(-4 / 1.28) ≈ 0.044 of 200, about 9.
  EXPECT_LT(bgrAt(render(s, {200, 0, 0}), 24, 24)[2] - 8, 10);
}

TEST(LedWorldPropTest, FlickerSwingsTheAmbientAsTheExposureLets) {
  struct Case {
    double hz;
    double exposureMs;
    double minSwing, maxSwing;  // of the frame mean, peak to peak
  };
  // Averaging sin over an exposure of T seconds scales its amplitude by |sin(π f T)| / (π f T),
  // and the swing is twice that times 25; for 120 Hz over 10 ms, π f T = 1.2π and 0.588 / 3.77 ×
  // 25 ≈ 3.9.
  const Case cases[] = {
      {100, 0, 48, 50.5},  // instantaneous: ±25
      {100, 4, 34, 38.5},  // ±25 sin(0.4π)/(0.4π) = ±18.9
      {120, 4, 30, 35},    // ±25 sin(0.48π)/(0.48π) = ±16.5
      {100, 10, 0, 1e-9},  // a whole period: averaged out
      {120, 10, 5, 8.5},   // 1.2 periods: ±3.9 remain
  };
  for (const Case& c : cases) {
    Scenario s = smallScenario("RGB", 1);
    s.camera.background = 60;
    s.camera.flickerAmplitude = 25;
    s.camera.flickerHz = c.hz;
    s.camera.exposureMs = c.exposureMs;
    double low = 255, high = 0;
    for (int f = 0; f < 90; ++f) {
      // Frames at times that no flicker period divides.
      const double seconds = 1 + f * 0.00731;
      BgraFrame frame;
      renderFrame(s, 0, s.controller.ports, {100, 0, 0}, f, seconds, &frame);
      // The pixel's own light stands the same above the ambient.
      EXPECT_EQ(bgrAt(frame, 22, 24)[2] - bgrAt(frame, 0, 0)[2], 100)
          << c.hz << " Hz " << c.exposureMs << " ms, frame " << f;
      const double ambient = ambientLevel(s, seconds);
      // Green at (0, 0) holds only ambient light, with gain 1 and noise 0, so it equals the
      // rounded ambientLevel for that moment.
      EXPECT_EQ(bgrAt(frame, 0, 0)[1], static_cast<int>(std::lround(ambient)));
      low = std::min(low, ambient);
      high = std::max(high, ambient);
    }
    EXPECT_GE(high - low, c.minSwing) << c.hz << " Hz " << c.exposureMs;
    EXPECT_LE(high - low, c.maxSwing) << c.hz << " Hz " << c.exposureMs;
    // The swing must be centred on the background 60, the tolerance growing with the width allowed
    // for the swing.
    EXPECT_NEAR((high + low) / 2, 60, c.maxSwing / 2 - c.minSwing / 2 + 0.5);
  }
}

TEST(LedWorldPropTest, AutoExposureFollowsThePictureMeanSlowlyAndBounded) {
  // Three white pixels at level 255 (brightness 100 %) on a background of
  // 8: the picture at gain 1 has a mean near 11.5, so the camera wants the
  // gain 8 / 11.5; with a ten times brighter prop it wants 0.5 at most.
  Scenario s = smallScenario("RGB", 3);
  // Latency and rise 0 make each buffer's light full at once and put the gain of a painted frame
  // at the frame's own time, the time passed to autoExposureGain below.
  s.camera.latencyMs = 0;
  s.camera.riseMs = 0;
  const std::vector<std::uint8_t> lit(9, 255);
  // The mean is measured from a frame painted at gain 1, which clips centres of 255 + 8 to 255
  // while the metering does not clip, so the plain prop's gains are compared only within 0.01.
  const double litMean = frameMean(render(s, std::vector<float>(9, 255)));
  ASSERT_GT(litMean, 10);
  const double wanted = 8 / litMean;
  s.camera.autoExposureSec = 2;
  Scenario bright = s;
  // Ten times the peak pushes the wanted gain below 0.5, where it is held, so the bright prop's
  // gains are exact and compared within 1e-9.
  bright.camera.peak = 2550;

  LedWorld world(s);
  LedWorld brightWorld(bright);
  for (LedWorld* w : {&world, &brightWorld}) {
    // Dark from 1 s, lit from 10 s, dark again from 100 s; a dark buffer wants the gain 8 / 8 = 1.
    w->history().push(1.0, std::vector<std::uint8_t>(9, 0));
    w->history().push(10.0, lit);
    w->history().push(100.0, std::vector<std::uint8_t>(9, 0));
  }
  struct Case {
    double seconds;
    double gain;        // of the plain prop
    double brightGain;  // of the ten times brighter one
  };
  const double e1 = std::exp(-1.0);
  // Worked with τ = 2 s: at 12 s the gain has followed the lit buffer for one τ, moving from 1
  // toward wanted by 1 - e^-1. By 99 s, 89 s = 44.5 τ have passed, beyond 30 τ, so the gain is the
  // wanted gain itself; at 102 s it has moved back toward 1 for one τ from there.
  const Case cases[] = {
      {0.5, 1, 1},   // nothing shown yet
      {9.9, 1, 1},   // dark: the gain stays 1
      {10.0, 1, 1},  // the lit buffer has just come
      {12.0, wanted + (1 - wanted) * e1, 0.5 + 0.5 * e1},
      {99.0, wanted, 0.5},                           // settled, never below 0.5
      {102.0, 1 + (wanted - 1) * e1, 1 - 0.5 * e1},  // back toward 1
      {500.0, 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(
        autoExposureGain(s, 0, s.controller.ports, world.history(), c.seconds),
        c.gain, 0.01)
        << c.seconds;
    EXPECT_NEAR(autoExposureGain(bright, 0, bright.controller.ports,
                                 brightWorld.history(), c.seconds),
                c.brightGain, 1e-9)
        << c.seconds;
    // The camera's pictures carry the gain on all light.
    BgraFrame frame;
    world.render(0, 0, c.seconds, &frame);
    // Pixel (0, 0) shows only the background 8 times the gain, so the gain reaches the painted
    // picture.
    EXPECT_EQ(bgrAt(frame, 0, 0)[1], static_cast<int>(std::lround(8 * c.gain)))
        << c.seconds;
  }
  // The same moment paints the same picture whatever was painted before.
  BgraFrame first, again;
  world.render(0, 3, 12.0, &first);
  world.render(0, 4, 50.0, &again);
  // `again` now carries a size and an earlier picture; repainting frame 3 at 12 s must still
  // match, as the gain comes from the history alone.
  world.render(0, 3, 12.0, &again);
  EXPECT_EQ(again.pixels, first.pixels);
  // Off, the gain is 1 whatever the picture.
  s.camera.autoExposureSec = 0;
  EXPECT_EQ(autoExposureGain(s, 0, s.controller.ports, world.history(), 50.0),
            1);
}

// ---------------------------------------------------------------------------
// Timing.

TEST(LedWorldTimingTest, LevelsRiseLinearlyFromTheirOldLevel) {
  ChannelHistory history;
  // Before any buffer the result is empty rather than zeros, as no buffer is in use.
  EXPECT_TRUE(history.levelsAt(5, 0.1).empty());  // nothing received: dark
  history.push(1.0, {100, 40});
  history.push(2.0, {200, 40});
  // At 2.05 s the first channel is halfway from 100 to 200, at 150, and the new value 0 starts
  // from there.
  history.push(2.05, {0, 40});  // before the rise to 200 is complete
  struct Case {
    double seconds;
    float first;
  };
  // Worked: at 2.025 s the rise to 200 is a quarter done, 100 + 100 × 0.25 = 125; at 2.10 s the
  // fall from 150 is half done, 75.
  const Case cases[] = {
      {0.5, 0},    // before the first buffer
      {1.05, 50},  // the first buffer rises from dark
      {1.5, 100},  {2.0, 100}, {2.025, 125},
      {2.05, 150}, {2.10, 75},  // from 150 down to 0 over the rise time
      {2.15, 0},   {9.0, 0},
  };
  for (const Case& c : cases) {
    const auto levels = history.levelsAt(c.seconds, 0.1);
    ASSERT_EQ(levels.size(), c.seconds < 1.0 ? 0u : 2u) << c.seconds;
    if (levels.empty()) continue;
    EXPECT_NEAR(levels[0], c.first, 1e-3) << c.seconds;
    // The second channel never changes after the first buffer, so it only rises from 0 to 40 over
    // the first 0.1 s.
    EXPECT_NEAR(levels[1], c.seconds < 1.1 ? 40 * (c.seconds - 1) / 0.1 : 40,
                1e-3)
        << c.seconds;
  }
  EXPECT_EQ(history.levelsAt(2.0, 0)[0], 200);  // no rise time: at once
}

TEST(LedWorldTimingTest, HistoryIsBoundedAndSkipsRepeats) {
  ChannelHistory history(3);
  history.push(1.0, {10});
  history.push(1.01, {10});  // a repeat changes no light
  EXPECT_EQ(history.size(), 1u);
  history.push(1.02, {20, 5});
  history.push(1.03, {30});
  // This fourth kept buffer drops the oldest, {10}; the repeat at 1.01 was never kept, so three
  // remain.
  history.push(1.04, {40});
  EXPECT_EQ(history.size(), 3u);
  // The oldest kept buffer (20, 5 at 1.02) counts as fully there.
  const auto levels = history.levelsAt(1.025, 1.0);
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_NEAR(levels[0], 20, 1e-3);
  EXPECT_NEAR(levels[1], 5, 1e-3);
  // {30} arrived at 1.03 and rises from 20 over 1 s, so 5 ms later it stands at 20.05.
  EXPECT_NEAR(history.levelsAt(1.035, 1.0)[0], 20 + 10 * 0.005f, 1e-3);
}

TEST(LedWorldTimingTest, CameraShowsDataAfterLatencyOverRise) {
  Scenario s = smallScenario("RGB", 1);
  s.camera.latencyMs = 100;
  s.camera.riseMs = 30;
  LedWorld world(s);
  world.history().push(1.0, {0, 0, 0});
  world.history().push(2.0, {200, 0, 0});
  struct Case {
    double seconds;
    int red;
  };
  // Worked: at 2.115 s the levels are taken at 2.015 s, 15 of the 30 ms into the rise, so red is
  // 100 + 8.
  const Case cases[] = {
      {2.0, 8},     {2.099, 8},  // not yet through the latency
      {2.115, 108},              // halfway through the rise
      {2.130, 208}, {3.0, 208},
  };
  for (const Case& c : cases) {
    BgraFrame frame;
    world.render(0, 0, c.seconds, &frame);
    EXPECT_EQ(bgrAt(frame, 22, 24)[2], c.red) << c.seconds;
  }
  // The configuration applies from the next picture on.
  std::vector<LedPort> configuration = world.configuration();
  configuration[0].brightness = 50;
  world.setConfiguration(configuration);
  BgraFrame frame;
  world.render(0, 0, 3.0, &frame);
  // Brightness 50 halves the level 200 to 100 above the background 8, with no new channel data.
  EXPECT_EQ(bgrAt(frame, 22, 24)[2], 108);
}

// ---------------------------------------------------------------------------
// Determinism.

TEST(LedWorldDeterminismTest, SameSeedSameFramesOtherSeedOtherNoise) {
  Scenario s = smallScenario();
  s.camera.noise = 2;
  s.camera.background = 50;
  // Shake moves the spots from frame to frame, so frames differ in spot position as well as noise.
  s.views[0].shakePx = 1;
  // Pixel 0 lit red, pixel 1 green, pixel 2 blue, each at full level.
  const std::vector<float> levels = {255, 0, 0, 0, 255, 0, 0, 0, 255};
  const BgraFrame first = render(s, levels, 5);
  render(s, levels, 6);  // another frame in between changes nothing
  EXPECT_EQ(render(s, levels, 5).pixels, first.pixels);
  EXPECT_NE(render(s, levels, 6).pixels, first.pixels);
  Scenario other = s;
  other.seed = 2;
  EXPECT_NE(render(other, levels, 5).pixels, first.pixels);

  // The noise has the asked spread around the background.
  s.views[0].shakePx = 0;
  // No channel levels leave every sensor value at background 50 plus noise, so the statistics
  // measure the noise alone over 64 × 48 × 3 = 9216 values.
  const BgraFrame dark = render(s, {}, 9);
  double sum = 0, squares = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < dark.pixels.size(); ++i) {
    if (i % 4 == 3) continue;
    sum += dark.pixels[i];
    squares += static_cast<double>(dark.pixels[i]) * dark.pixels[i];
    ++n;
  }
  const double mean = sum / n;
  EXPECT_NEAR(mean, 50, 0.1);
  // Rounding to whole values adds 1/12 to the variance.
  EXPECT_NEAR(std::sqrt(squares / n - mean * mean), std::sqrt(4 + 1 / 12.0),
              0.1);
}

}  // namespace
}  // namespace nsc::sim
