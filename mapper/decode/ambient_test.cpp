#include "decode/ambient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "decode/decode.h"
#include "decode/frame_planes.h"
#include "sim/rig/led_world.h"
#include "sim/rig/scan_render.h"

namespace nsc {
namespace {

constexpr std::int32_t kWidth = 320;
constexpr std::int32_t kHeight = 180;

// Which pixels of the prop light.
enum class Light {
  kNone,
  // Half of the pixels, each in its own colour: a bit frame.
  kSpots,
  // Every pixel in red: a flood, on a prop half as far apart.
  kFlood,
  // A flood on a prop 6 px apart that fills the picture but for a border
  // of 20 px: its light covers most of the tiles.
  kDenseFlood,
};

// A picture to be measured: a background (uniform, or the room's light
// reflected by the scene: from 20 to 160 across the picture), a prop of
// light spots and the sensor's noise; the frame shows the background
// changed by `gain` and `offset` and, with `exposureGain`, the spots too.
struct Scene {
  const char* name;
  double background = 60;  // the uniform background; unused when reflective
  bool reflective = false;
  double offset = 0;
  double gain = 1;
  Light light = Light::kSpots;
  // The spots light in the reference, and the frame is dark.
  bool litReference = false;
  double noise = 2;
  // The camera's gain changed the spots' light as much as the background's.
  bool exposureGain = false;
};

// Owns one frame's planes.
struct Planes {
  Planes() {
    const std::size_t n = static_cast<std::size_t>(kWidth) * kHeight;
    r.assign(n, 0);
    g.assign(n, 0);
    b.assign(n, 0);
  }
  FramePlanes view() {
    return FramePlanes{kWidth, kHeight, r.data(), g.data(), b.data()};
  }
  std::vector<std::uint8_t>* channel(int c) {
    return c == 0 ? &r : c == 1 ? &g : &b;
  }
  std::vector<std::uint8_t> r, g, b;
};

double backgroundAt(const Scene& s, std::int32_t x, std::int32_t y) {
  if (!s.reflective) return s.background;
  // A wall lit from one side with a bright patch: smooth, but far from
  // uniform.
  const double ramp = 20.0 + 100.0 * x / (kWidth - 1);
  const double dx = x - 0.7 * kWidth;
  const double dy = y - 0.4 * kHeight;
  return ramp + 40.0 * std::exp(-(dx * dx + dy * dy) / (2 * 40.0 * 40.0));
}

// The spots' light per channel (plane after plane): Gaussian spots of
// sigma 1.5 px and a peak of 150 on a grid; spot k of a bit frame lights
// in colour (k / 2) % 3 when k is even, a flood's all in red.
std::vector<double> spotLight(Light light) {
  std::vector<double> lit(3 * static_cast<std::size_t>(kWidth) * kHeight, 0);
  if (light == Light::kNone) return lit;
  const bool dense = light == Light::kDenseFlood;
  const int spacing = dense ? 6 : light == Light::kFlood ? 8 : 12;
  const int marginX = dense ? 20 : 60;
  const int marginY = dense ? 20 : 40;
  int k = 0;
  for (int cy = marginY; cy <= kHeight - marginY; cy += spacing) {
    for (int cx = marginX; cx <= kWidth - marginX; cx += spacing, ++k) {
      if (light == Light::kSpots && k % 2 != 0) continue;
      const int colour = light == Light::kSpots ? (k / 2) % 3 : 0;
      for (int y = cy - 6; y <= cy + 6; ++y) {
        for (int x = cx - 6; x <= cx + 6; ++x) {
          const double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
          lit[(static_cast<std::size_t>(colour) * kHeight + y) * kWidth + x] +=
              150.0 * std::exp(-d2 / (2 * 1.5 * 1.5));
        }
      }
    }
  }
  return lit;
}

std::uint8_t byteOf(double v) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

// The reference and the frame of a scene; `light` receives the spots' light
// as the frame shows it (negative where the reference shows it).
void render(const Scene& s, Planes* reference, Planes* frame,
            std::vector<double>* light) {
  std::mt19937 random(7);
  std::normal_distribution<double> noise(0.0, s.noise > 0 ? s.noise : 1.0);
  const auto draw = [&] { return s.noise > 0 ? noise(random) : 0.0; };
  *light = spotLight(s.light);
  for (int c = 0; c < 3; ++c) {
    for (std::int32_t y = 0; y < kHeight; ++y) {
      for (std::int32_t x = 0; x < kWidth; ++x) {
        const std::size_t k = static_cast<std::size_t>(y) * kWidth + x;
        double& spot =
            (*light)[static_cast<std::size_t>(c) * kWidth * kHeight + k];
        if (s.exposureGain) spot *= s.gain;
        const double background = backgroundAt(s, x, y);
        const double inReference = s.litReference ? spot : 0;
        const double inFrame = s.litReference ? 0 : spot;
        (*reference->channel(c))[k] = byteOf(background + inReference + draw());
        (*frame->channel(c))[k] =
            byteOf(s.gain * background + s.offset + inFrame + draw());
        if (s.litReference) spot = -spot;
      }
    }
  }
}

TEST(Ambient, MeasuresAndRemovesTheChangeOfTheWholePicture) {
  const Scene scenes[] = {
      {.name = "steady room", .offset = 0},
      {.name = "steady room, no noise", .offset = 0, .noise = 0},
      {.name = "steady reflective room", .reflective = true},
      {.name = "flicker up, dark frame", .offset = 19, .light = Light::kNone},
      {.name = "flicker up, bit frame", .offset = 19},
      {.name = "flicker down, bit frame", .offset = -19},
      {.name = "flicker up, flood", .offset = 19, .light = Light::kFlood},
      {.name = "flicker up, a flood over most of the picture",
       .offset = 19,
       .light = Light::kDenseFlood},
      {.name = "flicker down, the reference shows a flood",
       .offset = -12,
       .light = Light::kFlood,
       .litReference = true},
      {.name = "flicker on a dim background, no noise",
       .background = 8,
       .offset = 5,
       .noise = 0},
      {.name = "reflective room flickers",
       .reflective = true,
       .offset = 3,
       .gain = 1.3},
      {.name = "reflective room flickers, flood",
       .reflective = true,
       .offset = -2,
       .gain = 0.75,
       .light = Light::kFlood},
      // The spots change too, which no unlit position shows: the picture's
      // background is uniform, so the whole change reads as an offset.
      {.name = "auto exposure, uniform background",
       .gain = 1.25,
       .exposureGain = true},
  };
  for (const Scene& s : scenes) {
    SCOPED_TRACE(s.name);
    Planes reference;
    Planes frame;
    std::vector<double> light;
    render(s, &reference, &frame, &light);
    Planes before = frame;
    FramePlanes ref = reference.view();
    FramePlanes shown = frame.view();

    AmbientChange change;
    ASSERT_EQ(ambient_estimate(&ref, &shown, &change), 1);
    const double wantSlope = s.reflective ? s.gain - 1 : 0;
    const double wantOffset =
        s.reflective ? s.offset : s.offset + (s.gain - 1) * s.background;
    for (int c = 0; c < 3; ++c) {
      SCOPED_TRACE(c);
      EXPECT_GE(change.tiles[c], kAmbientMinTiles * 10);
      EXPECT_NEAR(change.slope[c], wantSlope, 0.02);
      EXPECT_NEAR(change.offset[c], wantOffset, s.reflective ? 0.5 : 0.3);
    }

    AmbientChange matched;
    ASSERT_EQ(ambient_match(&ref, &shown, &matched), 1);
    const bool steady = s.offset == 0 && s.gain == 1;
    if (steady) {
      // Left exactly as it was.
      EXPECT_EQ(frame.r, before.r);
      EXPECT_EQ(frame.g, before.g);
      EXPECT_EQ(frame.b, before.b);
      continue;
    }
    // Where no spot lights the frame now shows the reference's ambient, and
    // the spots their own light.
    for (int c = 0; c < 3; ++c) {
      SCOPED_TRACE(c);
      double unlitSum = 0;
      double unlitSquares = 0;
      int unlit = 0;
      double litSum = 0;
      int lit = 0;
      for (std::size_t k = 0; k < frame.r.size(); ++k) {
        const double spot =
            light[static_cast<std::size_t>(c) * frame.r.size() + k];
        const double d = (*frame.channel(c))[k] - (*reference.channel(c))[k];
        if (std::fabs(spot) < 0.5) {
          unlitSum += d;
          unlitSquares += d * d;
          ++unlit;
        } else if (std::fabs(spot) > 100 && (*before.channel(c))[k] < 255 &&
                   (*reference.channel(c))[k] < 255) {
          litSum += d - spot;
          ++lit;
        }
      }
      const double unlitMean = unlitSum / unlit;
      EXPECT_NEAR(unlitMean, 0, 0.5);
      // The noise of two frames, no more: sqrt(2) * 2 is 2.8.
      EXPECT_LE(std::sqrt(unlitSquares / unlit - unlitMean * unlitMean),
                s.noise * 1.5 + 0.5);
      // A flood lights red only.
      const bool spotsIn =
          s.light == Light::kSpots || (s.light != Light::kNone && c == 0);
      if (spotsIn) {
        ASSERT_GT(lit, 0);
        EXPECT_NEAR(litSum / lit, 0, 1.5);
      }
    }
  }
}

// Values the camera clipped say nothing of the light, and stay clipped; a
// picture without a readable position is not measured, and left alone.
TEST(Ambient, ClippedValuesStayAndTellNothing) {
  Scene s{.name = "", .offset = 19};
  Planes reference;
  Planes frame;
  std::vector<double> light;
  render(s, &reference, &frame, &light);
  for (std::size_t k = 0; k < frame.r.size(); k += 7) frame.r[k] = 255;
  FramePlanes ref = reference.view();
  FramePlanes shown = frame.view();
  AmbientChange change;
  ASSERT_EQ(ambient_match(&ref, &shown, &change), 1);
  EXPECT_NEAR(change.offset[0], 19, 0.4);
  for (std::size_t k = 0; k < frame.r.size(); k += 7) {
    ASSERT_EQ(frame.r[k], 255) << k;
  }

  Planes black;
  Planes black2;
  black2.r.assign(black2.r.size(), 30);
  FramePlanes dark = black.view();
  FramePlanes lit = black2.view();
  ASSERT_EQ(ambient_match(&dark, &lit, &change), 1);
  EXPECT_EQ(change.tiles[0], 0);
  EXPECT_EQ(lit.r[0], 30);
}

TEST(Ambient, PackedFramesMatchAsTheirPlanesDo) {
  Scene s{.name = "", .reflective = true, .offset = 4, .gain = 1.2};
  Planes reference;
  Planes frame;
  std::vector<double> light;
  render(s, &reference, &frame, &light);
  // Rows padded by 8 bytes; the fourth byte and the padding stay.
  const std::int32_t stride = 4 * kWidth + 8;
  std::vector<std::uint8_t> refBgra(static_cast<std::size_t>(stride) * kHeight,
                                    77);
  std::vector<std::uint8_t> frameBgra = refBgra;
  for (std::int32_t y = 0; y < kHeight; ++y) {
    for (std::int32_t x = 0; x < kWidth; ++x) {
      const std::size_t k = static_cast<std::size_t>(y) * kWidth + x;
      const std::size_t p = static_cast<std::size_t>(y) * stride + 4 * x;
      refBgra[p] = reference.b[k];
      refBgra[p + 1] = reference.g[k];
      refBgra[p + 2] = reference.r[k];
      frameBgra[p] = frame.b[k];
      frameBgra[p + 1] = frame.g[k];
      frameBgra[p + 2] = frame.r[k];
    }
  }
  const std::vector<std::uint8_t> untouched = frameBgra;
  ASSERT_EQ(ambient_match_bgra(refBgra.data(), frameBgra.data(), kWidth,
                               kHeight, stride, nullptr),
            1);
  FramePlanes ref = reference.view();
  FramePlanes shown = frame.view();
  ASSERT_EQ(ambient_match(&ref, &shown, nullptr), 1);
  for (std::int32_t y = 0; y < kHeight; ++y) {
    for (std::int32_t x = 0; x < kWidth; ++x) {
      const std::size_t k = static_cast<std::size_t>(y) * kWidth + x;
      const std::size_t p = static_cast<std::size_t>(y) * stride + 4 * x;
      ASSERT_EQ(frameBgra[p], frame.b[k]);
      ASSERT_EQ(frameBgra[p + 1], frame.g[k]);
      ASSERT_EQ(frameBgra[p + 2], frame.r[k]);
      ASSERT_EQ(frameBgra[p + 3], untouched[p + 3]);
    }
    for (std::int32_t p = 4 * kWidth; p < stride; ++p) {
      ASSERT_EQ(frameBgra[static_cast<std::size_t>(y) * stride + p], 77);
    }
  }
}

// A whole scan rendered in a room whose ambient of 60 flickers by 25,
// caught by an exposure of 4 ms at another phase in each pattern's frame
// (7 camera frames apart at 100 Hz, or 6 at 25 frames a second at 120 Hz).
// Decoded as the scan run decodes, each frame in the baseline's ambient,
// it reads as the steady room does; read as it came, some bits flip and
// ids land on other pixels' spots.
TEST(Ambient, AFlickeringRoomsScanDecodesAsASteadyOne) {
  struct Case {
    const char* name;
    double amplitude;
    double hz;
    double frameSeconds;
  };
  const Case cases[] = {
      {"a steady room", 0, 100, 0.2 + 1.0 / 30},
      {"flicker at 100 Hz", 25, 100, 0.2 + 1.0 / 30},
      {"flicker at 120 Hz", 25, 120, 0.24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Scenario s = sim::smallSessionScenario(36, 700, 2);
    s.camera.background = 60;
    s.camera.flickerAmplitude = c.amplitude;
    s.camera.flickerHz = c.hz;
    s.camera.exposureMs = 4;
    sim::ScanRenderOptions options;
    options.frameSeconds = c.frameSeconds;
    sim::RenderedScan scan;
    std::string error;
    ASSERT_TRUE(sim::renderScan(s, options, &scan, &error)) << error;
    std::vector<std::vector<std::uint8_t>> before;
    std::vector<FramePlanes*> frames;
    for (FramePlanes& f : scan.frames) {
      const std::size_t n = static_cast<std::size_t>(f.width) * f.height;
      before.emplace_back(f.r, f.r + n);
      frames.push_back(&f);
    }
    EXPECT_EQ(ambient_match_to_first(frames.data(),
                                     static_cast<std::int32_t>(frames.size())),
              scan.frameCount() - 1);
    if (c.amplitude == 0) {
      for (std::size_t f = 0; f < scan.frames.size(); ++f) {
        ASSERT_TRUE(
            std::equal(before[f].begin(), before[f].end(), scan.frames[f].r))
            << "frame " << f;
      }
    }

    std::vector<DecodedLed> records(static_cast<std::size_t>(scan.pixelCount));
    const std::int32_t count = decode_scan_frames(
        scan.frames.data(), scan.frameCount(), scan.times.data(), scan.schedule,
        scan.decodeOptions(), records.data(), scan.pixelCount, nullptr);
    ASSERT_EQ(count, scan.pixelCount);
    for (std::int32_t i = 0; i < count; ++i) {
      const DecodedLed& r = records[static_cast<std::size_t>(i)];
      EXPECT_EQ(r.estimated, 0) << r.id;
      const sim::ImagePoint& truth =
          scan.truth[static_cast<std::size_t>(r.id - 1)];
      // Pixels are 20 px apart.
      EXPECT_LT(std::hypot(r.x - truth.u, r.y - truth.v), 2.0) << r.id;
    }
  }
}

TEST(Ambient, RefusesUnusableInput) {
  Planes a;
  Planes b;
  FramePlanes ref = a.view();
  FramePlanes frame = b.view();
  FramePlanes smaller = frame;
  smaller.width = kWidth - 1;
  FramePlanes noPlane = frame;
  noPlane.g = nullptr;
  AmbientChange change;
  change.offset[0] = 9;
  EXPECT_EQ(ambient_estimate(nullptr, &frame, &change), 0);
  EXPECT_EQ(ambient_estimate(&ref, nullptr, &change), 0);
  EXPECT_EQ(ambient_estimate(&ref, &frame, nullptr), 0);
  EXPECT_EQ(ambient_estimate(&ref, &smaller, &change), 0);
  EXPECT_EQ(ambient_estimate(&ref, &noPlane, &change), 0);
  EXPECT_EQ(ambient_match(&ref, &noPlane, &change), 0);
  EXPECT_EQ(change.offset[0], 9);
  std::vector<std::uint8_t> bgra(16, 0);
  EXPECT_EQ(ambient_match_bgra(bgra.data(), bgra.data(), 2, 2, 7, nullptr), 0);
  EXPECT_EQ(ambient_match_bgra(nullptr, bgra.data(), 2, 2, 8, nullptr), 0);
}

}  // namespace
}  // namespace nsc
