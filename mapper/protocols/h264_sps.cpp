#include "protocols/h264_sps.h"

#include <cassert>

namespace nsc {
namespace {

// Profiles whose SPS carries the chroma format, bit depths and the scaling
// matrix flag (135 is deliberately not among them).
bool hasChromaFields(std::uint32_t profile) {
  switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
      return true;
    default:
      return false;
  }
}

// Most significant bit first; reads past the end give 0 bits.
class BitReader {
 public:
  explicit BitReader(const std::vector<std::uint8_t>& bytes)
      : bytes_(bytes), bitCount_(bytes.size() * 8) {}

  std::uint32_t bit() {
    if (position_ >= bitCount_) {
      ++position_;
      return 0;
    }
    const std::uint32_t b = (bytes_[position_ / 8] >> (7 - position_ % 8)) & 1u;
    ++position_;
    return b;
  }

  std::uint32_t bits(int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = value << 1 | bit();
    return value;
  }

  // Unsigned Exp-Golomb: zeros are counted until a 1 bit, the end of the
  // data or 32 zeros; a zero that is the data's last bit ends the count
  // uncounted. Unsigned 32-bit arithmetic throughout.
  std::uint32_t ue() {
    int zeros = 0;
    while (zeros < 32) {
      if (position_ >= bitCount_) break;
      if (position_ + 1 == bitCount_ && !peek()) {
        ++position_;
        break;
      }
      if (bit() == 1) break;
      ++zeros;
    }
    const std::uint32_t rest = bits(zeros);
    const std::uint32_t power = zeros >= 32 ? 0u : (1u << zeros);
    return rest - 1u + power;
  }

  void skip(int count) { position_ += static_cast<std::size_t>(count); }

 private:
  bool peek() const {
    return ((bytes_[position_ / 8] >> (7 - position_ % 8)) & 1u) != 0;
  }

  const std::vector<std::uint8_t>& bytes_;
  const std::size_t bitCount_;
  std::size_t position_ = 0;
};

}  // namespace

std::vector<std::uint8_t> stripEmulationPrevention(const std::uint8_t* bytes,
                                                   std::size_t size) {
  std::vector<std::uint8_t> out;
  out.reserve(size);
  for (std::size_t i = 0; i < size; ++i) {
    const bool prevention = i >= 2 && bytes[i] == 0x03 && bytes[i - 1] == 0 &&
                            bytes[i - 2] == 0 && i + 1 < size &&
                            bytes[i + 1] <= 0x03;
    if (!prevention) out.push_back(bytes[i]);
  }
  return out;
}

bool parseSpsDimensions(const std::uint8_t* sps, std::size_t size,
                        std::int32_t* width, std::int32_t* height) {
  assert(width != nullptr && height != nullptr);
  if (sps == nullptr || size < kMinSpsBytes) return false;
  const std::vector<std::uint8_t> rbsp =
      stripEmulationPrevention(sps + 1, size - 1);
  BitReader in(rbsp);
  const std::uint32_t profile = in.bits(8);
  in.skip(8);  // constraint flags
  in.skip(8);  // level_idc
  in.ue();     // seq_parameter_set_id
  // 4:2:0 unless the profile says otherwise; with separate colour planes
  // the crop counts as for monochrome (ChromaArrayType 0).
  std::uint32_t chromaArrayType = 1;
  if (hasChromaFields(profile)) {
    chromaArrayType = in.ue();
    if (chromaArrayType == 3 && in.bit() == 1) chromaArrayType = 0;
    in.ue();                          // bit_depth_luma_minus8
    in.ue();                          // bit_depth_chroma_minus8
    in.skip(1);                       // qpprime_y_zero_transform_bypass_flag
    if (in.bit() == 1) return false;  // seq_scaling_matrix_present_flag
  }
  in.ue();  // log2_max_frame_num_minus4
  const std::uint32_t pocType = in.ue();
  if (pocType == 0) {
    in.ue();  // log2_max_pic_order_cnt_lsb_minus4
  } else if (pocType == 1) {
    in.skip(1);  // delta_pic_order_always_zero_flag
    in.ue();     // offset_for_non_ref_pic (se, same length)
    in.ue();     // offset_for_top_to_bottom_field (se)
    const std::uint32_t cycle = in.ue();
    // A count beyond the data reads zeros; every ue of zeros past the end
    // consumes nothing more, so the loop may stop once the data is spent.
    for (std::uint32_t i = 0; i < cycle && i < rbsp.size() * 8; ++i) in.ue();
  }
  in.ue();     // max_num_ref_frames
  in.skip(1);  // gaps_in_frame_num_value_allowed_flag
  const std::uint32_t widthMbsMinus1 = in.ue();
  const std::uint32_t heightMapUnitsMinus1 = in.ue();
  const std::uint32_t frameMbsOnly = in.bit();
  in.skip(frameMbsOnly == 0 ? 2 : 1);
  std::uint32_t left = 0, right = 0, top = 0, bottom = 0;
  if (in.bit() == 1) {
    left = in.ue();
    right = in.ue();
    top = in.ue();
    bottom = in.ue();
  }
  // Crop units (H.264 7-19, 7-20).
  const std::uint32_t unitX =
      chromaArrayType == 1 || chromaArrayType == 2 ? 2u : 1u;
  const std::uint32_t unitY =
      (chromaArrayType == 1 ? 2u : 1u) * (2u - frameMbsOnly);
  // 32-bit arithmetic, wrapping as the unsigned values do; a wrapped size
  // below 1 is refused below.
  const auto w = static_cast<std::int32_t>(16u * (widthMbsMinus1 + 1u) -
                                           unitX * (left + right));
  const auto h = static_cast<std::int32_t>(16u * (2u - frameMbsOnly) *
                                               (heightMapUnitsMinus1 + 1u) -
                                           unitY * (top + bottom));
  if (w < 1 || h < 1) return false;
  *width = w;
  *height = h;
  return true;
}

}  // namespace nsc
