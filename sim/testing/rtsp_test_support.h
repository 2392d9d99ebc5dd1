// Byte builders and a callback recorder shared by the RTSP client's tests.
#ifndef NSC_SIM_TESTING_RTSP_TEST_SUPPORT_H_
#define NSC_SIM_TESTING_RTSP_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocols/rtp_depacketizer.h"

namespace nsc::test {

// An interleaved frame: '$', the channel, the 16-bit length, the data.
inline std::string frame(unsigned char channel, std::string_view data) {
  std::string out = "$";
  out += static_cast<char>(channel);
  out += static_cast<char>(data.size() >> 8);
  out += static_cast<char>(data.size() & 0xff);
  out += data;
  return out;
}

// The sequence number of the next packet rtp() builds: packets built one
// after another follow each other without a gap, as a camera numbers them
// (build a stream in sequenced statements: the operands of one expression
// are built in no fixed order).
inline std::uint16_t nextRtpSequence() {
  static std::atomic<std::uint16_t> next{0xfff0};
  return next++;
}

// An RTP packet: first two header bytes as given, the next sequence number,
// the timestamp, an SSRC, then `rest` (CSRCs, extension, payload, padding).
inline std::string rtp(std::uint8_t b0, std::uint8_t b1,
                       std::uint32_t timestamp, std::string_view rest) {
  std::string p;
  p += static_cast<char>(b0);
  p += static_cast<char>(b1);
  const std::uint16_t sequence = nextRtpSequence();
  p += static_cast<char>(sequence >> 8);
  p += static_cast<char>(sequence & 0xff);
  for (int shift : {24, 16, 8, 0}) p += static_cast<char>(timestamp >> shift);
  p += "\xde\xad\xbe\xef";
  p += rest;
  return p;
}

// A plain RTP/H.264 packet (version 2, payload type 96) with `payload`.
inline std::string rtpH264(std::uint32_t timestamp, bool marker,
                           std::string_view payload) {
  return rtp(0x80, marker ? 0xe0 : 0x60, timestamp, payload);
}

inline std::string hex(const std::uint8_t* p, int size) {
  if (p == nullptr) return "-";
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < size; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

// What the depacketizer's callbacks saw, as text: "au ts=<t> idr=<0|1>
// [<hex nal>]..." and "sets sps=<hex|-> pps=<hex|->".
struct Recorder {
  std::vector<std::string> events;

  static void onAccessUnit(void* user, const std::uint8_t* const* nals,
                           const std::int32_t* sizes, int count,
                           std::uint32_t timestamp, bool isIdr) {
    std::string e =
        "au ts=" + std::to_string(timestamp) + " idr=" + (isIdr ? "1" : "0");
    for (int i = 0; i < count; ++i) e += " [" + hex(nals[i], sizes[i]) + "]";
    static_cast<Recorder*>(user)->events.push_back(e);
  }
  static void onParameterSets(void* user, const std::uint8_t* sps, int spsSize,
                              const std::uint8_t* pps, int ppsSize) {
    EXPECT_EQ(sps == nullptr, spsSize == 0);
    EXPECT_EQ(pps == nullptr, ppsSize == 0);
    static_cast<Recorder*>(user)->events.push_back(
        "sets sps=" + hex(sps, spsSize) + " pps=" + hex(pps, ppsSize));
  }
  void attach(H264Depacketizer* d) {
    d->user = this;
    d->onAccessUnit = &Recorder::onAccessUnit;
    d->onParameterSets = &Recorder::onParameterSets;
  }
};

}  // namespace nsc::test

#endif  // NSC_SIM_TESTING_RTSP_TEST_SUPPORT_H_
