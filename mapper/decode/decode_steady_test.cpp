#include "decode/decode_steady.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sim/rig/scan_render.h"

namespace nsc {
namespace {

// 117 pixels in a 13 x 9 lattice, 26 px apart with a 30 px dark margin, on
// a 400 x 240 picture; one RGB port, so pixel id shows in camera channel
// (id - 1) % 3 in every pass of the fixed protocol.
sim::Scenario lattice(std::array<double, 2> drift, double shake) {
  sim::Scenario s;
  s.seed = 11;
  s.camera.width = 400;
  s.camera.height = 240;
  s.camera.fx = s.camera.fy = 3;
  s.camera.cx = s.camera.cy = 0;
  s.camera.noise = 1.5;
  s.camera.background = 8;
  s.camera.spotSigmaPx = 1.2;
  s.camera.peak = 500;
  sim::LedPort port;
  port.portNumber = 0;
  port.startChannel = 0;
  port.colorOrder = "RGB";
  port.brightness = 100;
  for (int r = 0; r < 9; ++r) {
    for (int k = 0; k < 13; ++k) {
      const int c = r % 2 == 0 ? k : 12 - k;
      s.pixels.push_back({30.0 + c * 26.0, 22.0 + r * 23.4, 0});
    }
  }
  port.pixelCount = static_cast<int>(s.pixels.size());
  s.controller.ports = {port};
  s.select = {0};
  s.views[0].driftPxPerSec = drift;
  s.views[0].shakePx = shake;
  return s;
}

sim::RenderedScan render(const sim::Scenario& s) {
  sim::ScanRenderOptions options;
  options.rotated = false;
  sim::RenderedScan scan;
  std::string error;
  EXPECT_TRUE(sim::renderScan(s, options, &scan, &error)) << error;
  return scan;
}

// The pixels where the baseline frame shows them.
std::vector<SteadyPoint> truePoints(const sim::RenderedScan& scan) {
  std::vector<SteadyPoint> points;
  for (std::int32_t id = 1; id <= scan.pixelCount; ++id) {
    const sim::ImagePoint& t = scan.truth[static_cast<std::size_t>(id - 1)];
    if (!t.visible) continue;
    SteadyPoint p;
    p.id = id;
    p.x = t.u;
    p.y = t.v;
    p.passChannel[0] = p.passChannel[1] = (id - 1) % 3;
    points.push_back(p);
  }
  return points;
}

std::vector<std::int32_t> codeFrames(const sim::RenderedScan& scan) {
  std::vector<std::int32_t> frames;
  const std::size_t n = static_cast<std::size_t>(scan.schedule.bitCount) *
                        static_cast<std::size_t>(scan.schedule.passCount);
  for (std::size_t i = 0; i < n; ++i) {
    frames.push_back(scan.positive[i]);
    frames.push_back(scan.negative[i]);
  }
  return frames;
}

std::vector<double> residualsOf(const sim::RenderedScan& scan,
                                const std::vector<SteadyPoint>& points,
                                const double* motion, std::int32_t search,
                                std::int32_t* measured) {
  std::vector<double> residual(2 * static_cast<std::size_t>(scan.frameCount()),
                               -99.0);
  *measured = decode_steady_residuals(
      scan.frames.data(), scan.frameCount(), scan.times.data(), 0,
      scan.schedule, motion, 1, 1, scan.width, scan.height, points.data(),
      static_cast<std::int32_t>(points.size()), search, residual.data());
  return residual;
}

struct MotionCase {
  const char* name;
  std::array<double, 2> drift;
  double shake;
  // A field that follows only part of the drift, as a coarse registration
  // would: the steadying measures what is left.
  double followed;
};

TEST(SteadyResidualsTest, MeasuresWhatTheFieldMissedInEveryCodeFrame) {
  const MotionCase cases[] = {
      {"drift", {2.0, -1.2}, 0.0, 0.0},
      {"shake 1 px", {0, 0}, 1.0, 0.0},
      {"drift and shake", {2.0, -1.2}, 0.5, 0.0},
      {"fast drift, half followed", {-3.0, 2.0}, 0.3, 0.5},
  };
  for (const MotionCase& c : cases) {
    SCOPED_TRACE(c.name);
    const sim::Scenario s = lattice(c.drift, c.shake);
    const sim::RenderedScan scan = render(s);
    ASSERT_GT(scan.frameCount(), 0);
    const auto shiftOf = [&](std::int32_t f) {
      const auto now = sim::pictureShift(s, 0, f, scan.times[f]);
      const auto base = sim::pictureShift(s, 0, 0, 0.0);
      return std::array<double, 2>{now[0] - base[0], now[1] - base[1]};
    };
    std::vector<double> field(2 * static_cast<std::size_t>(scan.frameCount()));
    for (std::int32_t f = 0; f < scan.frameCount(); ++f) {
      field[2 * f] = c.followed * c.drift[0] * scan.times[f];
      field[2 * f + 1] = c.followed * c.drift[1] * scan.times[f];
    }
    std::int32_t measured = 0;
    const std::vector<double> residual =
        residualsOf(scan, truePoints(scan), field.data(), 24, &measured);
    const std::vector<std::int32_t> codes = codeFrames(scan);
    EXPECT_EQ(measured, static_cast<std::int32_t>(codes.size()));
    // The baseline frame is dark: its own shake cannot be seen, so the
    // translations agree with the truth up to one common offset, that of
    // the truth's least-squares line over the code frames at the baseline's
    // time; under shake the line is drawn through the frames near it, and
    // one frame more or less moves it by a part of the shake.
    const auto n = static_cast<double>(codes.size());
    double meanT = 0;
    for (std::int32_t f : codes) meanT += scan.times[f] / n;
    double meanX = 0;
    double meanY = 0;
    std::array<double, 2> lineAtBaseline{};
    for (int axis = 0; axis < 2; ++axis) {
      double mean = 0;
      double stt = 0;
      double stv = 0;
      for (std::int32_t f : codes) {
        const double t = scan.times[f] - meanT;
        const double v = shiftOf(f)[axis];
        mean += v / n;
        stt += t * t;
        stv += t * v;
      }
      lineAtBaseline[axis] = mean + stv / stt * (0.0 - meanT);
    }
    for (std::int32_t f : codes) {
      const auto truth = shiftOf(f);
      meanX += (residual[2 * f] + field[2 * f] - truth[0]) / n;
      meanY += (residual[2 * f + 1] + field[2 * f + 1] - truth[1]) / n;
    }
    EXPECT_LT(std::hypot(meanX + lineAtBaseline[0], meanY + lineAtBaseline[1]),
              0.05 + c.shake);
    double worst = 0;
    for (std::int32_t f : codes) {
      const auto truth = shiftOf(f);
      worst = std::max(
          worst, std::hypot(residual[2 * f] + field[2 * f] - truth[0] - meanX,
                            residual[2 * f + 1] + field[2 * f + 1] - truth[1] -
                                meanY));
    }
    EXPECT_LT(worst, 0.12);
    // The baseline is where the positions are: it does not move. The
    // floods, shown before the first code frame, move as the code frames'
    // line says.
    EXPECT_EQ(residual[0], 0.0);
    EXPECT_EQ(residual[1], 0.0);
    for (std::int32_t f = 1; f < 4; ++f) {
      const auto truth = shiftOf(f);
      EXPECT_LT(
          std::hypot(residual[2 * f] + field[2 * f] - truth[0] - meanX,
                     residual[2 * f + 1] + field[2 * f + 1] - truth[1] - meanY),
          3 * c.shake + 0.1)
          << f;
    }
  }
}

TEST(SteadyResidualsTest, StillCameraGivesNoTranslation) {
  const sim::RenderedScan scan = render(lattice({0, 0}, 0));
  std::int32_t measured = 0;
  const std::vector<double> residual =
      residualsOf(scan, truePoints(scan), nullptr, 24, &measured);
  EXPECT_GT(measured, 0);
  for (double v : residual) EXPECT_LT(std::fabs(v), 0.03);
}

TEST(SteadyResidualsTest, FramesWithoutEnoughLightAreLeftAlone) {
  const sim::RenderedScan scan = render(lattice({0, 0}, 1.0));
  const std::vector<SteadyPoint> all = truePoints(scan);
  std::int32_t measured = 0;

  // Too few pixels to tell anything: nothing is measured.
  const std::vector<SteadyPoint> few(all.begin(),
                                     all.begin() + kSteadyMinPoints - 1);
  std::vector<double> residual = residualsOf(scan, few, nullptr, 24, &measured);
  EXPECT_EQ(measured, 0);
  EXPECT_EQ(residual, std::vector<double>(residual.size(), 0.0));

  // A code frame that came out black is not measured; the others are, and
  // it takes the translation of the frames shown around it.
  const std::vector<std::int32_t> codes = codeFrames(scan);
  const std::int32_t dark = codes[3];
  ASSERT_EQ(scan.times[dark] - scan.times[dark - 1],
            scan.times[dark + 1] - scan.times[dark]);
  const FramePlanes& planes = scan.frames[static_cast<std::size_t>(dark)];
  const std::size_t bytes = static_cast<std::size_t>(scan.width) * scan.height;
  for (std::uint8_t* plane : {planes.r, planes.g, planes.b}) {
    std::memset(plane, 8, bytes);
  }
  residual = residualsOf(scan, all, nullptr, 24, &measured);
  EXPECT_EQ(measured, static_cast<std::int32_t>(codes.size()) - 1);
  for (int axis = 0; axis < 2; ++axis) {
    EXPECT_NEAR(
        residual[2 * dark + axis],
        (residual[2 * (dark - 1) + axis] + residual[2 * (dark + 1) + axis]) / 2,
        1e-9);
    EXPECT_NE(residual[2 * dark + axis], 0.0);
  }
}

// A field that puts one code frame's picture farther off than the search
// reaches: the best shift lies at the search's limit, where a lattice can
// light its pixels one spot away too. That frame is not measured, and takes
// its neighbours' translation.
TEST(SteadyResidualsTest, AFrameBeyondTheSearchIsNotMeasured) {
  const sim::RenderedScan scan = render(lattice({0, 0}, 0.5));
  const std::vector<std::int32_t> codes = codeFrames(scan);
  const std::int32_t off = codes[6];
  std::vector<double> field(2 * static_cast<std::size_t>(scan.frameCount()));
  field[2 * off] = 8.0;
  std::int32_t measured = 0;
  const std::vector<double> residual =
      residualsOf(scan, truePoints(scan), field.data(), 6, &measured);
  EXPECT_EQ(measured, static_cast<std::int32_t>(codes.size()) - 1);
  EXPECT_NEAR(residual[2 * off],
              (residual[2 * (off - 1)] + residual[2 * (off + 1)]) / 2, 1e-9);
  EXPECT_LT(std::fabs(residual[2 * off]), 2.0);
}

// A field that puts one code frame's pixels off the picture's top left
// corner by more than the lattice's margin: the search's boxes reach past
// the edges there, and the frame is still measured where it lies.
TEST(SteadyResidualsTest, AFrameTheFieldPutsOffTheEdgeIsStillFound) {
  const sim::RenderedScan scan = render(lattice({0, 0}, 0));
  const std::vector<std::int32_t> codes = codeFrames(scan);
  const std::int32_t off = codes[5];
  std::vector<double> field(2 * static_cast<std::size_t>(scan.frameCount()));
  field[2 * off] = -20.4;
  field[2 * off + 1] = -17.3;
  std::int32_t measured = 0;
  const std::vector<double> residual =
      residualsOf(scan, truePoints(scan), field.data(), 24, &measured);
  EXPECT_EQ(measured, static_cast<std::int32_t>(codes.size()));
  EXPECT_NEAR(residual[2 * off] + field[2 * off], 0.0, 0.05);
  EXPECT_NEAR(residual[2 * off + 1] + field[2 * off + 1], 0.0, 0.05);
}

// The backgrounds found once give the same measurement as those each call
// finds for itself, and are each code plane's median byte.
TEST(SteadyResidualsTest, BackgroundsFoundOnceMeasureAlike) {
  const sim::RenderedScan scan = render(lattice({1.5, -1.0}, 0.5));
  const std::vector<SteadyPoint> points = truePoints(scan);
  std::vector<std::int32_t> backgrounds(
      3 * static_cast<std::size_t>(scan.frameCount()), -1);
  decode_steady_backgrounds(scan.frames.data(), scan.frameCount(),
                            scan.schedule, scan.width, scan.height,
                            backgrounds.data());
  const std::vector<std::int32_t> codes = codeFrames(scan);
  for (std::int32_t f = 0; f < scan.frameCount(); ++f) {
    const bool code = std::find(codes.begin(), codes.end(), f) != codes.end();
    const FramePlanes& planes = scan.frames[static_cast<std::size_t>(f)];
    const std::uint8_t* plane[3] = {planes.r, planes.g, planes.b};
    for (std::int32_t c = 0; c < 3; ++c) {
      std::int32_t expected = 0;
      if (code) {
        std::vector<std::uint8_t> bytes(
            plane[c], plane[c] + static_cast<std::size_t>(scan.width) *
                                     static_cast<std::size_t>(scan.height));
        // The lower median: the first level half of the plane reaches.
        const auto mid = bytes.begin() + (bytes.size() - 1) / 2;
        std::nth_element(bytes.begin(), mid, bytes.end());
        expected = *mid;
      }
      EXPECT_EQ(backgrounds[3 * static_cast<std::size_t>(f) + c], expected)
          << "frame " << f << " channel " << c;
    }
  }
  std::vector<double> own(2 * static_cast<std::size_t>(scan.frameCount()));
  std::vector<double> shared(own.size());
  double ownMisfit = -1;
  double sharedMisfit = -1;
  const auto measure = [&](std::vector<double>* residual, double* misfit,
                           const std::int32_t* given) {
    return decode_steady_residuals(scan.frames.data(), scan.frameCount(),
                                   scan.times.data(), 0, scan.schedule, nullptr,
                                   1, 1, scan.width, scan.height, points.data(),
                                   static_cast<std::int32_t>(points.size()), 24,
                                   residual->data(), misfit, given);
  };
  EXPECT_EQ(measure(&own, &ownMisfit, nullptr),
            measure(&shared, &sharedMisfit, backgrounds.data()));
  EXPECT_EQ(own, shared);
  EXPECT_EQ(ownMisfit, sharedMisfit);
}

}  // namespace
}  // namespace nsc
