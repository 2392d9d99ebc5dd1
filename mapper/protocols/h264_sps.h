// Reading an H.264 sequence parameter set (ITU-T H.264 clause 7.3.2.1.1)
// far enough to learn the cropped picture size: what a network camera's
// recording must declare before its first access unit is written.
//
// Pure functions over caller bytes; safe from any thread.
#ifndef NSC_PROTOCOLS_H264_SPS_H_
#define NSC_PROTOCOLS_H264_SPS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nsc {

// The smallest SPS read: the NAL header, profile, constraint flags and
// level.
inline constexpr std::size_t kMinSpsBytes = 4;

// The payload with its emulation-prevention bytes removed: every 0x03 at
// index i >= 2 that follows two 0x00 input bytes, is not the last byte and
// is followed by 0x00, 0x01, 0x02 or 0x03 is dropped. The test looks at
// the input bytes, so 00 00 03 00 00 03 01 loses both 0x03. `bytes` may be
// null when `size` is 0.
std::vector<std::uint8_t> stripEmulationPrevention(const std::uint8_t* bytes,
                                                   std::size_t size);

// Reads the cropped luma size from `sps`: one SPS NAL unit with its
// one-byte NAL header and without a start code. True with *width and
// *height set; false, leaving both alone, for a null or short (< 4 bytes)
// set, a set with seq_scaling_matrix_present_flag 1 (scaling lists are not
// read), or a size below 1. Bits past the end read as 0, so a set cut short
// after its size fields still parses. The crop offsets count in the crop
// units of H.264 (7-19, 7-20): across, 2 luma samples for 4:2:0 and 4:2:2
// and 1 for 4:4:4 and monochrome; down, 2 for 4:2:0 and 1 for the others,
// doubled when frame_mbs_only_flag is 0 (an offset counts field rows).
// `width` and `height` must not be null.
bool parseSpsDimensions(const std::uint8_t* sps, std::size_t size,
                        std::int32_t* width, std::int32_t* height);

}  // namespace nsc

#endif  // NSC_PROTOCOLS_H264_SPS_H_
