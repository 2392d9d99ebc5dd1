// The decoder's portable parts: the NV12 (and I420) conversion and the
// parameter-set checks both twins share.
#include "capture/h264_decoder.h"

#include <algorithm>
#include <cassert>

#include "protocols/h264_sps.h"

namespace nscwin {
namespace {

// The fixed-point sums in nv12ToBgra can fall outside 0..255, so each channel is clamped.
std::uint8_t clampByte(std::int32_t value) {
  return static_cast<std::uint8_t>(std::clamp(value, 0, 255));
}

}  // namespace

Yuv420View nv12View(const std::uint8_t* buffer, std::int32_t width,
                    std::int32_t height, std::int32_t pitch) {
  const std::int32_t p = pitch >= 1 ? pitch : width;
  Yuv420View view;
  view.width = width;
  view.height = height;
  view.luma = buffer;
  view.lumaPitch = p;
  // The chroma plane starts after `height` luma rows, and a negative height counts as 0.
  view.u = buffer + static_cast<std::size_t>(p) *
                        static_cast<std::size_t>(std::max(height, 0));
  view.v = view.u + 1;
  view.chromaPitch = p;
  view.chromaStep = 2;
  return view;
}

std::size_t nv12BufferBytes(std::int32_t width, std::int32_t height,
                            std::int32_t pitch) {
  const std::int32_t p = pitch >= 1 ? pitch : width;
  const std::int32_t rows = std::max(height, 0);
  // Chroma rows are half the luma rows, rounded up: pitch 640 and height 481 give 481 + 241 = 722
  // rows, or 462,080 bytes.
  return static_cast<std::size_t>(std::max(p, 0)) *
         static_cast<std::size_t>(rows + (rows + 1) / 2);
}

bool nv12ToBgra(const Yuv420View& picture, int maxDimension, BgraFrame* out) {
  assert(out != nullptr);
  const std::int32_t width = picture.width;
  const std::int32_t height = picture.height;
  if (width < 1 || height < 1) return false;
  std::int32_t outWidth = width;
  std::int32_t outHeight = height;
  const std::int32_t longer = std::max(width, height);
  // For 1920x1080 and maxDimension 640, s = 1/3 and the output is trunc(640.5) x trunc(360.5) =
  // 640 x 360; pictures already within the limit keep their size.
  if (maxDimension > 0 && longer > maxDimension) {
    const double s = static_cast<double>(maxDimension) / longer;
    outWidth = std::max(1, static_cast<std::int32_t>(width * s + 0.5));
    outHeight = std::max(1, static_cast<std::int32_t>(height * s + 0.5));
  }
  // Building into a local frame leaves *out untouched on failure; the timestamp is carried over
  // because *out is replaced whole at the end.
  BgraFrame frame;
  frame.timestamp = out->timestamp;  // the caller's to set
  frame.width = outWidth;
  frame.height = outHeight;
  frame.stride = outWidth * 4;
  frame.pixels.resize(static_cast<std::size_t>(frame.stride) *
                      static_cast<std::size_t>(outHeight));
  // The source column of each output column (and the offset of its chroma
  // pair) is the same in every row.
  std::vector<std::int32_t> columns(static_cast<std::size_t>(outWidth));
  std::vector<std::size_t> chromaColumns(columns.size());
  for (std::int32_t x = 0; x < outWidth; ++x) {
    // The product is taken in 64 bits so that a wide picture cannot overflow; for width 1920 and
    // outWidth 640, output column 1 reads source column 3.
    const std::int32_t sx =
        outWidth == width
            ? x
            : static_cast<std::int32_t>(static_cast<std::int64_t>(width) * x /
                                        outWidth);
    columns[static_cast<std::size_t>(x)] = sx;
    // This is the byte offset of the chroma sample shared by each pair of luma columns: source
    // column 5 gives 5 / 2 = 2, and times step 2 in NV12 that is offset 4.
    chromaColumns[static_cast<std::size_t>(x)] =
        static_cast<std::size_t>(sx / 2) *
        static_cast<std::size_t>(picture.chromaStep);
  }
  for (std::int32_t y = 0; y < outHeight; ++y) {
    const std::int32_t sy =
        outHeight == height
            ? y
            : static_cast<std::int32_t>(static_cast<std::int64_t>(height) * y /
                                        outHeight);
    const std::uint8_t* lumaRow =
        picture.luma + static_cast<std::ptrdiff_t>(sy) * picture.lumaPitch;
    const std::ptrdiff_t chromaRow =
        static_cast<std::ptrdiff_t>(sy / 2) * picture.chromaPitch;
    const std::uint8_t* uRow = picture.u + chromaRow;
    const std::uint8_t* vRow = picture.v + chromaRow;
    std::uint8_t* to =
        frame.pixels.data() + static_cast<std::size_t>(y) * frame.stride;
    for (std::size_t x = 0; x < columns.size(); ++x) {
      // With Y = 16 and U = V = 128, C = 4768 and every channel is 128 >> 8 = 0, which is black;
      // with Y = 235 and the same chroma, every channel is 255.
      const std::int32_t c = 298 * lumaRow[columns[x]];
      const std::int32_t u = uRow[chromaColumns[x]];
      const std::int32_t v = vRow[chromaColumns[x]];
      to[0] = clampByte((c + 516 * u - 70688) >> 8);
      to[1] = clampByte((c - 100 * u - 208 * v + 34784) >> 8);
      to[2] = clampByte((c + 409 * v - 56992) >> 8);
      to[3] = 255;
      to += 4;
    }
  }
  *out = std::move(frame);
  return true;
}

}  // namespace nscwin

namespace nsc {

std::vector<NalSpan> splitAnnexB(const std::uint8_t* data, std::size_t size) {
  std::vector<NalSpan> nals;
  if (data == nullptr) return nals;
  std::size_t i = 0;
  std::size_t start = 0;
  bool inNal = false;
  while (i + 3 <= size) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (inNal) {
        std::size_t end = i;
        // The zero of a four-byte start code belongs to the start code.
        if (end > start && data[end - 1] == 0) --end;
        nals.push_back({data + start, end - start});
      }
      i += 3;
      start = i;
      inNal = true;
    } else {
      ++i;
    }
  }
  // A buffer that ends in a start code yields a final empty span.
  if (inNal) nals.push_back({data + start, size - start});
  return nals;
}

bool parameterSetsBeforeSlices(const std::uint8_t* data, std::size_t size,
                               std::vector<std::uint8_t>* out) {
  constexpr int kSps = 7;
  constexpr int kPps = 8;
  // The low five bits of a NAL header byte are its type: 1 to 5 are slices, 7 is an SPS and 8 is a
  // PPS.
  auto type = [](const NalSpan& nal) { return nal.data[0] & 0x1F; };
  auto isSlice = [&type](const NalSpan& nal) {
    return type(nal) >= 1 && type(nal) <= 5;
  };
  auto isSet = [&type](const NalSpan& nal) {
    return type(nal) == kSps || type(nal) == kPps;
  };
  std::vector<NalSpan> nals = splitAnnexB(data, size);
  // Empty spans are dropped first because the type lambdas read data[0].
  nals.erase(std::remove_if(nals.begin(), nals.end(),
                            [](const NalSpan& nal) { return nal.size == 0; }),
             nals.end());
  const auto firstSlice = std::find_if(nals.begin(), nals.end(), isSlice);
  // When there is no slice, firstSlice is the end and the search finds nothing, so a unit without
  // slices also returns false.
  if (std::find_if(firstSlice, nals.end(), isSet) == nals.end()) return false;
  std::vector<NalSpan> ordered(nals.begin(), firstSlice);
  auto known = [&ordered](const NalSpan& nal) {
    return std::any_of(ordered.begin(), ordered.end(),
                       [&nal](const NalSpan& o) {
                         return o.size == nal.size &&
                                std::equal(o.data, o.data + o.size, nal.data);
                       });
  };
  // In two passes, the new parameter sets from after the first slice come first, judged equal byte
  // by byte, and then every other unit follows in its own order; SPS PPS IDR SPS PPS IDR becomes
  // SPS PPS IDR IDR.
  for (auto it = firstSlice; it != nals.end(); ++it) {
    if (isSet(*it) && !known(*it)) ordered.push_back(*it);
  }
  for (auto it = firstSlice; it != nals.end(); ++it) {
    if (!isSet(*it)) ordered.push_back(*it);
  }
  static constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};
  // *out is cleared only here, after the early false, and is rebuilt with a four-byte start code
  // before each unit.
  out->clear();
  for (const NalSpan& nal : ordered) {
    out->insert(out->end(), kStartCode, kStartCode + sizeof kStartCode);
    out->insert(out->end(), nal.data, nal.data + nal.size);
  }
  return true;
}

bool annexBHasSps(const std::uint8_t* data, std::size_t size) {
  for (const NalSpan& nal : splitAnnexB(data, size)) {
    if (nal.size != 0 && (nal.data[0] & 0x1F) == 7) return true;
  }
  return false;
}

bool annexBHasUsableSps(const std::uint8_t* data, std::size_t size,
                        std::int32_t* width, std::int32_t* height) {
  for (const NalSpan& nal : splitAnnexB(data, size)) {
    if (nal.size == 0 || (nal.data[0] & 0x1F) != 7) continue;
    std::int32_t w = 0, h = 0;
    // An SPS the parser cannot read is skipped, and the first readable one supplies the size.
    if (!parseSpsDimensions(nal.data, nal.size, &w, &h)) continue;
    if (width != nullptr) *width = w;
    if (height != nullptr) *height = h;
    return true;
  }
  return false;
}

}  // namespace nsc
