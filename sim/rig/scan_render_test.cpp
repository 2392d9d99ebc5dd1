#include "sim/rig/scan_render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "capture/recording_extractor.h"
#include "capture/recording_media.h"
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

// One RGB port of three small spots (sigma 1) on a noiseless 64 x 48
// camera whose picture coordinates are world coordinates, at different
// places within the 2 x 2 blocks of 4:2:0 colour.
Scenario smallSpots() {
  Scenario s = threePorts();
  s.camera.spotSigmaPx = 1.0;
  s.controller.ports = {LedPort{0, 3, 0, "RGB", 0, 100}};
  s.select = {0};
  s.pixels = {{20, 10, 0}, {31, 21, 0}, {40.5, 30.5, 0}};
  return s;
}

// The red, green and blue planes of a frame as a picture.
nscwin::BgraFrame pictureOf(const FramePlanes& planes) {
  nscwin::BgraFrame picture;
  picture.width = planes.width;
  picture.height = planes.height;
  picture.stride = 4 * planes.width;
  for (std::int32_t i = 0; i < planes.width * planes.height; ++i) {
    picture.pixels.insert(picture.pixels.end(),
                          {planes.b[i], planes.g[i], planes.r[i], 255});
  }
  return picture;
}

TEST(ScanRenderTest, ColourAtHalfResolutionIsWhatTheRecordingKeeps) {
  if (!nscwin::recordingEncoderAvailable()) GTEST_SKIP() << "no encoder";
  const Scenario s = smallSpots();
  ScanRenderOptions options;
  RenderedScan plain, kept;
  ASSERT_TRUE(renderScan(s, options, &plain, nullptr));
  options.chroma420 = true;
  ASSERT_TRUE(renderScan(s, options, &kept, nullptr));

  // The plain red flood through the real recording writer and extractor.
  const auto stamp =
      std::chrono::steady_clock::now().time_since_epoch().count();
  const auto dir = std::filesystem::temp_directory_path() /
                   ("scan_render_test_" + std::to_string(stamp));
  std::filesystem::create_directories(dir);
  const std::wstring file = (dir / "flood.mp4").wstring();
  std::string error;
  {
    auto writer = nscwin::RecordingWriter::createEncoding(
        file, {plain.width, plain.height, 30, 1}, &error);
    ASSERT_TRUE(writer) << error;
    for (std::int64_t i = 0; i < 3; ++i) {
      ASSERT_TRUE(writer->writeFrame(pictureOf(plain.frames[1]), i * 333333,
                                     333333, &error))
          << error;
    }
    ASSERT_TRUE(writer->finalize(&error)) << error;
  }
  nscwin::RecordingFrameExtractor extractor;
  nscwin::BgraFrame recorded;
  ASSERT_TRUE(extractor.open(file, &error)) << error;
  ASSERT_TRUE(extractor.extractAt(0.0, 0, &recorded, &error)) << error;
  extractor.close();
  std::filesystem::remove_all(dir);

  const FramePlanes& a = plain.frames[1];
  const FramePlanes& b = kept.frames[1];
  struct Case {
    int x, y;
    bool loses;  // its colour difference
  };
  const Case cases[] = {
      {20, 10, true},   // on the top-left pixel of its 2 x 2 block
      {31, 21, true},   // on the bottom-right one
      {40, 30, false},  // (40.5, 30.5): amid its block, which it lights evenly
  };
  for (const Case& c : cases) {
    const std::size_t i = static_cast<std::size_t>(c.y) * a.width + c.x;
    // A small red spot that sits on one pixel of its block loses much of
    // its colour difference: its red falls and green and blue rise, where
    // the spot's brightness stays.
    if (c.loses) {
      EXPECT_LT(b.r[i] - 8, 0.8 * (a.r[i] - 8)) << c.x << "," << c.y;
      EXPECT_GT(b.g[i], a.g[i] + 8) << c.x << "," << c.y;
      EXPECT_GT(b.b[i], a.b[i] + 8) << c.x << "," << c.y;
    } else {
      EXPECT_NEAR(b.r[i], a.r[i], 1) << c.x << "," << c.y;
      EXPECT_NEAR(b.g[i], a.g[i], 1) << c.x << "," << c.y;
    }
    const double lumaPlain = 0.299 * a.r[i] + 0.587 * a.g[i] + 0.114 * a.b[i];
    const double lumaKept = 0.299 * b.r[i] + 0.587 * b.g[i] + 0.114 * b.b[i];
    EXPECT_NEAR(lumaKept, lumaPlain, 2) << c.x << "," << c.y;
    // As the recording keeps it, up to the encoder's own losses.
    for (int k = 0; k < 3; ++k) {
      const std::uint8_t* model = k == 0 ? b.b : k == 1 ? b.g : b.r;
      EXPECT_NEAR(model[i], recorded.pixels[4 * i + k], 6)
          << c.x << "," << c.y << " byte " << k;
    }
  }
  // Flat colour passes unchanged.
  EXPECT_NEAR(b.r[0], a.r[0], 1);
  EXPECT_NEAR(b.g[0], a.g[0], 1);
  EXPECT_NEAR(b.b[0], a.b[0], 1);
}

TEST(ScanRenderTest, ReducedFramesCarryTheirScaleIntoTruthAndDecoder) {
  // A 1600 x 120 camera reduced as a scan run extracts it: 1024 x 77.
  Scenario s = threePorts();
  s.camera.width = 1600;
  s.camera.height = 120;
  s.camera.spotSigmaPx = 2;
  s.camera.noise = 1;
  s.controller.ports = {LedPort{0, 6, 0, "RGB", 0, 100}};
  s.select = {0};
  s.pixels = {{100, 40, 0}, {350, 60, 0},    {601, 80, 0},
              {850, 41, 0}, {1100.5, 70, 0}, {1403, 55.5, 0}};
  ScanRenderOptions options;
  options.maxDimension = kScanExtractMaxDimension;
  RenderedScan scan;
  std::string error;
  ASSERT_TRUE(renderScan(s, options, &scan, &error)) << error;
  const double scale = 1024.0 / 1600;
  EXPECT_EQ(scan.width, 1024);
  EXPECT_EQ(scan.height, 77);
  EXPECT_DOUBLE_EQ(scan.sourceScale, scale);
  for (const FramePlanes& frame : scan.frames) {
    EXPECT_EQ(frame.width, 1024);
    EXPECT_EQ(frame.height, 77);
  }
  const DecodeOptions o = scan.decodeOptions();
  EXPECT_EQ(o.width, 1024);
  EXPECT_EQ(o.height, 77);
  EXPECT_DOUBLE_EQ(o.sourceScale, scale);
  ASSERT_EQ(scan.truth.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_DOUBLE_EQ(scan.truth[i].u, s.pixels[i].x * scale) << i;
    EXPECT_DOUBLE_EQ(scan.truth[i].v, s.pixels[i].y * scale) << i;
  }
  // The decoder measures every pixel where the truth says, within what the
  // reduction's sparse samples of a spot allow.
  std::vector<DecodedLed> records(6);
  const std::int32_t count = decode_scan_frames(
      scan.frames.data(), scan.frameCount(), scan.times.data(), scan.schedule,
      o, records.data(), 6, nullptr);
  ASSERT_EQ(count, 6);
  for (const DecodedLed& r : records) {
    ASSERT_GE(r.id, 1);
    ASSERT_LE(r.id, 6);
    const ImagePoint& truth = scan.truth[static_cast<std::size_t>(r.id - 1)];
    EXPECT_EQ(r.estimated, 0) << r.id;
    EXPECT_LT(std::hypot(r.x - truth.u, r.y - truth.v), 1.0) << r.id;
  }
}

TEST(ScanRenderTest, FramesShowTheFlickerAndExposureOfTheirOwnTimes) {
  struct Case {
    const char* what;
    double flickerAmplitude;
    double autoExposureSec;
  };
  const Case cases[] = {{"flicker", 25, 0}, {"auto exposure", 0, 0.5}};
  for (const Case& c : cases) {
    Scenario s = threePorts();
    s.camera.background = 60;
    s.camera.flickerAmplitude = c.flickerAmplitude;
    s.camera.exposureMs = 4;
    s.camera.autoExposureSec = c.autoExposureSec;
    s.camera.spotSigmaPx = 6;  // a bright picture for the exposure to meter
    ScanRenderOptions options;
    options.frameSeconds = 7 / 29.97;
    RenderedScan scan;
    ASSERT_TRUE(renderScan(s, options, &scan, nullptr)) << c.what;
    // The corner far from every pixel shows the ambient level of the
    // frame's own time, times the exposure's gain.
    int low = 255, high = 0;
    for (std::size_t f = 0; f < scan.frames.size(); ++f) {
      const double seconds = scan.times[f];
      const int corner = scan.frames[f].g[static_cast<std::size_t>(
          (scan.height - 1) * scan.width + scan.width - 1)];
      low = std::min(low, corner);
      high = std::max(high, corner);
      if (c.flickerAmplitude > 0) {
        EXPECT_EQ(corner, std::lround(ambientLevel(s, seconds)))
            << c.what << " frame " << f;
      }
    }
    if (c.autoExposureSec > 0) {  // nothing lit before the first frame
      EXPECT_EQ(scan.frames[0].g[scan.width * scan.height - 1], 60);
    }
    EXPECT_GE(high - low, c.flickerAmplitude > 0 ? 30 : 5) << c.what;
    EXPECT_GE(low, c.flickerAmplitude > 0 ? 35 : 30) << c.what;
  }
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
