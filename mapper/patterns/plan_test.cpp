/*
 * Exercises the scan plan API through GoogleTest: creation and its counts, placing pixels from
 * segments, rendering of each frame kind, labels, the decoder tables and colour shifts,
 * plan_format and the review sweep. Plans are held in a unique_ptr whose deleter is plan_free, so
 * each test releases its plan. Render helpers pre-fill buffers with 0xAA and compare sets of
 * non-zero byte positions, so a byte a render leaves alone shows up as lit.
 * CodesDecodeBackToPixelIds reads every code back through plan_decode_tables and
 * plan_colour_shifts, as a decoder would, and the Sweep fixture renders all sweep frames once and
 * reduces each cell to one letter.
 */
#include "patterns/plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace nsc {
namespace {

using Bytes = std::vector<std::uint8_t>;
using PlanPtr = std::unique_ptr<ScanPlan, decltype(&plan_free)>;

// The three-byte suffix that plan_frame_label appends to the labels of inverse frames; its three
// bytes are why "bit 10" with suffix and " / 2" comes to 13 bytes.
constexpr char kPrimeUtf8[] = "\xE2\x80\xB2";

// Defaults to two passes under the rotated scheme. An empty vector gives a segment count of 0,
// which plan_create accepts whatever data() returns.
PlanPtr makePlan(const std::vector<ScanSegment>& segments,
                 std::int32_t pixelCount, std::int32_t passes = 2,
                 std::uint32_t scheme = kPlanSchemeRotated) {
  // A null handle from plan_create becomes a null PlanPtr, which the tests check with ASSERT_NE
  // before they use it.
  return PlanPtr(
      plan_create(segments.data(), static_cast<std::int32_t>(segments.size()),
                  pixelCount, passes, scheme),
      &plan_free);
}

// One run of n three-channel pixels from channel 0 on.
PlanPtr makeContiguous(std::int32_t n, std::int32_t passes = 2,
                       std::uint32_t scheme = kPlanSchemeRotated) {
  // Pixel i starts at byte 3i, so plan_buffer_length is 3n and slot s of pixel i is byte 3i + s.
  return makePlan({{0, static_cast<std::uint32_t>(n), 3}}, n, passes, scheme);
}

// The buffer is exactly plan_buffer_length bytes. The 0xAA fill means any byte the render failed
// to clear would appear in litBytes.
Bytes renderFrame(const ScanPlan* plan, std::int32_t frame) {
  Bytes buffer(static_cast<std::size_t>(plan_buffer_length(plan)), 0xAA);
  // EXPECT rather than ASSERT, so a failing frame is reported and the loop over frames goes on;
  // the buffer is returned either way.
  EXPECT_EQ(plan_render_frame(plan, frame, buffer.data(),
                              static_cast<std::int32_t>(buffer.size())),
            0)
      << "frame " << frame;
  return buffer;
}

// The label and the result code; the text is pre-filled so that an
// untouched buffer shows.
struct Label {
  // Return code of plan_frame_label: 0, or -1 on failure.
  int rc;
  std::string text;
};

Label labelOf(const ScanPlan* plan, std::int32_t frame,
              std::int32_t size = kPlanLabelBufferSize) {
  // size bytes of 'x' plus one final NUL that the call cannot reach: read as a C string, the text
  // is the written label, empty text, or size 'x's when nothing was written at all.
  std::vector<char> text(static_cast<std::size_t>(size) + 1, 'x');
  text.back() = '\0';
  const int rc = plan_frame_label(plan, frame, text.data(), size);
  return {rc, text.data()};
}

// Positions of the non-zero bytes of a frame.
std::set<std::size_t> litBytes(const Bytes& frame) {
  std::set<std::size_t> lit;
  for (std::size_t i = 0; i < frame.size(); ++i) {
    // Any non-zero value counts as lit; the tests that care about the exact value check it
    // separately.
    if (frame[i] != 0) lit.insert(i);
  }
  return lit;
}

// B is the smallest value with 2^B > n: for n = 4, 2^2 = 4 is not greater, so B = 3; for n = 0,
// 2^0 = 1 > 0 gives 0; for INT32_MAX = 2^31 - 1, B = 31.
TEST(PlanCreate, BitAndFrameCountsFollowPixelCount) {
  struct Case {
    std::int32_t n;
    std::int32_t bits;
  };
  const Case cases[] = {{0, 0},
                        {1, 1},
                        {2, 2},
                        {3, 2},
                        {4, 3},
                        {7, 3},
                        {100, 7},
                        {127, 7},
                        {128, 8},
                        {512, 10},
                        {std::numeric_limits<std::int32_t>::max(), 31}};
  for (const Case& c : cases) {
    for (std::int32_t passes : {1, 2}) {
      // No segments: the bit count follows the requested count regardless.
      const PlanPtr plan(plan_create(nullptr, 0, c.n, passes, 1), &plan_free);
      ASSERT_NE(plan, nullptr) << c.n;
      EXPECT_EQ(plan_bit_count(plan.get()), c.bits) << c.n;
      EXPECT_EQ(plan_pass_count(plan.get()), passes);
      // For example n = 100, B = 7, P = 2 gives (14 + 2) * 2 + 4 = 36 frames.
      EXPECT_EQ(plan_frame_count(plan.get()), (2 * c.bits + 2) * passes + 4)
          << c.n;
      // No pixel was placed, so no render needs bytes, even for 31 bits.
      EXPECT_EQ(plan_buffer_length(plan.get()), 0);
    }
  }
}

TEST(PlanCreate, PassesAreClampedAndNegativeCountFails) {
  // Only a negative pixel count makes creation fail; out-of-range pass counts are clamped into
  // 1..2 instead.
  EXPECT_EQ(plan_create(nullptr, 0, -1, 2, 1), nullptr);
  const struct {
    std::int32_t passes;
    std::int32_t expected;
  } cases[] = {{-3, 1}, {0, 1}, {1, 1}, {2, 2}, {3, 2}, {100, 2}};
  for (const auto& c : cases) {
    const PlanPtr plan = makeContiguous(4, c.passes);
    EXPECT_EQ(plan_pass_count(plan.get()), c.expected) << c.passes;
  }
}

TEST(PlanCreate, NullPlanAnswers) {
  EXPECT_EQ(plan_frame_count(nullptr), 0);
  EXPECT_EQ(plan_bit_count(nullptr), 0);
  // A null plan reports one pass, not zero, and the plain protocol name.
  EXPECT_EQ(plan_pass_count(nullptr), 1);
  EXPECT_EQ(plan_buffer_length(nullptr), 0);
  EXPECT_EQ(plan_level(nullptr), 0);
  EXPECT_STREQ(plan_scheme_name(nullptr), "gray-rgb-mux-p1");
  plan_set_level(nullptr, 9);
  plan_free(nullptr);
  Bytes buffer(4, 0xAA);
  EXPECT_EQ(plan_render_frame(nullptr, 0, buffer.data(), 4), -1);
  EXPECT_EQ(plan_render_level(nullptr, 9, buffer.data(), 4), -1);
  // Every failing render on a null plan leaves the buffer exactly as filled.
  EXPECT_EQ(buffer, Bytes(4, 0xAA));
  EXPECT_EQ(labelOf(nullptr, 0).rc, -1);
  // All 40 filler bytes survive, showing that nothing, not even a NUL, was written.
  EXPECT_EQ(labelOf(nullptr, 0).text, std::string(kPlanLabelBufferSize, 'x'));
}

TEST(PlanCreate, SchemeNameAndLevel) {
  const struct {
    std::uint32_t scheme;
    const char* name;
  } cases[] = {{0, "gray-rgb-mux-p1"},
               {1, "gray-rgb-mux-p1-cd1"},
               {2, "gray-rgb-mux-p1"},
               {0xFFFFFFFF, "gray-rgb-mux-p1"}};
  // Only scheme value 1 selects the rotated protocol; 0, 2 and 0xFFFFFFFF all give the plain one.
  for (const auto& c : cases) {
    const PlanPtr plan = makeContiguous(4, 2, c.scheme);
    EXPECT_STREQ(plan_scheme_name(plan.get()), c.name);
  }
  const PlanPtr plan = makeContiguous(4);
  EXPECT_EQ(plan_level(plan.get()), 192);
  plan_set_level(plan.get(), 55);
  EXPECT_EQ(plan_level(plan.get()), 55);
  // Frame 1 is the channel-0 flood; pixel 0's first channel is byte 0 and now carries the new
  // level 55.
  EXPECT_EQ(renderFrame(plan.get(), 1)[0], 55);
}

// The channel-0 flood shows each placed pixel's first channel, so it reveals
// the layout the plan chose.
TEST(PlanCreate, PlacesPixelsFromSegments) {
  struct Case {
    const char* name;
    std::vector<ScanSegment> segments;
    std::int32_t n;
    std::set<std::size_t> firstChannels;
    std::int32_t bufferLength;
  };
  // Three ports: {10,3,3} places pixels at 10, 13 and 16, {100,2,4} at 100 and 104, {50,2,3} at 50
  // and 53; seven pixels, fewer than 100, and the buffer ends at 104 + 4 = 108, the largest offset
  // plus its channels, not the last segment placed. The empty segment adds nothing, so the single
  // pixel at 9 gives 9 + 3 = 12. 0xFFFFFFFF and 0x80000000 are negative as signed values and count
  // as 3.
  const Case cases[] = {
      {"three ports",
       {{10, 3, 3}, {100, 2, 4}, {50, 2, 3}},
       100,
       {10, 13, 16, 100, 104, 50, 53},
       108},
      {"count stops mid-segment", {{0, 5, 3}, {40, 5, 3}}, 2, {0, 3}, 6},
      {"count stops at a segment's end", {{0, 2, 3}, {40, 5, 3}}, 2, {0, 3}, 6},
      {"channels per pixel 0 counts as 3", {{5, 3, 0}}, 3, {5, 8, 11}, 14},
      {"negative channels per pixel counts as 3",
       {{0, 2, 0xFFFFFFFF}, {20, 2, 0x80000000}},
       4,
       {0, 3, 20, 23},
       26},
      {"empty segment", {{7, 0, 3}, {9, 1, 3}}, 4, {9}, 12},
      {"no pixels wanted", {{0, 4, 3}}, 0, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PlanPtr plan = makePlan(c.segments, c.n);
    ASSERT_NE(plan, nullptr);
    EXPECT_EQ(plan_buffer_length(plan.get()), c.bufferLength);
    // The flood of frame 1 lights channel 0 of every placed pixel, so its lit bytes list each
    // pixel's first channel.
    EXPECT_EQ(litBytes(renderFrame(plan.get(), 1)), c.firstChannels);
  }
}

TEST(PlanCreate, FewerPixelsThanCountKeepBitsOfCount) {
  // Only three of the 100 pixels are placed: B = 7 because 2^7 = 128 > 100, F = (14 + 2) * 2 + 4 =
  // 36 and the buffer is 9 bytes.
  const PlanPtr plan = makePlan({{0, 3, 3}}, 100);
  EXPECT_EQ(plan_bit_count(plan.get()), 7);
  EXPECT_EQ(plan_frame_count(plan.get()), 36);
  EXPECT_EQ(plan_buffer_length(plan.get()), 9);
  // Only the three placed pixels (codes 1 to 3) ever light.
  std::set<std::size_t> everLit;
  for (std::int32_t f = 0; f < plan_frame_count(plan.get()); ++f) {
    for (std::size_t b : litBytes(renderFrame(plan.get(), f)))
      everLit.insert(b);
  }
  // 9 bytes: all three slots of the three placed pixels, which the baseline alone already lights;
  // no byte beyond them ever lights.
  EXPECT_EQ(everLit.size(), 9u);
  // Bit 2 of the Gray codes 1, 3, 2 is clear for all of them.
  EXPECT_TRUE(litBytes(renderFrame(plan.get(), 8)).empty());
}

// Offsets near the top of the unsigned range: the pixel that wraps round
// in its own channels must not write onto the first bytes of the frame.
TEST(PlanCreate, OffsetsBeyondFrameAreSkipped) {
  // Pixel 0 sits at 0xFFFFFFFE; pixel 1 at 0xFFFFFFFE + 3, which wraps to 1 in 32 bits; pixel 2 at
  // 0x7FFFFFFE ends at 0x80000001, beyond the signed range. Only pixel 1 counts, so the length is
  // 1 + 3 = 4.
  const PlanPtr plan = makePlan({{0xFFFFFFFE, 2, 3}, {0x7FFFFFFE, 1, 3}}, 3);
  // Pixel 0 (0xFFFFFFFE) and pixel 2 end beyond the signed range; pixel 1
  // wrapped round to offset 1.
  EXPECT_EQ(plan_buffer_length(plan.get()), 4);
  EXPECT_EQ(renderFrame(plan.get(), 0), (Bytes{0, 13, 13, 13}));
  for (std::int32_t f = 0; f < plan_frame_count(plan.get()); ++f) {
    // Pixel 0's third channel would wrap round onto byte 0; across every frame, byte 0 stays 0.
    EXPECT_EQ(renderFrame(plan.get(), f)[0], 0) << f;
  }
}

TEST(PlanRender, FourthChannelIsNeverLit) {
  // Four channels per pixel: offsets 0, 4, ..., 20, so the buffer is 20 + 4 = 24 bytes and each
  // pixel's fourth byte is 4i + 3.
  const PlanPtr plan = makePlan({{0, 6, 4}}, 6);
  ASSERT_EQ(plan_buffer_length(plan.get()), 24);
  for (std::int32_t f = 0; f < plan_frame_count(plan.get()); ++f) {
    const Bytes frame = renderFrame(plan.get(), f);
    for (std::size_t pixel = 0; pixel < 6; ++pixel) {
      EXPECT_EQ(frame[pixel * 4 + 3], 0) << "frame " << f << " pixel " << pixel;
    }
  }
  const Bytes baseline = renderFrame(plan.get(), 0);
  for (std::size_t pixel = 0; pixel < 6; ++pixel) {
    EXPECT_EQ(
        Bytes(baseline.begin() + pixel * 4, baseline.begin() + pixel * 4 + 4),
        (Bytes{13, 13, 13, 0}));
  }
  Bytes level(24, 0xAA);
  // The calibration frame also leaves every fourth channel dark.
  ASSERT_EQ(plan_render_level(plan.get(), 99, level.data(), 24), 0);
  for (std::size_t pixel = 0; pixel < 6; ++pixel) {
    EXPECT_EQ(level[pixel * 4 + 3], 0);
  }
}

// Three pixels (Gray codes 1, 3, 2), two passes, level 200: every frame's
// lit bytes, with pixel i's slot s at byte 3i + s.
TEST(PlanRender, EveryFrameOfASmallPlan) {
  struct Case {
    std::int32_t frame;
    std::set<std::size_t> rotated;  // scheme 1
    std::set<std::size_t> plain;    // scheme 0
  };
  // Codes 1, 2, 3 give Gray codes 1, 3, 2, so B = 2 and F = (4 + 2) * 2 + 4 = 16. Under the
  // rotated scheme the second pass moves each slot one channel on: pixel 0 from byte 0 to 1, pixel
  // 1 from 4 to 5, pixel 2 from 8 to 6. So bit 0 / 2 (frame 8) lights bytes 1 and 5 rotated but 0
  // and 4 plain. Parity follows the low bit of the code: codes 1 and 3 are pixels 0 and 2.
  const Case cases[] = {
      {0, {0, 1, 2, 3, 4, 5, 6, 7, 8}, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {1, {0, 3, 6}, {0, 3, 6}},
      {2, {1, 4, 7}, {1, 4, 7}},
      {3, {2, 5, 8}, {2, 5, 8}},
      {4, {0, 4}, {0, 4}},   // bit 0: pixels 0, 1
      {5, {8}, {8}},         // bit 0′: pixel 2
      {6, {4, 8}, {4, 8}},   // bit 1: pixels 1, 2
      {7, {0}, {0}},         // bit 1′: pixel 0
      {8, {1, 5}, {0, 4}},   // bit 0 / 2
      {9, {6}, {8}},         // bit 0′ / 2
      {10, {5, 6}, {4, 8}},  // bit 1 / 2
      {11, {1}, {0}},        // bit 1′ / 2
      {12, {0, 8}, {0, 8}},  // parity: odd codes 1 and 3
      {13, {4}, {4}},        // parity′
      {14, {1, 6}, {0, 8}},  // parity / 2
      {15, {5}, {4}},        // parity′ / 2
  };
  for (std::uint32_t scheme : {1u, 0u}) {
    const PlanPtr plan = makeContiguous(3, 2, scheme);
    ASSERT_EQ(plan_frame_count(plan.get()), 16);
    plan_set_level(plan.get(), 200);
    for (const Case& c : cases) {
      const Bytes frame = renderFrame(plan.get(), c.frame);
      const std::set<std::size_t>& expected = scheme == 1 ? c.rotated : c.plain;
      EXPECT_EQ(litBytes(frame), expected)
          << "scheme " << scheme << " frame " << c.frame;
      // The baseline keeps its fixed value 13 whatever the level; every other frame shows the
      // level 200 set above.
      const std::uint8_t value = c.frame == 0 ? 13 : 200;
      for (std::size_t b : expected) EXPECT_EQ(frame[b], value);
    }
  }
}

TEST(PlanRender, SinglePixelAndFourPixels) {
  // N = 1: the code 1 (Gray 1) lights every bit 0 and odd-parity frame.
  const PlanPtr one = makeContiguous(1);
  // N = 1: B = 1, F = (2 + 2) * 2 + 4 = 12; frames 4 to 11 are bit 0 and bit 0′ of pass 0, the
  // same for pass 1, then parity and parity′ of each pass.
  ASSERT_EQ(plan_frame_count(one.get()), 12);
  const bool oneLit[] = {true, false, true, false, true, false, true, false};
  for (std::int32_t f = 4; f < 12; ++f) {
    EXPECT_EQ(!litBytes(renderFrame(one.get(), f)).empty(), oneLit[f - 4]) << f;
  }

  // N = 4: Gray codes 1, 3, 2, 6; only code 4 has bit 2, so bit 2 tells it
  // apart from code 3.
  const PlanPtr four = makeContiguous(4);
  // N = 4: B = 3 because 2^2 = 4 is not greater than 4, so F = (6 + 2) * 2 + 4 = 20 and frame 8 is
  // bit 2 of pass 0.
  ASSERT_EQ(plan_frame_count(four.get()), 20);
  ASSERT_EQ(labelOf(four.get(), 8).text, "bit 2");
  // Only pixel 3 (Gray 6) has bit 2 set; its slot is 3 mod 3 = 0, byte 9. The inverse frame lights
  // pixels 0 to 2 in slots 0, 1 and 2: bytes 0, 4, 8.
  EXPECT_EQ(litBytes(renderFrame(four.get(), 8)), (std::set<std::size_t>{9}));
  EXPECT_EQ(litBytes(renderFrame(four.get(), 9)),
            (std::set<std::size_t>{0, 4, 8}));
}

// Reads every pixel's code back out of the rendered frames the way the
// decoder does: through the frame tables, comparing a bit frame with its
// inverse, checking the colour slot of each pass and the parity.
TEST(PlanRender, CodesDecodeBackToPixelIds) {
  for (std::uint32_t scheme : {1u, 0u}) {
    // N = 129 needs B = 8, since 2^7 = 128 is not greater than 129.
    for (std::int32_t n : {1, 4, 100, 129}) {
      SCOPED_TRACE("scheme " + std::to_string(scheme) + " N " +
                   std::to_string(n));
      const PlanPtr plan = makeContiguous(n, 2, scheme);
      const std::int32_t bits = plan_bit_count(plan.get());
      const std::int32_t passes = plan_pass_count(plan.get());
      ASSERT_EQ(passes, 2);
      std::vector<Bytes> frames;
      for (std::int32_t f = 0; f < plan_frame_count(plan.get()); ++f) {
        frames.push_back(renderFrame(plan.get(), f));
      }
      // Sized B * P and P, as plan_decode_tables writes.
      std::vector<std::int32_t> positive(bits * passes),
          negative(bits * passes), parity(passes), parityInverse(passes);
      plan_decode_tables(plan.get(), positive.data(), negative.data(),
                         parity.data(), parityInverse.data());
      std::vector<std::int32_t> shifts(passes);
      ASSERT_EQ(plan_colour_shifts(plan_scheme_name(plan.get()), shifts.data(),
                                   passes),
                passes);

      // The lit slot of pixel i in a frame, or -1 when dark; exactly one
      // slot may be lit.
      auto litSlot = [&](std::int32_t frame, std::int32_t i) {
        int slot = -1;
        for (int s = 0; s < 3; ++s) {
          if (frames[frame][3 * i + s] != 0) {
            EXPECT_EQ(slot, -1) << "two slots lit, frame " << frame;
            // Every lit code and parity byte carries the default level 192.
            EXPECT_EQ(frames[frame][3 * i + s], 192);
            slot = s;
          }
        }
        return slot;
      };
      for (std::int32_t i = 0; i < n; ++i) {
        for (std::int32_t p = 0; p < passes; ++p) {
          // The slot a pixel must show in pass p: index mod 3, shifted by the pass under the
          // rotated scheme only, matching what plan_colour_shifts reports.
          const int expectedSlot = (i + (scheme == 1 ? p : 0)) % 3;
          std::uint32_t gray = 0;
          for (std::int32_t b = 0; b < bits; ++b) {
            // The tables are indexed bit-major, b * P + p, while frames run pass by pass; reading
            // through the tables keeps the decode independent of frame order.
            const int on = litSlot(positive[b * passes + p], i);
            const int off = litSlot(negative[b * passes + p], i);
            // Exactly one of a bit frame and its inverse lights the pixel; both lit or both dark
            // would leave the bit undecidable.
            ASSERT_NE(on == -1, off == -1) << "pixel " << i << " bit " << b;
            EXPECT_EQ(std::max(on, off), expectedSlot);
            if (on != -1) gray |= 1u << b;
          }
          std::uint32_t code = gray;
          // Gray to binary: XOR the Gray value with all its right shifts; for example Gray 6 (110)
          // gives 6 ^ 3 ^ 1 = 4.
          for (std::uint32_t g = gray >> 1; g != 0; g >>= 1) code ^= g;
          EXPECT_EQ(code, static_cast<std::uint32_t>(i + 1))
              << "pixel " << i << " pass " << p;
          const int odd = litSlot(parity[p], i);
          const int even = litSlot(parityInverse[p], i);
          // The parity frame lights odd codes and its inverse even codes, so exactly one of the
          // two is lit for each pixel.
          EXPECT_EQ(odd != -1, (code & 1) != 0);
          EXPECT_EQ(even != -1, (code & 1) == 0);
          EXPECT_EQ(std::max(odd, even), expectedSlot);
        }
      }
    }
  }
}

TEST(PlanRender, FailuresLeaveBuffersAsDocumented) {
  // Five contiguous pixels need 5 * 3 = 15 bytes.
  const PlanPtr plan = makeContiguous(5);
  const std::int32_t length = plan_buffer_length(plan.get());
  ASSERT_EQ(length, 15);

  // Short buffer: untouched.
  Bytes shortBuffer(length - 1, 0xAA);
  EXPECT_EQ(plan_render_frame(plan.get(), 0, shortBuffer.data(), length - 1),
            -1);
  EXPECT_EQ(plan_render_level(plan.get(), 9, shortBuffer.data(), length - 1),
            -1);
  EXPECT_EQ(shortBuffer, Bytes(length - 1, 0xAA));
  // A null buffer with a length the plan needs also fails.
  EXPECT_EQ(plan_render_frame(plan.get(), 0, nullptr, length), -1);

  // Bad index: the frame part cleared, the bytes beyond untouched.
  Bytes expectedCleared(length, 0);
  // Expected result of a bad index: the first 15 bytes zeroed, the four spare bytes still 0xAA.
  expectedCleared.resize(length + 4, 0xAA);
  // -1, F itself and INT32_MIN are all outside 0..F-1.
  for (std::int32_t frame : {-1, plan_frame_count(plan.get()),
                             std::numeric_limits<std::int32_t>::min()}) {
    Bytes buffer(length + 4, 0xAA);
    EXPECT_EQ(plan_render_frame(plan.get(), frame, buffer.data(), length + 4),
              -1);
    EXPECT_EQ(buffer, expectedCleared) << frame;
  }

  // Success leaves the bytes beyond the frame as they were.
  Bytes buffer(length + 4, 0xAA);
  ASSERT_EQ(plan_render_frame(plan.get(), 4, buffer.data(), length + 4), 0);
  EXPECT_EQ(Bytes(buffer.begin() + length, buffer.end()), Bytes(4, 0xAA));
}

TEST(PlanRender, CalibrationLevelUsesFirstPassSlots) {
  // Scheme 1 rotates only code frames; the calibration frame never shifts.
  const PlanPtr plan = makeContiguous(5, 2, 1);
  Bytes buffer(15, 0xAA);
  ASSERT_EQ(plan_render_level(plan.get(), 77, buffer.data(), 15), 0);
  EXPECT_EQ(buffer, (Bytes{77, 0, 0, 0, 77, 0, 0, 0, 77, 77, 0, 0, 0, 77, 0}));
  // Rendering a calibration level does not change the plan's stored level.
  EXPECT_EQ(plan_level(plan.get()), 192);
}

TEST(PlanRender, EmptyPlanLightsNothing) {
  // A segment exists but zero pixels are wanted: B = 0, F = (0 + 2) * 2 + 4 = 8, and no render
  // needs bytes.
  const PlanPtr plan = makePlan({{0, 4, 3}}, 0);
  ASSERT_EQ(plan_bit_count(plan.get()), 0);
  ASSERT_EQ(plan_frame_count(plan.get()), 8);
  ASSERT_EQ(plan_buffer_length(plan.get()), 0);
  for (std::int32_t f = 0; f < 8; ++f) {
    Bytes buffer(4, 0xAA);
    // With a length of 0 every frame renders successfully and the four bytes stay untouched.
    EXPECT_EQ(plan_render_frame(plan.get(), f, buffer.data(), 4), 0);
    EXPECT_EQ(buffer, Bytes(4, 0xAA));
    const Label label = labelOf(plan.get(), f);
    // Frames 4 to 7 exist as parity frames, yet only the baseline and floods have labels when B is
    // 0.
    EXPECT_EQ(label.rc, f < 4 ? 0 : -1) << f;
    EXPECT_EQ(label.text.empty(), f >= 4) << f;
  }
}

TEST(PlanLabel, LabelsInFrameOrder) {
  const std::string prime = kPrimeUtf8;
  struct Case {
    std::int32_t n;
    std::int32_t passes;
    std::int32_t frame;
    std::string label;  // empty: no label
  };
  // For N = 100, B = 7 and P = 2: frame 17 = 5 + 2 * 6 is bit 6′, frame 18 = 4 + 2 * 7 starts pass
  // 2, and 32 = 4 + 2 * 7 * 2 is the first parity frame; 36 is F. With P = 1 the parity frames
  // follow at 18. N = 1024 gives B = 11, so frame 25 = 5 + 2 * 10 is bit 10′ and 47 = 5 + 22 + 20
  // its second-pass twin, the longest label.
  const Case cases[] = {
      {100, 2, 0, "baseline"},
      {100, 2, 1, "R-full"},
      {100, 2, 2, "G-full"},
      {100, 2, 3, "B-full"},
      {100, 2, 4, "bit 0"},
      {100, 2, 5, "bit 0" + prime},
      {100, 2, 6, "bit 1"},
      {100, 2, 17, "bit 6" + prime},
      {100, 2, 18, "bit 0 / 2"},
      {100, 2, 19, "bit 0" + prime + " / 2"},
      {100, 2, 31, "bit 6" + prime + " / 2"},
      {100, 2, 32, "parity"},
      {100, 2, 33, "parity" + prime},
      {100, 2, 34, "parity / 2"},
      {100, 2, 35, "parity" + prime + " / 2"},
      {100, 2, 36, ""},
      {100, 2, -1, ""},
      {100, 1, 17, "bit 6" + prime},
      {100, 1, 18, "parity"},
      {100, 1, 19, "parity" + prime},
      {100, 1, 20, ""},
      {1024, 2, 25, "bit 10" + prime},
      {1024, 2, 47, "bit 10" + prime + " / 2"},
  };
  for (const Case& c : cases) {
    const PlanPtr plan = makePlan({}, c.n, c.passes);
    const Label label = labelOf(plan.get(), c.frame);
    EXPECT_EQ(label.rc, c.label.empty() ? -1 : 0) << c.frame;
    EXPECT_EQ(label.text, c.label) << c.n << " " << c.passes << " " << c.frame;
  }
  // "bit 10" (6 bytes) plus the 3-byte suffix plus " / 2" (4 bytes) is 13 bytes, well inside
  // kPlanLabelBufferSize.
  EXPECT_EQ(std::string("bit 10" + prime + " / 2").size(), 13u);
}

TEST(PlanLabel, LabelThatDoesNotFitLeavesEmptyText) {
  const PlanPtr plan = makePlan({}, 1024);
  const struct {
    std::int32_t frame;
    std::int32_t size;
    int rc;
  } cases[] = {
      {0, 9, 0},   {0, 8, -1},    // "baseline"
      {47, 14, 0}, {47, 13, -1},  // "bit 10′ / 2"
      {47, 1, -1},
  };
  for (const auto& c : cases) {
    const Label label = labelOf(plan.get(), c.frame, c.size);
    EXPECT_EQ(label.rc, c.rc) << c.frame << " size " << c.size;
    EXPECT_EQ(label.text.empty(), c.rc != 0);
  }
  // No room at all, or no buffer: nothing is written.
  char text[4] = "abc";
  // Size 0 gives no room even for the NUL, so the text keeps its old content.
  EXPECT_EQ(plan_frame_label(plan.get(), 0, text, 0), -1);
  EXPECT_STREQ(text, "abc");
  EXPECT_EQ(plan_frame_label(plan.get(), 0, nullptr, 40), -1);
}

TEST(PlanTables, FloodFrames) {
  const struct {
    std::int32_t position;
    std::int32_t frame;
  } cases[] = {{-5, 1}, {-1, 1}, {0, 1}, {1, 2}, {2, 3}, {7, 3}};
  for (const auto& c : cases) {
    EXPECT_EQ(plan_flood_frame(nullptr, c.position), c.frame) << c.position;
  }
}

TEST(PlanTables, DecodeTablesMatchFrameOrderAndLabels) {
  const PlanPtr plan = makeContiguous(100);
  // N = 100 gives B = 7 and P = 2.
  constexpr std::int32_t kBits = 7;
  constexpr std::int32_t kPasses = 2;
  std::vector<std::int32_t> positive(kBits * kPasses, -9),
      negative(kBits * kPasses, -9), parity(kPasses, -9),
      parityInverse(kPasses, -9);
  plan_decode_tables(plan.get(), positive.data(), negative.data(),
                     parity.data(), parityInverse.data());
  // positive[1] is bit 0 of pass 1: 4 + 2 * (1 * 7 + 0) = 18; parity[1] is 4 + 2 * 7 * 2 + 2 = 34.
  EXPECT_EQ(positive[1], 18);
  EXPECT_EQ(parity[1], 34);
  const std::string prime = kPrimeUtf8;
  for (std::int32_t p = 0; p < kPasses; ++p) {
    const std::string suffix = p == 0 ? "" : " / 2";
    for (std::int32_t b = 0; b < kBits; ++b) {
      const std::int32_t at = b * kPasses + p;
      // Frame order is pass-major, 4 + 2(pB + b), while the table index is b * P + p.
      EXPECT_EQ(positive[at], 4 + 2 * (p * kBits + b));
      EXPECT_EQ(negative[at], positive[at] + 1);
      const std::string bit = "bit " + std::to_string(b);
      EXPECT_EQ(labelOf(plan.get(), positive[at]).text, bit + suffix);
      EXPECT_EQ(labelOf(plan.get(), negative[at]).text, bit + prime + suffix);
    }
    EXPECT_EQ(parity[p], 4 + 2 * kBits * kPasses + 2 * p);
    EXPECT_EQ(parityInverse[p], parity[p] + 1);
    EXPECT_EQ(labelOf(plan.get(), parity[p]).text, "parity" + suffix);
    EXPECT_EQ(labelOf(plan.get(), parityInverse[p]).text,
              "parity" + prime + suffix);
  }

  // Arrays not given are skipped; a null plan writes nothing.
  std::vector<std::int32_t> onlyParity(kPasses, -9);
  // Only the parity array is given; it gets the same values as the full call.
  plan_decode_tables(plan.get(), nullptr, nullptr, onlyParity.data(), nullptr);
  EXPECT_EQ(onlyParity, parity);
  std::vector<std::int32_t> untouched(kBits * kPasses, -9);
  // One array passed four times; with a null plan it must keep every -9.
  plan_decode_tables(nullptr, untouched.data(), untouched.data(),
                     untouched.data(), untouched.data());
  EXPECT_EQ(untouched, std::vector<std::int32_t>(kBits * kPasses, -9));
}

TEST(PlanTables, ColourShifts) {
  struct Case {
    const char* name;
    std::int32_t passes;
    std::int32_t rc;
    std::vector<std::int32_t> shifts;  // the whole 5-element output array
  };
  // Rotated shifts are p mod 3, so five passes give 0, 1, 2, 0, 1; entries past passes keep 99.
  // Passes of 0, an unknown name, a differently cased name, an empty name and a null name all fail
  // without writing.
  const Case cases[] = {
      {"gray-rgb-mux-p1-cd1", 2, 2, {0, 1, 99, 99, 99}},
      {"gray-rgb-mux-p1-cd1", 5, 5, {0, 1, 2, 0, 1}},
      {"gray-rgb-mux-p1", 3, 3, {0, 0, 0, 99, 99}},
      {"gray-rgb-mux-p1-cd1", 0, -1, {99, 99, 99, 99, 99}},
      {"gray-rgb-mux-p2", 2, -1, {99, 99, 99, 99, 99}},
      {"GRAY-RGB-MUX-P1", 2, -1, {99, 99, 99, 99, 99}},
      {"", 2, -1, {99, 99, 99, 99, 99}},
      {nullptr, 2, -1, {99, 99, 99, 99, 99}},
  };
  for (const Case& c : cases) {
    std::vector<std::int32_t> shifts(5, 99);
    EXPECT_EQ(plan_colour_shifts(c.name, shifts.data(), c.passes), c.rc);
    EXPECT_EQ(shifts, c.shifts)
        << (c.name ? c.name : "null") << " " << c.passes;
  }
  EXPECT_EQ(plan_colour_shifts(kPlanProtocolRotated, nullptr, 2), -1);
}

TEST(PlanFormat, FitsExactlyOrFails) {
  char text[8];
  // Size 6 holds "abcde" and its NUL exactly; "abcdef" needs 7, so the call fails and leaves an
  // empty string.
  EXPECT_EQ(plan_format(text, 6, "%s", "abcde"), 0);
  EXPECT_STREQ(text, "abcde");
  EXPECT_EQ(plan_format(text, 6, "%s", "abcdef"), -1);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(plan_format(text, 8, "%d-%s", 42, "x"), 0);
  EXPECT_STREQ(text, "42-x");
  // Size 1 fits the empty string with its NUL.
  EXPECT_EQ(plan_format(text, 1, "%s", ""), 0);
  EXPECT_STREQ(text, "");

  char untouched[4] = "abc";
  // Sizes of 0 and below write nothing, not even the NUL.
  EXPECT_EQ(plan_format(untouched, 0, "%s", "a"), -1);
  EXPECT_EQ(plan_format(untouched, -3, "%s", "a"), -1);
  EXPECT_STREQ(untouched, "abc");
  EXPECT_EQ(plan_format(nullptr, 4, "%s", "a"), -1);
}

// --- Review sweep ----------------------------------------------------------

TEST(PlanSweep, FrameCounts) {
  const struct {
    std::int32_t cols, rows, frames;
  } cases[] = {
      {1, 1, 6},      {10, 5, 19},
      {1, 8, 13},     {40, 40, 84},
      {60, 100, 166}, {600, 600, 1260},
      {0, 5, 0},      {5, 0, 0},
      {-1, 3, 0},     {std::numeric_limits<std::int32_t>::max(), 2, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(plan_sweep_frame_count(c.cols, c.rows), c.frames)
        << c.cols << " x " << c.rows;
  }
}

// A grid whose cell (r, k) holds node r * cols + k + 1, with node n's
// channels at 3(n - 1): frame byte 3(r * cols + k) shows that cell.
struct Sweep {
  std::int32_t cols, rows;
  std::vector<std::uint32_t> cells, offsets;
  std::int32_t frameLength;
  std::vector<Bytes> frames;

  Sweep(std::int32_t c, std::int32_t r) : cols(c), rows(r) {
    // Cell n holds node n + 1 whose channels start at 3n, so frame byte 3n shows cell n.
    for (std::uint32_t n = 0; n < static_cast<std::uint32_t>(c * r); ++n) {
      cells.push_back(n + 1);
      offsets.push_back(3 * n);
    }
    frameLength = 3 * c * r;
    const std::int32_t count = plan_sweep_frame_count(c, r);
    // Five spare bytes after the last frame check that the render writes nothing past count *
    // frameLength.
    Bytes out(static_cast<std::size_t>(count * frameLength) + 5, 0xAA);
    EXPECT_EQ(plan_render_sweep(c, r, cells.data(), offsets.data(),
                                static_cast<std::int32_t>(offsets.size()),
                                frameLength, kPlanSweepLevel, out.data(),
                                static_cast<std::int32_t>(out.size())),
              count);
    for (std::int32_t k = 0; k < count; ++k) {
      frames.emplace_back(out.begin() + k * frameLength,
                          out.begin() + (k + 1) * frameLength);
    }
    EXPECT_EQ(Bytes(out.end() - 5, out.end()), Bytes(5, 0xAA));
  }

  // One letter per cell, row-major: 'R' red, 'G' green, '.' dark, '?' any
  // other colour.
  std::string cellColours(std::size_t frame) const {
    // Level 80 at the band's main channel and 80 >> 2 = 20 at the other two.
    static const Bytes red{80, 20, 20}, green{20, 80, 20}, dark{0, 0, 0};
    std::string colours;
    const Bytes& f = frames[frame];
    for (std::int32_t cell = 0; cell < cols * rows; ++cell) {
      const Bytes value(f.begin() + 3 * cell, f.begin() + 3 * cell + 3);
      colours += value == red     ? 'R'
                 : value == green ? 'G'
                 : value == dark  ? '.'
                                  : '?';
    }
    return colours;
  }
};

TEST(PlanSweep, RedBandRisesThroughTheRows) {
  const Sweep sweep(1, 8);
  // 1 x 8: 1 + 8 + 2 * 2 = 13 frames; the red phase takes rows + band = 10 frames (the band enters
  // one row at a time, then one dark frame), the green phase the remaining 3.
  ASSERT_EQ(sweep.frames.size(), 13u);
  // Row 0 first; the band of 2 enters at row 7 and leaves at row 0.
  const char* expected[] = {".......R", "......RR", ".....RR.", "....RR..",
                            "...RR...", "..RR....", ".RR.....", "RR......",
                            "R.......", "........", "GGGGGGGG", "........",
                            "........"};
  for (std::size_t k = 0; k < 13; ++k) {
    EXPECT_EQ(sweep.cellColours(k), expected[k]) << "frame " << k;
  }
}

TEST(PlanSweep, GreenBandMovesThroughTheColumns) {
  const Sweep sweep(5, 1);
  ASSERT_EQ(sweep.frames.size(), 10u);
  // One row: red lights it for two frames, then dark. The green band covers columns 0 and 1 from
  // its first frame on, moves one column per frame, leaves at column 4 and ends with two dark
  // frames: 3 + 7 = 10.
  const char* expected[] = {"RRRRR", "RRRRR", ".....", "GG...", ".GG..",
                            "..GG.", "...GG", "....G", ".....", "....."};
  for (std::size_t k = 0; k < 10; ++k) {
    EXPECT_EQ(sweep.cellColours(k), expected[k]) << "frame " << k;
  }
}

// A grid of several rows and columns shows that cells are read row-major.
TEST(PlanSweep, BandsCoverWholeRowsAndColumns) {
  const Sweep sweep(3, 2);
  ASSERT_EQ(sweep.frames.size(), 9u);
  // Cell index is r * 3 + k: the red band lights row 1 (cells 3 to 5) first, and the green band
  // lights the same columns in both rows.
  const char* expected[] = {"...RRR", "RRRRRR", "RRR...", "......", "GG.GG.",
                            ".GG.GG", "..G..G", "......", "......"};
  for (std::size_t k = 0; k < 9; ++k) {
    EXPECT_EQ(sweep.cellColours(k), expected[k]) << "frame " << k;
  }
}

TEST(PlanSweep, SingleCell) {
  const Sweep sweep(1, 1);
  ASSERT_EQ(sweep.frames.size(), 6u);
  std::string sequence;
  for (std::size_t k = 0; k < 6; ++k) sequence += sweep.cellColours(k);
  // 1 x 1: red for two frames, one dark, green for one, two dark: six frames in all.
  EXPECT_EQ(sequence, "RR.G..");
}

TEST(PlanSweep, InvalidCellsStayDarkAndWritesAreClipped) {
  // Cells: empty, id above the node count, then nodes 1 to 4. Node 2 lies
  // outside the frame, node 3 straddles its end, node 4 its start.
  const std::vector<std::uint32_t> cells{0, 5, 1, 2, 3, 4};
  // Node 1 at 4 fits; node 2 at 100 lies past the 16-byte frame; node 3 at 14 keeps bytes 14 and
  // 15 only; node 4 at 0xFFFFFFFE reads as -2, so only its third channel lands, on byte 0.
  const std::vector<std::uint32_t> offsets{4, 100, 14, 0xFFFFFFFE};
  constexpr std::int32_t kFrameLength = 16;
  // 6 x 1 gives 6 + 1 + 4 = 11 frames; in frame 0 the red band covers the single row.
  const std::int32_t count = plan_sweep_frame_count(6, 1);
  Bytes out(static_cast<std::size_t>(count * kFrameLength), 0xAA);
  ASSERT_EQ(
      plan_render_sweep(6, 1, cells.data(), offsets.data(), 4, kFrameLength, 80,
                        out.data(), static_cast<std::int32_t>(out.size())),
      count);
  const Bytes first(out.begin(), out.begin() + kFrameLength);
  // Byte 0 is 20 (node 4's third channel), bytes 4 to 6 show node 1, bytes 14 and 15 the first two
  // channels of node 3; cell 0 (empty) and cell 1 (node 5 above nodeCount 4) stay dark.
  EXPECT_EQ(first,
            (Bytes{20, 0, 0, 0, 80, 20, 20, 0, 0, 0, 0, 0, 0, 0, 80, 20}));
}

TEST(PlanSweep, BadArgumentsFail) {
  const std::vector<std::uint32_t> cells{1, 2};
  const std::vector<std::uint32_t> offsets{0, 3};
  // 2 x 1 gives 2 + 1 + 4 = 7 frames of 6 bytes: 42.
  const std::int32_t need = plan_sweep_frame_count(2, 1) * 6;
  Bytes out(static_cast<std::size_t>(need), 0xAA);
  struct Case {
    const char* name;
    std::int32_t cols, rows;
    const std::uint32_t* cells;
    const std::uint32_t* offsets;
    std::int32_t nodeCount, frameLength;
    std::uint8_t* out;
    std::int32_t outLength;
    std::int32_t rc;
  };
  // The overflow case passes the 42-byte buffer with a length of INT32_MAX; the call must fail
  // before writing, since 6 * 2^29 = 3 * 2^30 exceeds the signed 32-bit range.
  const Case cases[] = {
      {"no columns", 0, 1, cells.data(), offsets.data(), 2, 6, out.data(), need,
       -1},
      {"no rows", 2, 0, cells.data(), offsets.data(), 2, 6, out.data(), need,
       -1},
      {"no cells", 2, 1, nullptr, offsets.data(), 2, 6, out.data(), need, -1},
      {"no offsets", 2, 1, cells.data(), nullptr, 2, 6, out.data(), need, -1},
      {"no nodes", 2, 1, cells.data(), offsets.data(), 0, 6, out.data(), need,
       -1},
      {"empty frame", 2, 1, cells.data(), offsets.data(), 2, 0, out.data(),
       need, -1},
      {"no output", 2, 1, cells.data(), offsets.data(), 2, 6, nullptr, need,
       -1},
      {"output short", 2, 1, cells.data(), offsets.data(), 2, 6, out.data(),
       need - 1, -1},
      // 6 frames of 2^29 bytes overflow a 32-bit product.
      {"product beyond 32 bits", 1, 1, cells.data(), offsets.data(), 2, 1 << 29,
       out.data(), std::numeric_limits<std::int32_t>::max(), -1},
      {"exact fit", 2, 1, cells.data(), offsets.data(), 2, 6, out.data(), need,
       plan_sweep_frame_count(2, 1)},
  };
  for (const Case& c : cases) {
    std::fill(out.begin(), out.end(), 0xAA);
    EXPECT_EQ(plan_render_sweep(c.cols, c.rows, c.cells, c.offsets, c.nodeCount,
                                c.frameLength, 80, c.out, c.outLength),
              c.rc)
        << c.name;
    // Every failing call leaves the whole output buffer untouched.
    if (c.rc < 0) {
      EXPECT_EQ(out, Bytes(out.size(), 0xAA)) << c.name;
    }
  }
}

}  // namespace
}  // namespace nsc
