#include "link/ddp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "sim/rig/rig_controller.h"

namespace nsc {
namespace {

using sim::RigController;
using sim::RigDatagram;

// Bound of every wait for the rig; generous for loaded machines and Wine.
constexpr int kWaitMs = 20000;

// The ten header bytes the sender must write.
std::vector<std::uint8_t> header(std::uint8_t flags, std::uint8_t sequence,
                                 std::uint32_t offset, std::uint16_t length) {
  return {flags,
          sequence,
          0x00,
          0x01,
          static_cast<std::uint8_t>(offset >> 24),
          static_cast<std::uint8_t>(offset >> 16),
          static_cast<std::uint8_t>(offset >> 8),
          static_cast<std::uint8_t>(offset),
          static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length)};
}

std::vector<std::uint8_t> headerOf(const RigDatagram& d) {
  return std::vector<std::uint8_t>(
      d.raw.begin(), d.raw.begin() + std::min<std::size_t>(d.raw.size(), 10));
}

std::vector<std::uint8_t> pattern(std::size_t length) {
  std::vector<std::uint8_t> data(length);
  for (std::size_t i = 0; i < length; ++i) {
    data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  }
  return data;
}

class DdpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig_.start());
    sender_ = ddp_open(rig_.host().c_str());
    ASSERT_NE(sender_, nullptr);
  }
  void TearDown() override { ddp_close(sender_); }

  // Waits for exactly `n` datagrams and returns them.
  std::vector<RigDatagram> receive(std::size_t n) {
    EXPECT_TRUE(rig_.waitForDatagrams(n, kWaitMs)) << rig_.datagramCount();
    return rig_.datagrams();
  }

  // Sends a one-byte frame and returns the first datagram the rig holds:
  // loopback delivers in send order, so when it is the marker nothing was
  // sent before it.
  RigDatagram firstAfterMarker() {
    const std::uint8_t marker = 0xEE;
    EXPECT_EQ(ddp_send(sender_, &marker, 1, 0), 0);
    std::vector<RigDatagram> got = receive(1);
    return got.empty() ? RigDatagram{} : got.front();
  }

  RigController rig_;
  DdpSender* sender_ = nullptr;
};

TEST_F(DdpTest, SplitsAFrameIntoDatagramsOfAtMost1440Bytes) {
  struct Expected {
    std::uint8_t flags;
    std::uint32_t offset;
    std::uint16_t length;
  };
  struct Case {
    std::int32_t length;
    std::int32_t offset;
    std::vector<Expected> datagrams;
  };
  const Case cases[] = {
      {1440, 0, {{0x41, 0, 1440}}},
      {1441, 0, {{0x40, 0, 1440}, {0x41, 1440, 1}}},
      {3000, 100, {{0x40, 100, 1440}, {0x40, 1540, 1440}, {0x41, 2980, 120}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << " bytes at " << c.offset);
    DdpSender* sender = ddp_open(rig_.host().c_str());
    ASSERT_NE(sender, nullptr);
    rig_.clearDatagrams();
    std::vector<std::uint8_t> data = pattern(c.length);
    EXPECT_EQ(ddp_send(sender, data.data(), c.length, c.offset), 0);
    ddp_close(sender);

    std::vector<RigDatagram> got = receive(c.datagrams.size());
    ASSERT_EQ(got.size(), c.datagrams.size());
    std::size_t consumed = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const Expected& e = c.datagrams[i];
      const std::uint8_t sequence = static_cast<std::uint8_t>(i + 1);
      EXPECT_EQ(got[i].raw.size(), 10u + e.length);
      EXPECT_EQ(headerOf(got[i]), header(e.flags, sequence, e.offset, e.length))
          << "datagram " << i;
      EXPECT_EQ(got[i].payload(),
                std::vector<std::uint8_t>(data.begin() + consumed,
                                          data.begin() + consumed + e.length));
      consumed += e.length;
    }
    std::vector<std::uint8_t> channels = rig_.channels();
    ASSERT_EQ(channels.size(), static_cast<std::size_t>(c.offset + c.length));
    EXPECT_EQ(
        std::vector<std::uint8_t>(channels.begin() + c.offset, channels.end()),
        data);
  }
}

TEST_F(DdpTest, CallsThatSendNothing) {
  const std::uint8_t data[4] = {1, 2, 3, 4};
  EXPECT_EQ(ddp_send(sender_, data, 0, 0), 0);
  EXPECT_EQ(ddp_send(sender_, data, -5, 0), 0);
  EXPECT_EQ(ddp_send(sender_, data, 4, -1), -1);
  EXPECT_EQ(ddp_send(nullptr, data, 4, 0), -1);
  EXPECT_EQ(ddp_send(sender_, nullptr, 4, 0), -1);
  EXPECT_EQ(ddp_blackout(sender_, 0), 0);
  EXPECT_EQ(ddp_blackout(sender_, -3), 0);
  EXPECT_EQ(ddp_blackout(nullptr, 0), 0);
  EXPECT_EQ(ddp_blackout(nullptr, 10), -1);

  // Nothing went out before the marker, and it still has the first number.
  RigDatagram first = firstAfterMarker();
  EXPECT_EQ(headerOf(first), header(0x41, 1, 0, 1));
}

TEST_F(DdpTest, SequenceRunsOneToFifteenAcrossCalls) {
  std::vector<std::uint8_t> data = pattern(15 * 1440 + 1);
  ASSERT_EQ(
      ddp_send(sender_, data.data(), static_cast<std::int32_t>(data.size()), 0),
      0);
  const std::uint8_t one = 9;
  ASSERT_EQ(ddp_send(sender_, &one, 1, 5), 0);
  ASSERT_EQ(ddp_blackout(sender_, 1), 0);

  std::vector<RigDatagram> got = receive(18);
  ASSERT_EQ(got.size(), 18u);
  const std::uint8_t expected[18] = {1,  2,  3,  4,  5,  6,  7, 8, 9,
                                     10, 11, 12, 13, 14, 15, 1, 2, 3};
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].raw[1], expected[i]) << "datagram " << i;
    EXPECT_EQ(got[i].flags, i == 15 || i == 16 || i == 17 ? 0x41 : 0x40)
        << "datagram " << i;
  }
}

TEST_F(DdpTest, BlackoutSendsZeros) {
  EXPECT_EQ(ddp_blackout(sender_, 510), 0);
  std::vector<RigDatagram> got = receive(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(headerOf(got[0]), header(0x41, 1, 0, 510));
  EXPECT_EQ(got[0].payload(), std::vector<std::uint8_t>(510, 0));
  EXPECT_EQ(rig_.channels(), std::vector<std::uint8_t>(510, 0));
}

TEST(DdpOpen, RefusesWhatIsNoIPv4Host) {
  EXPECT_EQ(ddp_open(nullptr), nullptr);
  for (const char* host : {"::1", "10.0.0.5:4048", "http://x"}) {
    SCOPED_TRACE(host);
    DdpSender* sender = ddp_open(host);
    EXPECT_EQ(sender, nullptr);
    ddp_close(sender);
  }
  ddp_close(nullptr);
}

// Without the broadcast option a datagram to the limited broadcast address
// is refused by the OS, though the address resolves and the socket opens.
TEST(DdpFailure, ARefusedDatagramGivesMinusTwo) {
  DdpSender* sender = ddp_open("255.255.255.255");
  ASSERT_NE(sender, nullptr);
  std::vector<std::uint8_t> data = pattern(1441);
  EXPECT_EQ(ddp_send(sender, data.data(), 1441, 0), -2);
  EXPECT_EQ(ddp_blackout(sender, 10), -2);
  ddp_close(sender);
}

// The refresh thread and the scan worker share one sender: every frame must
// reach the wire as one run of consecutive sequence numbers.
TEST_F(DdpTest, ConcurrentSendersNeverInterleaveFrames) {
  constexpr int kFrames = 300;
  constexpr int kPerFrame = 3;   // 3000 bytes: 1440 + 1440 + 120
  constexpr int kInFlight = 24;  // datagrams, well inside a socket buffer
  std::atomic<int> sent{0};
  auto run = [&](std::uint8_t thread) {
    std::vector<std::uint8_t> frame(3000);
    for (int i = 0; i < kFrames; ++i) {
      std::fill(frame.begin(), frame.end(),
                static_cast<std::uint8_t>(thread << 7 | (i & 0x7F)));
      EXPECT_EQ(ddp_send(sender_, frame.data(), 3000, 0), 0);
      int total = sent += kPerFrame;
      // Keep the rig's receive buffer from overflowing, not the senders
      // apart: both threads still send at the same time.
      if (total > kInFlight) {
        rig_.waitForDatagrams(static_cast<std::size_t>(total - kInFlight),
                              kWaitMs);
      }
    }
  };
  std::thread a(run, 0);
  std::thread b(run, 1);
  a.join();
  b.join();

  const std::size_t total = 2 * kFrames * kPerFrame;
  std::vector<RigDatagram> got = receive(total);
  ASSERT_EQ(got.size(), total);
  const std::uint32_t offsets[kPerFrame] = {0, 1440, 2880};
  int framesOf[2] = {0, 0};
  for (std::size_t i = 0; i < got.size(); ++i) {
    const RigDatagram& d = got[i];
    ASSERT_FALSE(d.malformed);
    ASSERT_EQ(d.raw[1], i % 15 + 1) << "datagram " << i;
    std::size_t part = i % kPerFrame;
    ASSERT_EQ(d.offset, offsets[part]) << "datagram " << i;
    ASSERT_EQ(d.push(), part == kPerFrame - 1) << "datagram " << i;
    // Every datagram of a frame carries that frame's tag.
    std::uint8_t tag = d.raw[10];
    ASSERT_EQ(tag, got[i - part].raw[10]) << "datagram " << i;
    if (part == 0) {
      int thread = tag >> 7;
      EXPECT_EQ(tag & 0x7F, framesOf[thread]++ & 0x7F) << "datagram " << i;
    }
  }
  EXPECT_EQ(framesOf[0], kFrames);
  EXPECT_EQ(framesOf[1], kFrames);
}

}  // namespace
}  // namespace nsc
