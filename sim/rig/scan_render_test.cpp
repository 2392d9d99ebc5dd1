#include "sim/rig/scan_render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "patterns/plan.h"

namespace nsc::sim {
namespace {

// A noiseless 64 x 48 camera whose picture coordinates are world
// coordinates (f = 3 at 3 m, principal point at the origin), looking at
// three ports: port 0 (RGB, 4 pixels, the first a null pixel), port 1 (GRB,
// 2 pixels) and port 2 (RGB, 2 pixels), of which 0 and 1 are selected.
Scenario threePorts() {
  Scenario s;
  s.camera.width = 64;
  s.camera.height = 48;
  s.camera.fx = s.camera.fy = 3;
  s.camera.cx = s.camera.cy = 0;
  s.camera.noise = 0;
  s.camera.background = 8;
  s.camera.peak = 400;
  s.camera.spotSigmaPx = 1.2;
  LedPort rgb{0, 4, 0, "RGB", 1, 100};
  LedPort grb{1, 2, 12, "GRB", 0, 100};
  LedPort other{2, 2, 18, "RGB", 0, 100};
  s.controller.ports = {rgb, grb, other};
  s.select = {0, 1};
  // Port 0's three light pixels, port 1's two (the second off the
  // picture), port 2's two.
  s.pixels = {{10, 10, 0}, {20, 10, 0}, {30, 10, 0}, {40, 20, 0},
              {90, 20, 0}, {10, 40, 0}, {20, 40, 0}};
  return s;
}

std::uint8_t at(const std::uint8_t* plane, const RenderedScan& scan, int x,
                int y) {
  return plane[static_cast<std::size_t>(y) * scan.width + x];
}

TEST(ScanRenderTest, FramesTablesAndOptionsFollowThePlan) {
  struct Case {
    std::int32_t passes;
    bool rotated;
    std::vector<std::int32_t> shifts;
  };
  // N = 6 planned pixels (the null pixel included): B = 3.
  for (const Case& c :
       {Case{2, true, {0, 1}}, Case{2, false, {0, 0}}, Case{1, true, {0}}}) {
    ScanRenderOptions options;
    options.passes = c.passes;
    options.rotated = c.rotated;
    options.frameSeconds = 0.5;
    RenderedScan scan;
    std::string error;
    ASSERT_TRUE(renderScan(threePorts(), options, &scan, &error)) << error;
    const std::int32_t bits = 3;
    const std::int32_t passes = c.passes;
    EXPECT_EQ(scan.pixelCount, 6);
    EXPECT_EQ(scan.frameCount(), (2 * bits + 2) * passes + 4);
    ASSERT_EQ(scan.times.size(), scan.frames.size());
    for (std::int32_t f = 0; f < scan.frameCount(); ++f) {
      EXPECT_DOUBLE_EQ(scan.times[static_cast<std::size_t>(f)], 0.5 * f);
      EXPECT_EQ(scan.frames[static_cast<std::size_t>(f)].width, 64);
      EXPECT_EQ(scan.frames[static_cast<std::size_t>(f)].height, 48);
    }
    EXPECT_EQ(scan.schedule.bitCount, bits);
    EXPECT_EQ(scan.schedule.passCount, passes);
    EXPECT_EQ(scan.schedule.positive, scan.positive.data());
    EXPECT_EQ(scan.schedule.parityInverse, scan.parityInverse.data());
    for (std::int32_t p = 0; p < passes; ++p) {
      for (std::int32_t b = 0; b < bits; ++b) {
        const std::size_t i = static_cast<std::size_t>(b * passes + p);
        EXPECT_EQ(scan.positive[i], 4 + 2 * (p * bits + b));
        EXPECT_EQ(scan.negative[i], scan.positive[i] + 1);
      }
      EXPECT_EQ(scan.parity[static_cast<std::size_t>(p)],
                4 + 2 * bits * passes + 2 * p);
      EXPECT_EQ(scan.parityInverse[static_cast<std::size_t>(p)],
                scan.parity[static_cast<std::size_t>(p)] + 1);
    }
    EXPECT_EQ(scan.passColourShift, c.shifts);

    const DecodeOptions o = scan.decodeOptions();
    DecodeOptions defaults{};
    decode_default_options(&defaults);
    EXPECT_EQ(o.baselineFrame, 0);
    EXPECT_EQ(o.floodFrame[0], 1);
    EXPECT_EQ(o.floodFrame[1], 2);
    EXPECT_EQ(o.floodFrame[2], 3);
    EXPECT_EQ(o.width, 64);
    EXPECT_EQ(o.height, 48);
    EXPECT_EQ(o.referenceWidth, 64.0);
    EXPECT_EQ(o.referenceHeight, 48.0);
    EXPECT_EQ(o.ledCount, 6);
    EXPECT_EQ(o.passColourShift, scan.passColourShift.data());
    EXPECT_EQ(o.peakThreshold[2], defaults.peakThreshold[2]);
    EXPECT_EQ(o.minMargin, defaults.minMargin);
    EXPECT_EQ(o.trimBeyondLastMeasured, defaults.trimBeyondLastMeasured);
  }
}

TEST(ScanRenderTest, TruthFollowsThePlannedPixels) {
  RenderedScan scan;
  ASSERT_TRUE(renderScan(threePorts(), {}, &scan, nullptr));
  // Port 0's pixels (the first a null pixel that never lights), then
  // port 1's; port 2 is not planned.
  const double expected[][2] = {{10, 10}, {20, 10}, {30, 10}, {40, 20}};
  ASSERT_EQ(scan.truth.size(), 6u);
  EXPECT_FALSE(scan.truth[0].visible);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(scan.truth[i + 1].visible) << i;
    EXPECT_DOUBLE_EQ(scan.truth[i + 1].u, expected[i][0]) << i;
    EXPECT_DOUBLE_EQ(scan.truth[i + 1].v, expected[i][1]) << i;
  }
  EXPECT_FALSE(scan.truth[5].visible);  // x = 90 lies beyond the picture
}

TEST(ScanRenderTest, PicturesShowTheScanConfiguration) {
  RenderedScan scan;
  ASSERT_TRUE(renderScan(threePorts(), {}, &scan, nullptr));
  const FramePlanes& baseline = scan.frames[0];
  const FramePlanes& redFlood = scan.frames[1];
  const FramePlanes& blueFlood = scan.frames[3];
  // Under the scan configuration a port's brightness is limited to 40 %:
  // centre value 400 x 0.4 x level / 255 over the background.
  const auto lit = [](double level) {
    return static_cast<int>(std::lround(8 + 400 * 0.4 * level / 255));
  };
  // Planned pixel 1 of the RGB port at (20, 10): "R-full" shows red.
  EXPECT_EQ(at(redFlood.r, scan, 20, 10), lit(kPlanDefaultLevel));
  EXPECT_EQ(at(redFlood.g, scan, 20, 10), 8);
  EXPECT_EQ(at(baseline.r, scan, 20, 10), lit(kPlanBaselineLevel));
  // The GRB pixel at (40, 20) is configured RGB while the scan runs, so
  // channel + 0 lights its green emitter.
  EXPECT_EQ(at(redFlood.g, scan, 40, 20), lit(kPlanDefaultLevel));
  EXPECT_EQ(at(redFlood.r, scan, 40, 20), 8);
  EXPECT_EQ(at(blueFlood.b, scan, 40, 20), lit(kPlanDefaultLevel));
  // Port 2 is not scanned: dark in every frame.
  for (const FramePlanes& frame : scan.frames) {
    EXPECT_EQ(at(frame.r, scan, 10, 40), 8);
    EXPECT_EQ(at(frame.g, scan, 20, 40), 8);
  }
}

TEST(ScanRenderTest, SameScenarioRendersTheSameFrames) {
  Scenario s = threePorts();
  s.camera.noise = 3;
  RenderedScan a, b;
  ASSERT_TRUE(renderScan(s, {}, &a, nullptr));
  ASSERT_TRUE(renderScan(s, {}, &b, nullptr));
  ASSERT_EQ(a.frameCount(), b.frameCount());
  const std::size_t bytes = static_cast<std::size_t>(a.width) * a.height;
  for (std::size_t f = 0; f < a.frames.size(); ++f) {
    EXPECT_EQ(std::vector<std::uint8_t>(a.frames[f].g, a.frames[f].g + bytes),
              std::vector<std::uint8_t>(b.frames[f].g, b.frames[f].g + bytes))
        << "frame " << f;
  }
  // A moved scan keeps its planes and its schedule's tables.
  RenderedScan moved = std::move(a);
  EXPECT_EQ(moved.frameCount(), b.frameCount());
  EXPECT_EQ(moved.schedule.negative, moved.negative.data());
  EXPECT_EQ(a.frameCount(), 0);
}

TEST(ScanRenderTest, RefusesWhatCannotBeScanned) {
  struct Case {
    const char* what;
    int view;
    std::vector<int> select;
  };
  const Case cases[] = {
      {"no such view", 1, {0}},
      {"negative view", -1, {0}},
      {"nothing selected", 0, {}},
      {"only an unknown port", 0, {7}},
  };
  for (const Case& c : cases) {
    Scenario s = threePorts();
    s.select = c.select;
    ScanRenderOptions options;
    options.view = c.view;
    RenderedScan scan;
    std::string error;
    EXPECT_FALSE(renderScan(s, options, &scan, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
    EXPECT_EQ(scan.frameCount(), 0) << c.what;
  }
}

}  // namespace
}  // namespace nsc::sim
