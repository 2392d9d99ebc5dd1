#include "capture/recording_extractor.h"

#include <gtest/gtest.h>

#include <cstdint>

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

}  // namespace
}  // namespace nscwin
