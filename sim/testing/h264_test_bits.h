// Test helper shared by the H.264 tests that write parameter sets.
#ifndef NSC_SIM_TESTING_H264_TEST_BITS_H_
#define NSC_SIM_TESTING_H264_TEST_BITS_H_

#include <cstdint>
#include <vector>

namespace nsc::test {

// The NAL unit of `header` and the RBSP `raw` (stop bit and alignment
// included), with the emulation-prevention bytes an encoder puts in: a
// 0x03 before every byte 0x00 to 0x03 that follows two zero bytes.
inline std::vector<std::uint8_t> escapeNal(
    std::uint8_t header, const std::vector<std::uint8_t>& raw) {
  std::vector<std::uint8_t> out{header};
  int zeros = 0;
  for (std::uint8_t b : raw) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

}  // namespace nsc::test

#endif  // NSC_SIM_TESTING_H264_TEST_BITS_H_
