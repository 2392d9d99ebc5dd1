#include "capture/h264_decoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/media.h"
#include "protocols/h264_sps.h"
#include "sim/testing/h264_test_stream.h"

namespace nscwin {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One pixel of an NV12 picture of any size in each of the table's colours.
TEST(Nv12ToBgraTest, Bt601LimitedRangeColours) {
  struct Case {
    std::uint8_t y, u, v;
    std::uint8_t blue, green, red;
  };
  const Case cases[] = {
      {16, 128, 128, 0, 0, 0},  {235, 128, 128, 255, 255, 255},
      {81, 90, 240, 0, 0, 255}, {126, 128, 128, 128, 128, 128},
      {0, 0, 0, 0, 135, 0},     {255, 255, 255, 255, 125, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << int(c.y) << " " << int(c.u) << " " << int(c.v));
    const Bytes nv12 = {c.y, c.y, c.y, c.y, c.u, c.v};
    BgraFrame out;
    ASSERT_TRUE(nv12ToBgra(nv12View(nv12.data(), 2, 2, 2), 0, &out));
    ASSERT_EQ(out.pixels.size(), 16u);
    for (int p = 0; p < 4; ++p) {
      EXPECT_EQ(out.pixels[4 * p + 0], c.blue);
      EXPECT_EQ(out.pixels[4 * p + 1], c.green);
      EXPECT_EQ(out.pixels[4 * p + 2], c.red);
      EXPECT_EQ(out.pixels[4 * p + 3], 255);
    }
  }
}

// A 1920 x 1080 NV12 picture whose luma and chroma bytes carry their own
// position, so every output pixel tells where it was read.
TEST(Nv12ToBgraTest, ScalesByReadingOnlyKeptPixels) {
  struct Case {
    int width, height, pitch, maxDimension, outWidth, outHeight;
  };
  const Case cases[] = {
      {1920, 1080, 1920, 640, 640, 360},
      {1920, 1080, 2048, 0, 1920, 1080},
      {1000, 3, 1024, 10, 10, 1},
      {7, 5, 8, 7, 7, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.width << "x" << c.height << " to " << c.maxDimension);
    Bytes nv12(nv12BufferBytes(c.width, c.height, c.pitch), 0);
    // Luma: a ramp by column; chroma: U by row, V by column pair.
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        nv12[static_cast<std::size_t>(y) * c.pitch + x] =
            static_cast<std::uint8_t>(16 + (x * 7 + y * 3) % 200);
      }
    }
    const std::size_t chroma = static_cast<std::size_t>(c.pitch) * c.height;
    for (int y = 0; y < (c.height + 1) / 2; ++y) {
      for (int x = 0; x + 1 < c.width + 1; x += 2) {
        nv12[chroma + y * c.pitch + x] = static_cast<std::uint8_t>(y % 256);
        nv12[chroma + y * c.pitch + x + 1] =
            static_cast<std::uint8_t>((x / 2) % 256);
      }
    }
    BgraFrame out;
    ASSERT_TRUE(nv12ToBgra(nv12View(nv12.data(), c.width, c.height, c.pitch),
                           c.maxDimension, &out));
    ASSERT_EQ(out.width, c.outWidth);
    ASSERT_EQ(out.height, c.outHeight);
    EXPECT_EQ(out.stride, c.outWidth * 4);
    for (int y = 0; y < out.height; y += std::max(1, out.height / 7)) {
      for (int x = 0; x < out.width; x += std::max(1, out.width / 9)) {
        const int sx = out.width == c.width ? x : c.width * x / out.width;
        const int sy = out.height == c.height ? y : c.height * y / out.height;
        const int luma = nv12[static_cast<std::size_t>(sy) * c.pitch + sx];
        const int u = nv12[chroma + (sy / 2) * c.pitch + (sx & ~1)];
        const int v = nv12[chroma + (sy / 2) * c.pitch + (sx & ~1) + 1];
        const int l = 298 * luma;
        const std::uint8_t* p = &out.pixels[(y * out.width + x) * 4];
        EXPECT_EQ(p[0], std::clamp((l + 516 * u - 70688) >> 8, 0, 255));
        EXPECT_EQ(p[1],
                  std::clamp((l - 100 * u - 208 * v + 34784) >> 8, 0, 255));
        EXPECT_EQ(p[2], std::clamp((l + 409 * v - 56992) >> 8, 0, 255));
      }
    }
  }
  // 1920 x 1080 to 640: each output pixel from column 3x and row 3y.
  const int x = 101, y = 77;
  EXPECT_EQ(1920 * x / 640, 3 * x);
  EXPECT_EQ(1080 * y / 360, 3 * y);
}

TEST(Nv12ToBgraTest, PictureWithoutSizeIsRefused) {
  const Bytes nv12(6, 128);
  BgraFrame out;
  out.width = 9;
  EXPECT_FALSE(nv12ToBgra(nv12View(nv12.data(), 0, 2, 2), 0, &out));
  EXPECT_FALSE(nv12ToBgra(nv12View(nv12.data(), 2, 0, 2), 0, &out));
  EXPECT_EQ(out.width, 9);
}

TEST(AnnexBTest, SplitsAtThreeAndFourByteStartCodes) {
  const Bytes stream = {9, 9,    0, 0, 0, 1, 0x67, 1,    2, 0, 0,
                        1, 0x68, 3, 0, 0, 0, 1,    0x65, 0, 0, 0};
  const std::vector<nsc::NalSpan> nals =
      nsc::splitAnnexB(stream.data(), stream.size());
  ASSERT_EQ(nals.size(), 3u);
  EXPECT_EQ(Bytes(nals[0].data, nals[0].data + nals[0].size),
            (Bytes{0x67, 1, 2}));
  EXPECT_EQ(Bytes(nals[1].data, nals[1].data + nals[1].size), (Bytes{0x68, 3}));
  EXPECT_EQ(Bytes(nals[2].data, nals[2].data + nals[2].size),
            (Bytes{0x65, 0, 0, 0}));
  EXPECT_TRUE(nsc::splitAnnexB(stream.data(), 2).empty());
  EXPECT_TRUE(nsc::splitAnnexB(nullptr, 0).empty());
}

using Stream = nsc::test::H264Stream;

Stream readStream() { return nsc::test::readMovingBox(NSC_CAPTURE_TESTDATA); }

// The decoder runs, as on a network camera's thread, with Media Foundation
// started and COM initialised.
class H264DecoderTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nsc::platform::acquireMediaFoundation());
  }
  void TearDown() override { nsc::platform::releaseMediaFoundation(); }

  nsc::platform::ComInitGuard com{nsc::platform::ComApartment::kMultithreaded};
};

// The left edge of the white box on row 50; -1 when there is none.
int boxLeft(const BgraFrame& frame) {
  for (int x = 0; x < frame.width; ++x) {
    const std::uint8_t* p = &frame.pixels[(50 * frame.width + x) * 4];
    if (p[0] > 230 && p[1] > 230 && p[2] > 230) return x;
  }
  return -1;
}

TEST_F(H264DecoderTest, DecodesAnX264StreamIntoItsPictures) {
  const Stream stream = readStream();
  ASSERT_EQ(stream.accessUnits.size(), 12u);
  H264DecoderHolder decoder;
  std::string error;
  ASSERT_TRUE(initH264Decoder(&decoder, stream.parameterSets, &error)) << error;
  int pictures = 0;
  int lastLeft = -1;
  for (const Bytes& unit : stream.accessUnits) {
    BgraFrame frame;
    frame.timestamp = 7.5;
    if (!decodeAccessUnit(&decoder, unit.data(), unit.size(), 0, &frame)) {
      continue;
    }
    ++pictures;
    ASSERT_EQ(frame.width, 200);
    ASSERT_EQ(frame.height, 120);
    ASSERT_EQ(frame.stride, 800);
    EXPECT_EQ(frame.timestamp, 7.5);  // left for the caller
    // Background far from the box: RGB 30 60 C0 within the coding loss.
    const std::uint8_t* p = &frame.pixels[(110 * 200 + 190) * 4];
    EXPECT_NEAR(p[0], 0xC0, 6);
    EXPECT_NEAR(p[1], 0x60, 6);
    EXPECT_NEAR(p[2], 0x30, 6);
    EXPECT_EQ(p[3], 255);
    // The box moves 8 pixels a picture, in order, none repeated.
    const int left = boxLeft(frame);
    ASSERT_GE(left, 0);
    EXPECT_EQ((left - 12) % 8, 0) << left;
    EXPECT_GT(left, lastLeft);
    lastLeft = left;
  }
  // A decoder may hold a few pictures back (and keeps them at the end).
  EXPECT_GE(pictures, 8);

  // Scaled on the way: 200 x 120 to at most 50.
  H264DecoderHolder small;
  ASSERT_TRUE(initH264Decoder(&small, stream.parameterSets, nullptr));
  BgraFrame frame;
  bool got = false;
  for (const Bytes& unit : stream.accessUnits) {
    got = decodeAccessUnit(&small, unit.data(), unit.size(), 50, &frame) || got;
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(frame.width, 50);
  EXPECT_EQ(frame.height, 30);
  destroyH264Decoder(&small);
  EXPECT_FALSE(small);
  EXPECT_FALSE(decodeAccessUnit(&small, stream.accessUnits[0].data(),
                                stream.accessUnits[0].size(), 0, &frame));
}

TEST_F(H264DecoderTest, ParameterSetsFromTheStreamItself) {
  // Empty parameter sets: the SPS and PPS come in-band with the IDR unit.
  const Stream stream = readStream();
  H264DecoderHolder decoder;
  std::string error;
  ASSERT_TRUE(initH264Decoder(&decoder, {}, &error)) << error;
  int pictures = 0;
  for (const Bytes& unit : stream.accessUnits) {
    BgraFrame frame;
    if (decodeAccessUnit(&decoder, unit.data(), unit.size(), 0, &frame)) {
      ++pictures;
    }
  }
  EXPECT_GE(pictures, 8);
}

TEST_F(H264DecoderTest, UnusableStreamsGiveNoPictureAndNoCrash) {
  const Stream stream = readStream();
  // Parameter sets without an SPS, and (for libavcodec, which reads the
  // sets at its start) an SPS with scaling lists cut short.
  struct Refused {
    Bytes parameterSets;
    const char* error;
  };
  std::vector<Refused> refused = {
      {{0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80}, kMsgDecoderNoSps}};
#ifndef _WIN32
  refused.push_back(
      {{0, 0, 0, 1, 0x67, 0x64, 0x00, 0x32, 0xad, 0x84, 0x01, 0x0c, 0x20, 0x08},
       kMsgDecoderRefusedSets});
#endif
  for (const Refused& r : refused) {
    H264DecoderHolder decoder;
    std::string error;
    EXPECT_FALSE(initH264Decoder(&decoder, r.parameterSets, &error));
    EXPECT_EQ(error, r.error);
    BgraFrame frame;
    EXPECT_FALSE(decodeAccessUnit(&decoder, stream.accessUnits[0].data(),
                                  stream.accessUnits[0].size(), 0, &frame));
    EXPECT_TRUE(frame.pixels.empty());
    std::int32_t width = 0;
    EXPECT_FALSE(h264PictureSize(decoder, &width, &width));
  }

  H264DecoderHolder decoder;
  ASSERT_TRUE(initH264Decoder(&decoder, {}, nullptr));
  BgraFrame frame;
  // P slices before any SPS, another codec's units (HEVC VPS, SPS and a
  // slice), garbage and a lone start code: no picture.
  const Bytes hevc = {0, 0, 0, 1, 0x40, 0x01, 0x0c, 0x01, 0xff, 0xff,
                      0, 0, 0, 1, 0x42, 0x01, 0x01, 0x01, 0x60, 0x00,
                      0, 0, 0, 1, 0x26, 0x01, 0xaf, 0x13, 0x40, 0x5e};
  const Bytes garbage = {0, 0, 1, 0xff, 0x13, 0x37, 0x00, 0x00, 0x01};
  const Bytes startCode = {0, 0, 0, 1};
  std::vector<Bytes> units(stream.accessUnits.begin() + 1,
                           stream.accessUnits.begin() + 4);
  units.insert(units.end(), {hevc, garbage, startCode});
  for (const Bytes& unit : units) {
    EXPECT_FALSE(
        decodeAccessUnit(&decoder, unit.data(), unit.size(), 0, &frame));
  }
  EXPECT_FALSE(decodeAccessUnit(&decoder, nullptr, 5, 0, &frame));
  EXPECT_TRUE(frame.pixels.empty());
  // After all that, the stream from its IDR unit decodes.
  int pictures = 0;
  for (const Bytes& unit : stream.accessUnits) {
    if (decodeAccessUnit(&decoder, unit.data(), unit.size(), 0, &frame)) {
      ++pictures;
    }
  }
  EXPECT_GE(pictures, 8);
}

// Parameter sets whose SPS the SPS reader refuses (scaling lists) go to
// the platform decoder, which reads them: the pictures come out as from the
// plain stream, and the picture size is known from the first one on.
TEST_F(H264DecoderTest, DecodesParameterSetsTheReaderCannotRead) {
  const Stream stream = nsc::test::withScalingListSps(readStream());
  const std::vector<nsc::NalSpan> sets = nsc::splitAnnexB(
      stream.parameterSets.data(), stream.parameterSets.size());
  ASSERT_EQ(sets.size(), 2u);
  std::int32_t width = 0;
  std::int32_t height = 0;
  ASSERT_FALSE(
      nsc::parseSpsDimensions(sets[0].data, sets[0].size, &width, &height));
  struct Case {
    const char* name;
    Bytes parameterSets;
  };
  const Case cases[] = {
      {"announced", stream.parameterSets},
      {"in-band only", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H264DecoderHolder decoder;
    std::string error;
    ASSERT_TRUE(initH264Decoder(&decoder, c.parameterSets, &error)) << error;
    EXPECT_FALSE(h264PictureSize(decoder, &width, &height));
    int pictures = 0;
    int lastLeft = -1;
    for (const Bytes& unit : stream.accessUnits) {
      BgraFrame frame;
      if (!decodeAccessUnit(&decoder, unit.data(), unit.size(), 0, &frame)) {
        continue;
      }
      ++pictures;
      ASSERT_EQ(frame.width, 200);
      ASSERT_EQ(frame.height, 120);
      const std::uint8_t* p = &frame.pixels[(110 * 200 + 190) * 4];
      EXPECT_NEAR(p[0], 0xC0, 6);
      EXPECT_NEAR(p[1], 0x60, 6);
      EXPECT_NEAR(p[2], 0x30, 6);
      const int left = boxLeft(frame);
      EXPECT_EQ((left - 12) % 8, 0) << left;
      EXPECT_GT(left, lastLeft);
      lastLeft = left;
    }
    EXPECT_GE(pictures, 8);
    ASSERT_TRUE(h264PictureSize(decoder, &width, &height));
    EXPECT_EQ(width, 200);
    EXPECT_EQ(height, 120);
  }
  // With a readable SPS the size is known before any picture.
  H264DecoderHolder plain;
  ASSERT_TRUE(initH264Decoder(&plain, readStream().parameterSets, nullptr));
  ASSERT_TRUE(h264PictureSize(plain, &width, &height));
  EXPECT_EQ(width, 200);
  EXPECT_EQ(height, 120);
}

// Pictures in three slices, with the SPS and PPS in front of every IDR
// slice as some cameras send them (and as the units a camera sends in one
// RTP timestamp are handed on): every picture still comes out.
TEST_F(H264DecoderTest, DecodesPicturesInSlicesWithParameterSetsBetween) {
  const Stream slices =
      nsc::test::readMovingBox(NSC_CAPTURE_TESTDATA, "moving_box_slices.h264");
  ASSERT_EQ(slices.accessUnits.size(), 12u);
  struct Case {
    const char* name;
    Stream stream;
  };
  const Case cases[] = {
      {"as encoded", slices},
      {"sets before every IDR slice",
       nsc::test::withSetsBeforeEveryIdrSlice(slices)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H264DecoderHolder decoder;
    std::string error;
    ASSERT_TRUE(initH264Decoder(&decoder, c.stream.parameterSets, &error))
        << error;
    int pictures = 0;
    int lastLeft = -1;
    for (const Bytes& unit : c.stream.accessUnits) {
      BgraFrame frame;
      if (!decodeAccessUnit(&decoder, unit.data(), unit.size(), 0, &frame)) {
        continue;
      }
      ++pictures;
      ASSERT_EQ(frame.width, 200);
      const int left = boxLeft(frame);
      EXPECT_EQ((left - 12) % 8, 0) << left;
      EXPECT_GT(left, lastLeft);
      lastLeft = left;
    }
    EXPECT_GE(pictures, 8);
  }
  // The parameter sets move in front of the first slice, repeats dropped.
  Bytes reordered;
  const Bytes& idr = cases[1].stream.accessUnits[0];
  ASSERT_TRUE(
      nsc::parameterSetsBeforeSlices(idr.data(), idr.size(), &reordered));
  std::vector<int> types;
  for (const nsc::NalSpan& nal :
       nsc::splitAnnexB(reordered.data(), reordered.size())) {
    types.push_back(nal.data[0] & 0x1F);
  }
  EXPECT_EQ(types, (std::vector<int>{9, 7, 8, 6, 5, 5, 5}));
  EXPECT_FALSE(nsc::parameterSetsBeforeSlices(
      slices.accessUnits[0].data(), slices.accessUnits[0].size(), &reordered));
}

}  // namespace
}  // namespace nscwin
