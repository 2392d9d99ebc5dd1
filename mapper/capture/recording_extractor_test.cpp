#include "capture/recording_extractor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace nscwin {
namespace {

// A frame whose every pixel carries its own column and row, with `pad`
// unused bytes after each row.
BgraFrame numbered(int width, int height, int pad = 0) {
  BgraFrame frame;
  frame.width = width;
  frame.height = height;
  frame.stride = width * 4 + pad;
  frame.timestamp = 1.25;
  frame.pixels.assign(static_cast<std::size_t>(frame.stride) * height, 0xEE);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &frame.pixels[y * frame.stride + x * 4];
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = static_cast<std::uint8_t>(x >> 8);
      p[3] = static_cast<std::uint8_t>(y >> 8);
    }
  }
  return frame;
}

int columnAt(const BgraFrame& f, int x, int y) {
  const std::uint8_t* p = &f.pixels[y * f.stride + x * 4];
  return p[0] | p[2] << 8;
}

int rowAt(const BgraFrame& f, int x, int y) {
  const std::uint8_t* p = &f.pixels[y * f.stride + x * 4];
  return p[1] | p[3] << 8;
}

TEST(DownscaleNearestTest, SizesAndSourcePixels) {
  struct Case {
    int width, height, pad, maxDimension;
    int outWidth, outHeight;
    // One output pixel and the source column and row it must come from.
    int x, y, sourceX, sourceY;
  };
  const Case cases[] = {
      // Fits already, or no limit: a copy, padding included.
      {320, 240, 8, 320, 320, 240, 319, 239, 319, 239},
      {320, 240, 0, 0, 320, 240, 5, 6, 5, 6},
      // s = 0.4: column 63 from trunc(157.5) = 157, 64 from 160.
      {320, 240, 0, 128, 128, 96, 63, 95, 157, 237},
      {320, 240, 12, 128, 128, 96, 64, 0, 160, 0},
      // 1280 x 720 to 1024: s = 0.8, sides 1024 x 576.
      {1280, 720, 0, 1024, 1024, 576, 1023, 575, 1278, 718},
      // A thin frame keeps at least one pixel across.
      {1, 1000, 0, 10, 1, 10, 0, 9, 0, 900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.width << "x" << c.height << " to " << c.maxDimension);
    const BgraFrame source = numbered(c.width, c.height, c.pad);
    BgraFrame out;
    downscaleNearest(source, c.maxDimension, &out);
    ASSERT_EQ(out.width, c.outWidth);
    ASSERT_EQ(out.height, c.outHeight);
    const bool copied = out.width == source.width;
    EXPECT_EQ(out.stride, copied ? source.stride : out.width * 4);
    ASSERT_EQ(out.pixels.size(),
              static_cast<std::size_t>(out.stride) * out.height);
    EXPECT_EQ(out.timestamp, 1.25);
    EXPECT_EQ(columnAt(out, c.x, c.y), c.sourceX);
    EXPECT_EQ(rowAt(out, c.x, c.y), c.sourceY);
  }
}

// A frame of one value with one bright pixel of `spot` in green at (x, y).
BgraFrame spotFrame(int width, int height, int x, int y, std::uint8_t dark,
                    std::uint8_t spot) {
  BgraFrame frame;
  frame.width = width;
  frame.height = height;
  frame.stride = width * 4;
  frame.timestamp = 2.5;
  frame.pixels.assign(static_cast<std::size_t>(frame.stride) * height, dark);
  for (std::size_t k = 3; k < frame.pixels.size(); k += 4) {
    frame.pixels[k] = 255;
  }
  frame.pixels[static_cast<std::size_t>(y) * frame.stride + 4 * x + 1] = spot;
  return frame;
}

int greenAt(const BgraFrame& f, int x, int y) {
  return f.pixels[static_cast<std::size_t>(y) * f.stride + 4 * x + 1];
}

TEST(DownscaleAveragedTest, SizedAndPlacedAsNearestNeighbour) {
  struct Case {
    int width, height, maxDimension;
  };
  const Case cases[] = {
      {320, 240, 320},
      {320, 240, 0},
      {320, 240, 128},
      {1280, 720, 1024},
      {1920, 1080, 1024},
      {1920, 1080, 960},
      {1, 1000, 10},
      {3, 2, 1},
      // Timing frames: only the output's own columns are weighed.
      {1920, 1080, 128},
      {1920, 1080, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.width << "x" << c.height << " to " << c.maxDimension);
    // A flat frame stays flat to the edges: the weights add up to a whole.
    const BgraFrame flat = spotFrame(c.width, c.height, 0, 0, 37, 37);
    BgraFrame nearest;
    BgraFrame averaged;
    downscaleNearest(flat, c.maxDimension, &nearest);
    downscaleAveraged(flat, c.maxDimension, &averaged);
    EXPECT_EQ(averaged.width, nearest.width);
    EXPECT_EQ(averaged.height, nearest.height);
    EXPECT_EQ(averaged.stride, nearest.stride);
    EXPECT_EQ(averaged.timestamp, 2.5);
    EXPECT_EQ(averaged.pixels, nearest.pixels);
  }
  // A frame that fits is copied, padding and all.
  const BgraFrame padded = numbered(20, 10, 8);
  BgraFrame copy;
  downscaleAveraged(padded, 20, &copy);
  EXPECT_EQ(copy.stride, padded.stride);
  EXPECT_EQ(copy.pixels, padded.pixels);
}

// 1920 to 1024 columns keeps one source column in 1.875: nearest neighbour
// loses a one-pixel spot on almost every second column, the box of 1.875
// columns keeps its light wherever it falls, centred where the nearest
// sample lies.
TEST(DownscaleAveragedTest, OnePixelSpotKeepsItsLightWhereverItFalls) {
  constexpr int kRow = 540;
  int nearestLost = 0;
  for (int x = 900; x < 930; ++x) {
    SCOPED_TRACE(x);
    const BgraFrame frame = spotFrame(1920, 1080, x, kRow, 10, 250);
    BgraFrame nearest;
    BgraFrame averaged;
    downscaleNearest(frame, 1024, &nearest);
    downscaleAveraged(frame, 1024, &averaged);
    const double s = 1024.0 / 1920;
    // The light above the dark of the output pixels: about the source's
    // spot of 240 over one source pixel in output pixels' area, 240 s^2.
    // The boxes lie around the irregular samples, so a source pixel counts
    // 0.9 to 1.4 times its share on each axis.
    int light = 0;
    int brightest = 0;
    int brightestX = 0;
    int brightestY = 0;
    for (int v = 0; v < averaged.height; ++v) {
      for (int u = 0; u < averaged.width; ++u) {
        const int g = greenAt(averaged, u, v) - 10;
        light += g;
        if (g > brightest) {
          brightest = g;
          brightestX = u;
          brightestY = v;
        }
        EXPECT_EQ(
            averaged.pixels[static_cast<std::size_t>(v) * averaged.stride +
                            4 * u + 3],
            255);
      }
    }
    EXPECT_GE(light, 0.75 * 240 * s * s);
    EXPECT_LE(light, 2.1 * 240 * s * s);
    EXPECT_GE(brightest, 20);
    // Its brightest output pixel is one whose sample lies at most a source
    // pixel from the spot.
    EXPECT_LE(std::abs(static_cast<int>(brightestX / s) - x), 1);
    EXPECT_LE(std::abs(static_cast<int>(brightestY / s) - kRow), 1);
    bool seen = false;
    for (int u = 0; u < nearest.width; ++u) {
      seen = seen || greenAt(nearest, u, static_cast<int>(kRow * s)) > 10;
    }
    nearestLost += seen ? 0 : 1;
  }
  EXPECT_GE(nearestLost, 10);  // of 30
  // Output column 500 stands for source column trunc(500 x 1.875) = 937,
  // 499 for 935, 501 for 939, and output row 288 for source row 540. A
  // spot on 937 lies in column 500's box alone; one on 936, between two
  // samples, in the boxes of 499 and 500 alike, so its light is centred
  // between them, where the decoder counts 936.
  struct Spot {
    int x;
    int left, centre, right;  // green of output columns 499, 500, 501
  };
  // 240 in shares of 1 / 1.875 on the sample's row and column (68), of
  // 0.4375 / 1.875 on a neighbouring column (30).
  const Spot spots[] = {{937, 10, 78, 10}, {936, 40, 40, 10}};
  for (const Spot& spot : spots) {
    SCOPED_TRACE(spot.x);
    BgraFrame averaged;
    downscaleAveraged(spotFrame(1920, 1080, spot.x, kRow, 10, 250), 1024,
                      &averaged);
    EXPECT_EQ(greenAt(averaged, 499, 288), spot.left);
    EXPECT_EQ(greenAt(averaged, 500, 288), spot.centre);
    EXPECT_EQ(greenAt(averaged, 501, 288), spot.right);
  }
}

}  // namespace
}  // namespace nscwin
