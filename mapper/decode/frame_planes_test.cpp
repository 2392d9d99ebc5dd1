#include "decode/frame_planes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "capture/capture_source.h"

namespace nsc {
namespace {

// AddressSanitizer aborts on an allocation beyond its limit instead of
// returning null from the nothrow new, unless told otherwise at start-up.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

std::vector<std::uint8_t> plane(const std::uint8_t* bytes, std::size_t n) {
  return std::vector<std::uint8_t>(bytes, bytes + n);
}

TEST(FramePlanes, SplitsBlueGreenRedAndIgnoresFourthByte) {
  nscwin::BgraFrame frame;
  frame.width = 2;
  frame.height = 1;
  frame.stride = 8;
  frame.pixels = {10, 20, 30, 255, 40, 50, 60, 255};
  FramePlanes planes;
  ASSERT_EQ(
      planes_from_bgra(frame.pixels.data(), frame.width, frame.height, &planes),
      1);
  EXPECT_EQ(planes.width, 2);
  EXPECT_EQ(planes.height, 1);
  EXPECT_EQ(plane(planes.r, 2), (std::vector<std::uint8_t>{30, 60}));
  EXPECT_EQ(plane(planes.g, 2), (std::vector<std::uint8_t>{20, 50}));
  EXPECT_EQ(plane(planes.b, 2), (std::vector<std::uint8_t>{10, 40}));
  planes_free(&planes);
}

TEST(FramePlanes, RowsStayTopDown) {
  // 2 x 2 frame; pixel (x, y) carries red 10 * y + x.
  const std::vector<std::uint8_t> bgra = {0, 0, 0,  0, 0, 0, 1,  0,
                                          0, 0, 10, 0, 0, 0, 11, 0};
  FramePlanes planes;
  ASSERT_EQ(planes_from_bgra(bgra.data(), 2, 2, &planes), 1);
  EXPECT_EQ(plane(planes.r, 4), (std::vector<std::uint8_t>{0, 1, 10, 11}));
  planes_free(&planes);
}

TEST(FramePlanes, EmptyFrameGetsOneBytePlanes) {
  struct Case {
    std::int32_t width;
    std::int32_t height;
  };
  for (const Case& c : {Case{0, 0}, Case{5, 0}, Case{0, 7}, Case{-3, 4}}) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    FramePlanes planes;
    // No pixel is read, so no input is needed.
    ASSERT_EQ(planes_from_bgra(nullptr, c.width, c.height, &planes), 1);
    EXPECT_EQ(planes.width, c.width);
    EXPECT_EQ(planes.height, c.height);
    ASSERT_NE(planes.r, nullptr);
    ASSERT_NE(planes.g, nullptr);
    ASSERT_NE(planes.b, nullptr);
    EXPECT_EQ(planes.r[0], 0);
    planes_free(&planes);
  }
}

TEST(FramePlanes, UnaddressableSizeFailsWithoutBuffers) {
  // Four bytes a pixel of this size exceed any address space on a 32-bit
  // target and the allocator's limit on a 64-bit one; the input is never
  // read.
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer aborts instead";
  const std::int32_t big = std::numeric_limits<std::int32_t>::max();
  FramePlanes planes;
  EXPECT_EQ(planes_from_bgra(nullptr, big, big, &planes), 0);
  EXPECT_EQ(planes.r, nullptr);
  EXPECT_EQ(planes.g, nullptr);
  EXPECT_EQ(planes.b, nullptr);
  EXPECT_EQ(planes.width, big);
  EXPECT_EQ(planes.height, big);
  planes_free(&planes);
}

TEST(FramePlanes, FreeIsNullSafeAndKeepsSize) {
  planes_free(nullptr);

  FramePlanes empty;
  empty.width = 640;
  empty.height = 480;
  planes_free(&empty);
  EXPECT_EQ(empty.width, 640);
  EXPECT_EQ(empty.height, 480);
  EXPECT_EQ(empty.r, nullptr);

  const std::vector<std::uint8_t> bgra(4 * 6, 7);
  FramePlanes planes;
  ASSERT_EQ(planes_from_bgra(bgra.data(), 3, 2, &planes), 1);
  planes_free(&planes);
  EXPECT_EQ(planes.r, nullptr);
  EXPECT_EQ(planes.g, nullptr);
  EXPECT_EQ(planes.b, nullptr);
  EXPECT_EQ(planes.width, 3);
  EXPECT_EQ(planes.height, 2);
  planes_free(&planes);  // a second release does nothing
}

}  // namespace
}  // namespace nsc
