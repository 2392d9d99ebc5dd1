/*
 * Builds a scan plan from channel-layout segments, gives each pixel a code counted from 1, and
 * renders frames that reveal those codes. The frame order is a baseline frame, three
 * single-channel floods, then for each pass a positive and an inverse Gray-code frame per bit,
 * then a parity pair per pass. plan_create records each pixel's first-channel offset and the frame
 * size. The render, label and decode-table functions all index that same order. A separate sweep
 * renderer lights grid rows and then columns for a caller-given node layout, without using a plan.
 */
#include "patterns/plan.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <vector>

namespace nsc {

struct ScanPlan {
  // Position of each pixel's first channel, in plan order.
  std::vector<std::uint32_t> channelOffsets;
  // One past the highest channel any recorded pixel covers, counting only pixels whose end fits in
  // int32; every render clears and writes only this many bytes.
  std::int32_t bufferLength = 0;
  // Gray-code bits needed for codes 1 to the requested pixel count; each bit adds a positive and
  // an inverse frame per pass.
  std::int32_t bitCount = 0;
  // Always 1 or 2 after plan_create clamps it.
  std::int32_t passCount = 1;
  std::uint32_t scheme = 0;
  // Brightness used by the floods and by the code and parity frames; the baseline frame uses
  // kPlanBaselineLevel instead.
  std::uint8_t level = kPlanDefaultLevel;
};

namespace {

// Upper limit for a pixel's end offset and for a sweep's frame count.
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// U+2032 PRIME, which marks an inverse frame's label.
constexpr char kPrime[] = "\xE2\x80\xB2";
constexpr char kSecondPassSuffix[] = " / 2";

// Channel-position floods lit by frames 1 to 3.
constexpr int kFloodCount = 3;
// Index of the first code frame, after the baseline frame 0 and flood frames 1 to 3.
constexpr int kFirstCodeFrame = 1 + kFloodCount;

// The smallest B with 2^B > count.
std::int32_t bitsOf(std::int32_t count) {
  // Codes run from 1 to count, so B bits hold the largest code. For example, count 5 gives 3 and
  // count 0 gives 0. The shift is done in 64 bits, so count near INT32_MAX stops at 31 without
  // overflow.
  std::int32_t bits = 0;
  while ((std::int64_t{1} << bits) <= count) ++bits;
  return bits;
}

// Writes value at the pixel's channel offset + slot unless that lies outside
// the frame. The sum is taken in 64 bits so that an offset near the top of
// the unsigned range cannot wrap round onto the frame's first bytes.
void put(std::uint8_t* buffer, std::int32_t length, std::uint32_t offset,
         std::uint32_t slot, std::uint8_t value) {
  const std::uint64_t position = std::uint64_t{offset} + slot;
  if (position < static_cast<std::uint64_t>(length)) buffer[position] = value;
}

std::uint32_t colourShift(const ScanPlan& plan, std::int32_t pass) {
  // Under the rotated scheme a pixel's colour slot moves one step each pass (0, 1, 2, 0, …). Every
  // other scheme keeps the slot from pass to pass.
  return plan.scheme == kPlanSchemeRotated
             ? static_cast<std::uint32_t>(pass % 3)
             : 0;
}

// Lights every pixel whose code satisfies lit in its colour slot of pass.
template <typename Lit>
void lightCoded(const ScanPlan& plan, std::int32_t pass, Lit lit,
                std::uint8_t* buffer) {
  const std::uint32_t shift = colourShift(plan, pass);
  const std::size_t count = plan.channelOffsets.size();
  for (std::size_t i = 0; i < count; ++i) {
    // Codes start at 1, so every pixel has a nonzero Gray code and is lit in at least one positive
    // bit frame.
    const auto code = static_cast<std::uint32_t>(i + 1);
    if (!lit(code)) continue;
    // Neighbouring pixels cycle through R, G and B. For example, with rotated pass 1 the shift is
    // 1, so pixel i=2 lands in slot (1+2)%3 = 0.
    const auto slot = static_cast<std::uint32_t>((shift + i % 3) % 3);
    put(buffer, plan.bufferLength, plan.channelOffsets[i], slot, plan.level);
  }
}

// Checks and clears a render target; false leaves it untouched. A plan
// without pixels writes nothing, so it accepts any buffer, even none.
bool prepareBuffer(const ScanPlan* plan, std::uint8_t* buffer,
                   std::int32_t length) {
  if (plan == nullptr || length < plan->bufferLength) return false;
  if (plan->bufferLength == 0) return true;
  if (buffer == nullptr) return false;
  // Only the plan's bufferLength bytes are cleared; any bytes the caller passes beyond that are
  // left as they were.
  std::memset(buffer, 0, static_cast<std::size_t>(plan->bufferLength));
  return true;
}

std::int32_t sweepBand(std::int32_t cols, std::int32_t rows) {
  // The band is a twentieth of the shorter grid side, but at least 2. For example, 100×60 gives 3.
  return std::max(std::min(cols, rows) / 20, 2);
}

}  // namespace

ScanPlan* plan_create(const ScanSegment* segments, std::int32_t segmentCount,
                      std::int32_t pixelCount, std::int32_t passes,
                      std::uint32_t scheme) {
  if (pixelCount < 0) return nullptr;
  std::unique_ptr<ScanPlan> plan(new (std::nothrow) ScanPlan);
  if (!plan) return nullptr;
  // A negative or zero passes value becomes 1, and anything above 2 becomes 2.
  plan->passCount = std::clamp(passes, 1, 2);
  plan->scheme = scheme;
  // The bit count follows the requested pixelCount, even when the segments supply fewer pixels.
  plan->bitCount = bitsOf(pixelCount);
  if (segments == nullptr) segmentCount = 0;

  std::uint64_t available = 0;
  for (std::int32_t s = 0; s < segmentCount; ++s) {
    // The sum is taken in 64 bits so that many large segments cannot wrap it.
    available += segments[s].pixelCount;
  }
  const auto wanted = static_cast<std::uint64_t>(pixelCount);
  try {
    // Reserving the final size up front means the push_back calls below never reallocate. Because
    // of that, this is the only place the vector can throw. An allocation failure returns null
    // instead of letting the exception escape the C-style interface.
    plan->channelOffsets.reserve(std::min(available, wanted));
  } catch (const std::exception&) {
    return nullptr;
  }

  std::vector<std::uint32_t>& offsets = plan->channelOffsets;
  for (std::int32_t s = 0; s < segmentCount && offsets.size() < wanted; ++s) {
    const ScanSegment& segment = segments[s];
    // A zero channel count, or one that is negative when read as int32, falls back to 3 channels
    // per pixel.
    const std::uint32_t step =
        static_cast<std::int32_t>(segment.channelsPerPixel) < 1
            ? 3
            : segment.channelsPerPixel;
    for (std::uint32_t k = 0; k < segment.pixelCount && offsets.size() < wanted;
         ++k) {
      const std::uint32_t offset = segment.startChannel + k * step;
      offsets.push_back(offset);  // within the reserved capacity
      // A pixel ending beyond the signed range cannot be part of any frame;
      // it stays in the plan (its code is taken) but is never written.
      const std::int64_t end = std::int64_t{offset} + step;
      if (end <= kInt32Max && end > plan->bufferLength) {
        plan->bufferLength = static_cast<std::int32_t>(end);
      }
    }
  }
  // Ownership passes to the caller, who must release the plan with plan_free.
  return plan.release();
}

void plan_free(ScanPlan* plan) { delete plan; }

std::int32_t plan_frame_count(const ScanPlan* plan) {
  if (plan == nullptr) return 0;
  // The count is baseline plus three floods, plus 2·bits code frames and 2 parity frames per pass.
  // For example, 3 bits and 2 passes give (8)·2+4 = 20.
  return (2 * plan->bitCount + 2) * plan->passCount + kFirstCodeFrame;
}

std::int32_t plan_bit_count(const ScanPlan* plan) {
  return plan == nullptr ? 0 : plan->bitCount;
}

std::int32_t plan_pass_count(const ScanPlan* plan) {
  // A null plan reports the same single pass a default ScanPlan has.
  return plan == nullptr ? 1 : plan->passCount;
}

std::int32_t plan_buffer_length(const ScanPlan* plan) {
  return plan == nullptr ? 0 : plan->bufferLength;
}

std::uint8_t plan_level(const ScanPlan* plan) {
  return plan == nullptr ? 0 : plan->level;
}

void plan_set_level(ScanPlan* plan, std::uint8_t level) {
  if (plan != nullptr) plan->level = level;
}

const char* plan_scheme_name(const ScanPlan* plan) {
  return plan != nullptr && plan->scheme == kPlanSchemeRotated
             ? kPlanProtocolRotated
             : kPlanProtocolPlain;
}

int plan_render_frame(const ScanPlan* plan, std::int32_t frameIndex,
                      std::uint8_t* buffer, std::int32_t length) {
  // The buffer is cleared before the index is checked, so an out-of-range frameIndex still leaves
  // the first bufferLength bytes zeroed.
  if (!prepareBuffer(plan, buffer, length)) return -1;
  if (frameIndex < 0 || frameIndex >= plan_frame_count(plan)) return -1;

  const std::int32_t bits = plan->bitCount;
  const std::int32_t codeFrames = 2 * bits * plan->passCount;
  if (frameIndex == 0) {
    for (const std::uint32_t offset : plan->channelOffsets) {
      for (std::uint32_t slot = 0; slot < 3; ++slot) {
        put(buffer, plan->bufferLength, offset, slot, kPlanBaselineLevel);
      }
    }
  } else if (frameIndex < kFirstCodeFrame) {
    const auto slot = static_cast<std::uint32_t>(frameIndex - 1);
    for (const std::uint32_t offset : plan->channelOffsets) {
      put(buffer, plan->bufferLength, offset, slot, plan->level);
    }
  } else if (frameIndex - kFirstCodeFrame < codeFrames) {
    // Frames alternate positive and inverse for bit 0, bit 1, and so on within a pass. For
    // example, with 3 bits frame 9 gives k=5, which is pass 0, bit 2, inverse.
    const std::int32_t k = frameIndex - kFirstCodeFrame;
    const std::int32_t pass = k / (2 * bits);
    const std::int32_t bit = (k / 2) % bits;
    const bool inverse = (k % 2) != 0;
    lightCoded(
        *plan, pass,
        [bit, inverse](std::uint32_t code) {
          // A pixel is lit when its Gray-code bit is set, or when it is clear on an inverse frame.
          const std::uint32_t gray = code ^ (code >> 1);
          return (((gray >> bit) & 1u) != 0) != inverse;
        },
        buffer);
  } else {
    const std::int32_t k = frameIndex - kFirstCodeFrame - codeFrames;
    const bool inverse = (k % 2) != 0;
    // The XOR of all bits of the Gray code equals the code's lowest bit.
    lightCoded(
        *plan, k / 2,
        [inverse](std::uint32_t code) { return ((code & 1u) != 0) != inverse; },
        buffer);
  }
  return 0;
}

int plan_render_level(const ScanPlan* plan, std::uint8_t level,
                      std::uint8_t* buffer, std::int32_t length) {
  if (!prepareBuffer(plan, buffer, length)) return -1;
  const std::size_t count = plan->channelOffsets.size();
  for (std::size_t i = 0; i < count; ++i) {
    // This uses the same slot cycle as code frames, but without any per-pass rotation.
    put(buffer, plan->bufferLength, plan->channelOffsets[i],
        static_cast<std::uint32_t>(i % 3), level);
  }
  return 0;
}

int plan_frame_label(const ScanPlan* plan, std::int32_t frameIndex, char* text,
                     std::int32_t size) {
  if (plan == nullptr || text == nullptr || size < 1) return -1;
  // The text is emptied as soon as the buffer is usable, so every later failure leaves an empty
  // string.
  text[0] = '\0';
  if (frameIndex < 0) return -1;
  static constexpr const char* kLeadLabels[kFirstCodeFrame] = {
      "baseline", "R-full", "G-full", "B-full"};
  if (frameIndex < kFirstCodeFrame) {
    return plan_format(text, size, "%s", kLeadLabels[frameIndex]);
  }
  const std::int32_t bits = plan->bitCount;
  // A plan with zero bits labels only its four lead frames, although plan_frame_count also counts
  // parity frames for it.
  if (bits < 1 || frameIndex >= plan_frame_count(plan)) return -1;

  const std::int32_t codeFrames = 2 * bits * plan->passCount;
  std::int32_t k = frameIndex - kFirstCodeFrame;
  const bool inverse = (k % 2) != 0;
  if (k < codeFrames) {
    // For example, with 3 bits and 2 passes frame 11 gives k=7, which is the second pass, bit 0,
    // inverse, labelled "bit 0′ / 2". A label too large for text returns -1.
    const char* suffix = k / (2 * bits) == 0 ? "" : kSecondPassSuffix;
    const std::int32_t bit = (k / 2) % bits;
    return inverse ? plan_format(text, size, "bit %d%s%s", bit, kPrime, suffix)
                   : plan_format(text, size, "bit %d%s", bit, suffix);
  }
  k -= codeFrames;
  const char* suffix = k / 2 == 0 ? "" : kSecondPassSuffix;
  return inverse ? plan_format(text, size, "parity%s%s", kPrime, suffix)
                 : plan_format(text, size, "parity%s", suffix);
}

std::int32_t plan_flood_frame(const ScanPlan* /*plan*/, std::int32_t position) {
  // Positions below 0 map to frame 1 (R), and positions of 2 and above map to frame 3 (B). The
  // plan argument is not read.
  return position < 0 ? 1 : std::min(position, 2) + 1;
}

void plan_decode_tables(const ScanPlan* plan, std::int32_t* positive,
                        std::int32_t* negative, std::int32_t* parity,
                        std::int32_t* parityInverse) {
  if (plan == nullptr) return;
  const std::int32_t bits = plan->bitCount;
  const std::int32_t passes = plan->passCount;
  for (std::int32_t p = 0; p < passes; ++p) {
    for (std::int32_t b = 0; b < bits; ++b) {
      // Entries are stored bit-major, b·passes+p, so positive and negative need bits·passes slots.
      // For example, with 3 bits and 2 passes, b=2 and p=1 give positive[5]=14 and negative[5]=15.
      const std::int32_t frame = kFirstCodeFrame + 2 * (p * bits + b);
      if (positive != nullptr) positive[b * passes + p] = frame;
      if (negative != nullptr) negative[b * passes + p] = frame + 1;
    }
  }
  for (std::int32_t p = 0; p < passes; ++p) {
    // Each pass adds one parity pair after all code frames, so parity and parityInverse need
    // passes slots. Any of the four pointers may be null to skip that table.
    const std::int32_t frame = kFirstCodeFrame + 2 * bits * passes + 2 * p;
    if (parity != nullptr) parity[p] = frame;
    if (parityInverse != nullptr) parityInverse[p] = frame + 1;
  }
}

std::int32_t plan_colour_shifts(const char* name, std::int32_t* shifts,
                                std::int32_t passes) {
  if (name == nullptr || shifts == nullptr || passes < 1) return -1;
  // The name must equal one of the two protocol strings that plan_scheme_name returns. The shifts
  // written match the per-pass slot shift the renderer used.
  const bool rotated = std::strcmp(name, kPlanProtocolRotated) == 0;
  if (!rotated && std::strcmp(name, kPlanProtocolPlain) != 0) return -1;
  for (std::int32_t p = 0; p < passes; ++p) shifts[p] = rotated ? p % 3 : 0;
  return passes;
}

std::int32_t plan_sweep_frame_count(std::int32_t cols, std::int32_t rows) {
  if (cols < 1 || rows < 1) return 0;
  const std::int64_t count =
      std::int64_t{cols} + rows + 2 * std::int64_t{sweepBand(cols, rows)};
  return count > kInt32Max ? 0 : static_cast<std::int32_t>(count);
}

std::int32_t plan_render_sweep(std::int32_t cols, std::int32_t rows,
                               const std::uint32_t* cells,
                               const std::uint32_t* offsets,
                               std::int32_t nodeCount, std::int32_t frameLength,
                               std::uint8_t level, std::uint8_t* out,
                               std::int32_t outLength) {
  if (cols < 1 || rows < 1 || cells == nullptr || offsets == nullptr ||
      nodeCount < 1 || frameLength < 1 || out == nullptr) {
    return -1;
  }
  const std::int32_t frameCount = plan_sweep_frame_count(cols, rows);
  if (frameCount < 1 ||
      std::int64_t{frameCount} * frameLength > std::int64_t{outLength}) {
    return -1;
  }
  const std::int64_t band = sweepBand(cols, rows);
  // Lit cells show the main channel at level and the other two at a quarter of it.
  const auto dim = static_cast<std::uint8_t>(level >> 2);
  const std::uint8_t red[3] = {level, dim, dim};
  const std::uint8_t green[3] = {dim, level, dim};

  auto lightCell = [&](std::uint8_t* frame, std::int64_t row, std::int64_t col,
                       const std::uint8_t(&values)[3]) {
    // cells holds rows·cols node ids in row-major order. Id 0, or an id above nodeCount, marks an
    // empty cell.
    const std::uint32_t id = cells[row * cols + col];
    if (id < 1 || id > static_cast<std::uint32_t>(nodeCount)) return;
    // The offset is read as int32, so values of 2^31 and above become negative. The position check
    // below then skips them, along with channels past frameLength.
    const std::int64_t first = static_cast<std::int32_t>(offsets[id - 1]);
    for (int channel = 0; channel < 3; ++channel) {
      const std::int64_t position = first + channel;
      if (position >= 0 && position < frameLength) {
        frame[position] = values[channel];
      }
    }
  };
  auto clearedFrame = [&](std::int64_t index) {
    std::uint8_t* frame = out + index * frameLength;
    std::memset(frame, 0, static_cast<std::size_t>(frameLength));
    return frame;
  };

  // Rows: the band enters at the last row, rises, and leaves at row 0.
  const std::int64_t rowFrames = rows + band;
  for (std::int64_t k = 0; k < rowFrames; ++k) {
    std::uint8_t* frame = clearedFrame(k);
    // The band is lit from first to last. For example, with 10 rows and band 2, frame 0 lights row
    // 9, frame 1 rows 8–9, frame 10 row 0 alone, and frame 11 nothing.
    const std::int64_t first = std::max<std::int64_t>(rows - 1 - k, 0);
    const std::int64_t last =
        std::min<std::int64_t>(rows - k + band - 2, rows - 1);
    for (std::int64_t r = first; r <= last; ++r) {
      for (std::int64_t c = 0; c < cols; ++c) lightCell(frame, r, c, red);
    }
  }
  // Columns: the band starts full width at column 0 and moves right.
  for (std::int64_t j = 0; j < cols + band; ++j) {
    std::uint8_t* frame = clearedFrame(rowFrames + j);
    // When j is cols or above, last is below j, so the final band frames are left blank.
    const std::int64_t last = std::min<std::int64_t>(j + band - 1, cols - 1);
    for (std::int64_t c = j; c <= last; ++c) {
      for (std::int64_t r = 0; r < rows; ++r) lightCell(frame, r, c, green);
    }
  }
  // The row and column phases together fill exactly frameCount frames, as checked against
  // outLength above.
  return frameCount;
}

int plan_format(char* text, std::int32_t size, const char* format, ...) {
  if (text == nullptr || size < 1) return -1;
  text[0] = '\0';
  if (format == nullptr) return -1;
  va_list args;
  va_start(args, format);
  const int written =
      std::vsnprintf(text, static_cast<std::size_t>(size), format, args);
  va_end(args);
  // A formatting error or a truncated result both clear the text and return -1, so callers never
  // see a partial label.
  if (written < 0 || written >= size) {
    text[0] = '\0';
    return -1;
  }
  return 0;
}

}  // namespace nsc
