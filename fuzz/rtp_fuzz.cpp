// Reads arbitrary bytes as RTP packets, each a little-endian 32-bit length
// and that many bytes (the form of the gortsplib seeds), and feeds their
// payloads, with their sequence numbers and SSRCs, to the H.264
// depacketizer. Nothing may crash or read outside the input; every access unit
// handed over holds NAL units of at least one byte within the limits, and
// reported parameter sets are SPS and PPS.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_check.h"
#include "protocols/rtp_depacketizer.h"

namespace {

using nsc::fuzz::check;

void onAccessUnit(void*, const std::uint8_t* const* nals,
                  const std::int32_t* sizes, int count, std::uint32_t,
                  bool isIdr) {
  check(count > 0, "empty access unit");
  check(count <= static_cast<int>(nsc::kMaxAccessUnitNals) + 2,
        "too many NAL units");
  bool idr = false;
  std::size_t total = 0;
  for (int i = 0; i < count; ++i) {
    check(nals[i] != nullptr && sizes[i] > 0, "empty NAL unit");
    total += static_cast<std::size_t>(sizes[i]);
    // Touch every byte, so that a sanitizer sees a read outside the unit.
    std::uint8_t sum = 0;
    for (std::int32_t k = 0; k < sizes[i]; ++k) sum ^= nals[i][k];
    (void)sum;
    idr = idr || (nals[i][0] & 0x1f) == nsc::kNalIdrSlice;
  }
  check(idr == isIdr, "IDR flag disagrees with the units");
  check(total <= 3 * nsc::kMaxAccessUnitBytes, "access unit too large");
}

void onParameterSets(void*, const std::uint8_t* sps, int spsSize,
                     const std::uint8_t* pps, int ppsSize) {
  check((sps == nullptr) == (spsSize == 0), "SPS pointer and size");
  check((pps == nullptr) == (ppsSize == 0), "PPS pointer and size");
  check(sps == nullptr || (sps[0] & 0x1f) == nsc::kNalSps, "not an SPS");
  check(pps == nullptr || (pps[0] & 0x1f) == nsc::kNalPps, "not a PPS");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nsc::H264Depacketizer depacketizer;
  depacketizer.onAccessUnit = &onAccessUnit;
  depacketizer.onParameterSets = &onParameterSets;
  std::size_t at = 0;
  std::int64_t packets = 0;
  while (size - at >= 4) {
    std::uint32_t length = 0;
    for (int i = 3; i >= 0; --i) length = length << 8 | data[at + i];
    at += 4;
    const std::size_t take = length < size - at ? length : size - at;
    nsc::RtpPacketView packet;
    if (nsc::parseRtpPacket(data + at, take, &packet)) {
      check(packet.payload >= data + at &&
                packet.payload + packet.payloadSize <= data + at + take &&
                packet.payloadSize > 0,
            "payload outside the packet");
      depacketizer.pushRtpPacket(packet.payload, packet.payloadSize,
                                 packet.sequence, packet.timestamp,
                                 packet.marker, packet.ssrc);
      ++packets;
    }
    at += take;
  }
  depacketizer.flushAccessUnit();
  check(depacketizer.sequenceGaps < packets || packets == 0,
        "a gap before the first packet");
  check(depacketizer.lostAccessUnits >= 0, "negative loss count");
  return 0;
}
