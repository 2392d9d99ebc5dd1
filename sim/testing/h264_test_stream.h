// Test streams for the H.264 decoder and the network camera's tests: the
// committed x264 stream (testdata/README.md) split into access units, and
// the same stream with an SPS that carries scaling lists, which the SPS
// reader refuses and decoders read.
#ifndef NSC_SIM_TESTING_H264_TEST_STREAM_H_
#define NSC_SIM_TESTING_H264_TEST_STREAM_H_

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "capture/h264_decoder.h"
#include "protocols/h264_sps.h"
#include "sim/testing/h264_test_bits.h"

namespace nsc::test {

using Bytes = std::vector<std::uint8_t>;

// A stream's access units (Annex B, split at the delimiters) and its first
// parameter sets in Annex B form.
struct H264Stream {
  std::vector<Bytes> accessUnits;
  Bytes parameterSets;
};

// A committed stream (testdata/README.md): moving_box.h264 holds 12
// pictures of 200 x 120, a white box moving 8 pixels a picture, an IDR
// picture every 5 (each with its SPS and PPS); moving_box_slices.h264 the
// same pictures, each in three slices.
inline H264Stream readMovingBox(const std::string& testdataFolder,
                                const std::string& name = "moving_box.h264") {
  std::ifstream in(testdataFolder + "/" + name, std::ios::binary);
  const Bytes file((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  H264Stream stream;
  for (const NalSpan& nal : splitAnnexB(file.data(), file.size())) {
    const int type = nal.data[0] & 0x1F;
    if (type == 9) stream.accessUnits.emplace_back();
    if (stream.accessUnits.empty()) continue;
    Bytes& unit = stream.accessUnits.back();
    unit.insert(unit.end(), {0, 0, 0, 1});
    unit.insert(unit.end(), nal.data, nal.data + nal.size);
    if ((type == 7 || type == 8) && stream.parameterSets.size() < 64 &&
        stream.accessUnits.size() == 1) {
      stream.parameterSets.insert(stream.parameterSets.end(), {0, 0, 0, 1});
      stream.parameterSets.insert(stream.parameterSets.end(), nal.data,
                                  nal.data + nal.size);
    }
  }
  return stream;
}

// Bits of an RBSP, most significant first.
class RbspBits {
 public:
  explicit RbspBits(Bytes bytes) : bytes_(std::move(bytes)) {}
  int bit() {
    const std::size_t byte = at_ / 8;
    const int b =
        byte < bytes_.size() ? (bytes_[byte] >> (7 - at_ % 8)) & 1 : 0;
    ++at_;
    return b;
  }
  std::uint32_t bits(int count) {
    std::uint32_t v = 0;
    for (int i = 0; i < count; ++i) v = (v << 1) | static_cast<unsigned>(bit());
    return v;
  }
  std::uint32_t ue() {
    int zeros = 0;
    while (bit() == 0 && zeros < 32) ++zeros;
    return (1u << zeros) - 1 + bits(zeros);
  }
  // The bit position of the RBSP stop bit (the last 1).
  std::size_t stopBit() const {
    for (std::size_t i = bytes_.size() * 8; i-- > 0;) {
      if ((bytes_[i / 8] >> (7 - i % 8)) & 1) return i;
    }
    return 0;
  }
  std::size_t position() const { return at_; }

 private:
  Bytes bytes_;
  std::size_t at_ = 0;
};

class BitSink {
 public:
  void bit(int b) {
    if (count_ % 8 == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (count_ % 8));
    ++count_;
  }
  void bits(std::uint32_t v, int count) {
    for (int i = count - 1; i >= 0; --i) bit((v >> i) & 1);
  }
  void ue(std::uint32_t v) {
    int length = 0;
    while ((v + 1) >> (length + 1)) ++length;
    bits(0, length);
    bits(v + 1, length + 1);
  }
  void se(std::int32_t v) {
    ue(v > 0 ? static_cast<std::uint32_t>(2 * v - 1)
             : static_cast<std::uint32_t>(-2 * v));
  }
  // The RBSP stop bit and alignment, then emulation prevention.
  Bytes nal(std::uint8_t header) {
    bit(1);
    while (count_ % 8 != 0) bit(0);
    return escapeNal(header, bytes_);
  }

 private:
  Bytes bytes_;
  std::size_t count_ = 0;
};

// A Baseline SPS (one NAL unit, header byte included) rewritten as a High
// profile SPS with 4:2:0, 8-bit samples and seq_scaling_matrix_present_flag
// 1 with all eight lists sent and flat (every entry 16): the same pictures
// decode from it, but the SPS reader refuses it.
inline Bytes withFlatScalingLists(const std::uint8_t* sps, std::size_t size) {
  RbspBits in(stripEmulationPrevention(sps + 1, size - 1));
  BitSink out;
  in.bits(16);  // profile_idc, constraint flags
  out.bits(100, 8);
  out.bits(0, 8);
  out.bits(in.bits(8), 8);  // level_idc
  out.ue(in.ue());          // seq_parameter_set_id
  out.ue(1);                // chroma_format_idc
  out.ue(0);                // bit_depth_luma_minus8
  out.ue(0);                // bit_depth_chroma_minus8
  out.bit(0);               // qpprime_y_zero_transform_bypass_flag
  out.bit(1);               // seq_scaling_matrix_present_flag
  for (int list = 0; list < 8; ++list) {
    out.bit(1);  // seq_scaling_list_present_flag
    const int entries = list < 6 ? 16 : 64;
    out.se(16 - 8);  // the first entry from the initial 8, then no change
    for (int j = 1; j < entries; ++j) out.se(0);
  }
  const std::size_t stop = in.stopBit();
  while (in.position() < stop) out.bit(in.bit());
  return out.nal(sps[0]);
}

// `stream` with every SPS replaced by what `rewriteSps` makes of it.
using SpsRewrite = Bytes (*)(const std::uint8_t* sps, std::size_t size);
inline H264Stream withEachSps(const H264Stream& stream, SpsRewrite rewriteSps) {
  H264Stream out;
  auto rewrite = [rewriteSps](const Bytes& annexB) {
    Bytes result;
    for (const NalSpan& nal : splitAnnexB(annexB.data(), annexB.size())) {
      result.insert(result.end(), {0, 0, 0, 1});
      if ((nal.data[0] & 0x1F) == 7) {
        const Bytes sps = rewriteSps(nal.data, nal.size);
        result.insert(result.end(), sps.begin(), sps.end());
      } else {
        result.insert(result.end(), nal.data, nal.data + nal.size);
      }
    }
    return result;
  };
  for (const Bytes& unit : stream.accessUnits) {
    out.accessUnits.push_back(rewrite(unit));
  }
  out.parameterSets = rewrite(stream.parameterSets);
  return out;
}

// `stream` as a camera sends it that puts the SPS and PPS in front of
// every key-frame slice (GStreamer's RTP payloader does): those units
// repeated in front of each IDR slice after the first.
inline H264Stream withSetsBeforeEveryIdrSlice(const H264Stream& stream) {
  H264Stream out = stream;
  for (Bytes& unit : out.accessUnits) {
    Bytes sets;
    Bytes result;
    bool sliceSeen = false;
    for (const NalSpan& nal : splitAnnexB(unit.data(), unit.size())) {
      const int type = nal.data[0] & 0x1F;
      const Bytes coded = [&nal] {
        Bytes b = {0, 0, 0, 1};
        b.insert(b.end(), nal.data, nal.data + nal.size);
        return b;
      }();
      if (type == 7 || type == 8)
        sets.insert(sets.end(), coded.begin(), coded.end());
      if (type == 5 && sliceSeen)
        result.insert(result.end(), sets.begin(), sets.end());
      if (type == 5) sliceSeen = true;
      result.insert(result.end(), coded.begin(), coded.end());
    }
    unit = result;
  }
  return out;
}

// The committed stream with every SPS replaced by withFlatScalingLists.
inline H264Stream withScalingListSps(const H264Stream& stream) {
  return withEachSps(stream, &withFlatScalingLists);
}

// An SPS with scaling lists that ends inside them: neither the SPS reader
// nor libavcodec reads it.
inline Bytes cutScalingListSps(const std::uint8_t* /*sps*/,
                               std::size_t /*size*/) {
  return {0x67, 0x64, 0x00, 0x32, 0xad, 0x84, 0x01, 0x0c, 0x20, 0x08};
}

}  // namespace nsc::test

#endif  // NSC_SIM_TESTING_H264_TEST_STREAM_H_
