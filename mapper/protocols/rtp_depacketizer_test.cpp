#include "protocols/rtp_depacketizer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/testing/rtsp_test_support.h"

namespace nsc {
namespace {

using namespace std::string_literals;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

using test::Recorder;
using test::rtp;

// A payload pushed with its timestamp and marker.
struct Push {
  std::string payload;
  std::uint32_t timestamp;
  bool marker;
};

std::vector<std::string> run(const std::vector<Push>& pushes,
                             const Bytes& sps = {}, const Bytes& pps = {}) {
  H264Depacketizer d;
  d.cachedSps = sps;
  d.cachedPps = pps;
  Recorder recorder;
  recorder.attach(&d);
  for (const Push& p : pushes) {
    d.pushRtpPayload(reinterpret_cast<const std::uint8_t*>(p.payload.data()),
                     p.payload.size(), p.timestamp, p.marker);
  }
  return recorder.events;
}

std::string stap(const std::vector<std::string>& nals) {
  std::string out = "\x18";
  for (const std::string& n : nals) {
    out += static_cast<char>(n.size() >> 8);
    out += static_cast<char>(n.size() & 0xff);
    out += n;
  }
  return out;
}

// FU-A indicator with NRI 3 (0x60 | 28) and an FU header.
std::string fuA(bool start, bool end, int type, std::string_view data) {
  std::string out = "\x7c";
  out += static_cast<char>((start ? 0x80 : 0) | (end ? 0x40 : 0) | type);
  out += data;
  return out;
}

const std::string kSps = "\x67\x42\x00\x1f"s;
const std::string kPps = "\x68\xce\x3c\x80"s;
const std::string kIdr = "\x65\x88\x84"s;
const std::string kSlice = "\x41\x9a\x02"s;

TEST(H264DepacketizerTest, SingleNalUnitsAndAccessUnitBoundaries) {
  // Two units of one timestamp end at the marker.
  EXPECT_EQ(run({{"\x06\x05"s, 10, false}, {kSlice, 10, true}}),
            (std::vector<std::string>{"au ts=10 idr=0 [0605] [419a02]"}));
  // Without a marker a unit ends when the next timestamp arrives; the last
  // one stays open.
  EXPECT_EQ(run({{kSlice, 10, false}, {kSlice, 13, false}}),
            (std::vector<std::string>{"au ts=10 idr=0 [419a02]"}));
  // The clock wraps: only equality counts.
  EXPECT_EQ(run({{kSlice, 0xffffffff, false}, {kSlice, 0, true}}),
            (std::vector<std::string>{"au ts=4294967295 idr=0 [419a02]",
                                      "au ts=0 idr=0 [419a02]"}));
  // A marker with nothing collected, NAL type 0 and the reserved types hand
  // nothing over; type 0 with a marker still ends the open unit.
  EXPECT_EQ(run({{"\x00\x01"s, 5, true}}), std::vector<std::string>{});
  EXPECT_EQ(run({{kSlice, 5, false}, {"\x00"s, 5, true}}),
            (std::vector<std::string>{"au ts=5 idr=0 [419a02]"}));
  for (char type : {'\x19', '\x1a', '\x1b', '\x1e', '\x1f'}) {
    EXPECT_EQ(
        run({{std::string(1, type) + "abc", 5, false}, {kSlice, 5, true}}),
        (std::vector<std::string>{"au ts=5 idr=0 [419a02]"}))
        << int(type);
  }
  EXPECT_EQ(run({{"", 5, true}}), std::vector<std::string>{});
}

TEST(H264DepacketizerTest, MarkersBeforeTheFirstIdr) {
  // Units before any IDR are handed over, never with parameter sets in
  // front, even when sets are cached.
  EXPECT_EQ(
      run({{kSlice, 1, true}, {kSlice, 2, true}}, bytes(kSps), bytes(kPps)),
      (std::vector<std::string>{"au ts=1 idr=0 [419a02]",
                                "au ts=2 idr=0 [419a02]"}));
}

TEST(H264DepacketizerTest, StapAWithParameterSetsAndIdr) {
  EXPECT_EQ(run({{stap({kSps, kPps, kIdr}), 90, true}}),
            (std::vector<std::string>{
                "sets sps=6742001f pps=-", "sets sps=6742001f pps=68ce3c80",
                "au ts=90 idr=1 [6742001f] [68ce3c80] [658884]"}));
  // Broken lengths: a zero length or one beyond the payload ends the list;
  // the units before it stay, and a payload shorter than 3 bytes adds none.
  EXPECT_EQ(
      run({{stap({kSlice}) + "\x00\x00"s + stap({kIdr}).substr(1), 1, true}}),
      (std::vector<std::string>{"au ts=1 idr=0 [419a02]"}));
  EXPECT_EQ(run({{stap({kSlice}) + "\x00\x09\x65"s, 1, true}}),
            (std::vector<std::string>{"au ts=1 idr=0 [419a02]"}));
  EXPECT_EQ(run({{stap({kSlice}) + "\x00"s, 1, true}}),
            (std::vector<std::string>{"au ts=1 idr=0 [419a02]"}));
  EXPECT_EQ(run({{kSlice, 1, false}, {"\x18\x00"s, 1, true}}),
            (std::vector<std::string>{"au ts=1 idr=0 [419a02]"}));
}

TEST(H264DepacketizerTest, ParameterSetReports) {
  // A repeat of identical sets is not reported; a changed one is.
  const std::string sps2 = "\x67\x64\x00\x28"s;
  EXPECT_EQ(run({{kSps, 1, false},
                 {kPps, 1, false},
                 {kSps, 2, false},
                 {kPps, 2, false},
                 {sps2, 3, true}}),
            (std::vector<std::string>{
                "sets sps=6742001f pps=-", "sets sps=6742001f pps=68ce3c80",
                "au ts=1 idr=0 [6742001f] [68ce3c80]",
                "au ts=2 idr=0 [6742001f] [68ce3c80]",
                "sets sps=67640028 pps=68ce3c80", "au ts=3 idr=0 [67640028]"}));
  // Sets cached from the SDP are not reported unless they change.
  EXPECT_EQ(run({{kSps, 1, false}, {kIdr, 1, true}}, bytes(kSps), bytes(kPps)),
            (std::vector<std::string>{
                "au ts=1 idr=1 [68ce3c80] [6742001f] [658884]"}));
}

TEST(H264DepacketizerTest, CachedSetsGoInFrontOfIdrUnitsOnly) {
  EXPECT_EQ(
      run({{stap({kSps, kPps}), 1, true}, {kIdr, 2, true}, {kSlice, 3, true}}),
      (std::vector<std::string>{"sets sps=6742001f pps=-",
                                "sets sps=6742001f pps=68ce3c80",
                                "au ts=1 idr=0 [6742001f] [68ce3c80]",
                                "au ts=2 idr=1 [6742001f] [68ce3c80] [658884]",
                                "au ts=3 idr=0 [419a02]"}));
  // Only the set that the unit lacks is added, and only when cached.
  EXPECT_EQ(run({{kPps, 1, false}, {kIdr, 1, true}}, bytes(kSps)),
            (std::vector<std::string>{
                "sets sps=6742001f pps=68ce3c80",
                "au ts=1 idr=1 [6742001f] [68ce3c80] [658884]"}));
  EXPECT_EQ(run({{kIdr, 1, true}}),
            (std::vector<std::string>{"au ts=1 idr=1 [658884]"}));
}

TEST(H264DepacketizerTest, FuAFragmentRules) {
  // Start, middle, end: one unit whose header takes the indicator's top 3
  // bits (0x60) and the FU header's type (5).
  EXPECT_EQ(run({{fuA(true, false, 5, "\x88"), 7, false},
                 {fuA(false, false, 5, "\x84"), 7, false},
                 {fuA(false, true, 5, "\x21"), 7, true}}),
            (std::vector<std::string>{"au ts=7 idr=1 [65888421]"}));
  // A middle or end without its start is dropped, and its marker is not
  // acted on; the unit before it stays open until a marker.
  EXPECT_EQ(run({{kSlice, 7, false},
                 {fuA(false, false, 5, "\x84"), 7, true},
                 {fuA(false, true, 5, "\x84"), 7, true},
                 {kSlice, 7, true}}),
            (std::vector<std::string>{"au ts=7 idr=0 [419a02] [419a02]"}));
  // A continuation with another timestamp breaks the unit off.
  EXPECT_EQ(run({{fuA(true, false, 1, "\x9a"), 7, false},
                 {fuA(false, true, 1, "\x02"), 8, true},
                 {kSlice, 9, true}}),
            (std::vector<std::string>{"au ts=9 idr=0 [419a02]"}));
  // A new start discards an unfinished fragment.
  EXPECT_EQ(run({{fuA(true, false, 1, "\x11"), 7, false},
                 {fuA(true, false, 1, "\x9a"), 7, false},
                 {fuA(false, true, 1, "\x02"), 7, true}}),
            (std::vector<std::string>{"au ts=7 idr=0 [619a02]"}));
  // Start and end in one packet.
  EXPECT_EQ(run({{fuA(true, true, 1, "\x9a\x02"), 7, true}}),
            (std::vector<std::string>{"au ts=7 idr=0 [619a02]"}));
  // Shorter than its header: nothing, and the marker is not acted on.
  EXPECT_EQ(run({{kSlice, 7, false}, {"\x7c"s, 7, true}, {kSlice, 8, false}}),
            (std::vector<std::string>{"au ts=7 idr=0 [419a02]"}));
  // FU-B: two more header bytes (the decoding order number), skipped.
  EXPECT_EQ(run({{"\x7d\x85\x00\x01\x88"s, 7, false},
                 {"\x7d\x45\x00\x02\x84"s, 7, true}}),
            (std::vector<std::string>{"au ts=7 idr=1 [658884]"}));
  EXPECT_EQ(run({{kSlice, 7, false}, {"\x7d\x85\x00"s, 7, true}}),
            std::vector<std::string>{});
}

// A NAL unit fragmented at every split point is rebuilt the same.
TEST(H264DepacketizerTest, FragmentsCutAnywhere) {
  std::string nal = "\x65"s;
  for (int i = 0; i < 40; ++i) nal += static_cast<char>(i * 7);
  const std::string body = nal.substr(1);
  const std::string expected =
      "au ts=3 idr=1 [" +
      test::hex(reinterpret_cast<const std::uint8_t*>(nal.data()),
                static_cast<int>(nal.size())) +
      "]";
  for (std::size_t k = 0; k <= body.size(); ++k) {
    for (std::size_t j = k; j <= body.size(); j += 5) {
      EXPECT_EQ(run({{fuA(true, false, 5, body.substr(0, k)), 3, false},
                     {fuA(false, false, 5, body.substr(k, j - k)), 3, false},
                     {fuA(false, true, 5, body.substr(j)), 3, true}}),
                std::vector<std::string>{expected})
          << k << " " << j;
    }
  }
}

TEST(H264DepacketizerTest, OversizedAccessUnitsAreDroppedWhole) {
  std::vector<Push> pushes;
  for (std::size_t i = 0; i <= kMaxAccessUnitNals; ++i) {
    pushes.push_back({kSlice, 1, false});
  }
  pushes.push_back({kSlice, 1, true});
  pushes.push_back({kIdr, 2, true});
  EXPECT_EQ(run(pushes), (std::vector<std::string>{"au ts=2 idr=1 [658884]"}));

  // A fragment that never ends stops growing at the cap.
  H264Depacketizer d;
  Recorder recorder;
  recorder.attach(&d);
  const std::string piece(60000, '\x11');
  const std::string start = fuA(true, false, 5, piece);
  const std::string middle = fuA(false, false, 5, piece);
  d.pushRtpPayload(reinterpret_cast<const std::uint8_t*>(start.data()),
                   start.size(), 1, false);
  for (std::size_t i = 0; i < kMaxAccessUnitBytes / piece.size() + 2; ++i) {
    d.pushRtpPayload(reinterpret_cast<const std::uint8_t*>(middle.data()),
                     middle.size(), 1, false);
    ASSERT_LE(d.fragment.size(), kMaxAccessUnitBytes);
  }
  EXPECT_FALSE(d.fragmentOpen);
  EXPECT_TRUE(recorder.events.empty());
}

// ---------------------------------------------------------------------------
// RTP packets.

// Lost packets, seen as gaps in the 16-bit sequence numbers of one source:
// the unit a gap hits and every unit after it up to an IDR unit that began
// after the gap are dropped and counted; sequence numbers that wrap are no
// gap, and a new source (SSRC) numbers its packets afresh.
TEST(H264DepacketizerTest, SequenceGapsDropUntilTheNextIdr) {
  constexpr std::uint32_t kSsrc = 0x5ca1ab1e;
  constexpr std::uint32_t kRestarted = 0x0dd5eed5;
  struct Packet {
    std::uint16_t sequence;
    std::string payload;
    std::uint32_t timestamp;
    bool marker;
    std::uint32_t ssrc = kSsrc;
  };
  const std::string idr = "\x65\x88";
  const std::string slice = "\x41\x9a";
  // Slices whose first macroblock is not 0: not the first of the picture.
  const std::string laterIdr = "\x65\x48";
  const std::string laterSlice = "\x41\x5a";
  const std::string kSpsReport = "sets sps=6742001f pps=-";
  const std::string kSetsReport = "sets sps=6742001f pps=68ce3c80";
  const std::string p1 = fuA(true, false, 1, "\x01");
  const std::string p2 = fuA(false, false, 1, "\x02");
  const std::string p3 = fuA(false, true, 1, "\x03");
  struct Case {
    const char* name;
    std::vector<Packet> packets;
    std::vector<std::string> events;
    std::int64_t lost;
  };
  const Case cases[] = {
      {"WrapIsNoGap",
       {{65534, idr, 1, true}, {65535, slice, 2, true}, {0, slice, 3, true}},
       {"au ts=1 idr=1 [6588]", "au ts=2 idr=0 [419a]", "au ts=3 idr=0 [419a]"},
       0},
      // The middle fragment of a P frame is lost: that frame and the next
      // go, the IDR frame after them starts again.
      {"LostMiddleFragment",
       {{10, idr, 1, true},
        {11, p1, 2, false},
        {13, p3, 2, true},
        {14, slice, 3, true},
        {15, idr, 4, true},
        {16, slice, 5, true}},
       {"au ts=1 idr=1 [6588]", "au ts=4 idr=1 [6588]", "au ts=5 idr=0 [419a]"},
       2},
      // A whole unit is lost between two: the unit after the gap may be
      // missing its first packets; an IDR unit of that timestamp goes too.
      {"LostAcrossAUnitBoundary",
       {{100, idr, 1, true},
        {102, laterIdr, 3, true},
        {103, slice, 4, true},
        {104, idr, 5, true}},
       {"au ts=1 idr=1 [6588]", "au ts=5 idr=1 [6588]"},
       2},
      // The gap falls inside a fragmented unit: it is not handed over, nor
      // is the IDR unit right after the gap (the lost packet may have been
      // its first); the next IDR unit is.
      {"LostInsideAFragmentedUnit",
       {{7, idr, 1, true},
        {8, p1, 2, false},
        {9, p2, 2, false},
        {11, laterIdr, 3, true},
        {12, idr, 4, true}},
       {"au ts=1 idr=1 [6588]", "au ts=4 idr=1 [6588]"},
       2},
      // The unit after the gap begins with its first packet: parameter sets,
      // then the picture's first slice in fragments. It is whole, and so
      // are the units after it; a P frame that begins cleanly still waits
      // for an IDR unit (its reference may be what was lost).
      {"CleanStartAfterAGap",
       {{20, idr, 1, true},
        {21, slice, 2, true},
        {40, slice, 3, true},
        {50, stap({kSps, kPps}), 4, false},
        {51, fuA(true, false, 5, "\x88"), 4, false},
        {52, fuA(false, true, 5, "\x84"), 4, true},
        {53, laterSlice, 5, true}},
       {"au ts=1 idr=1 [6588]", "au ts=2 idr=0 [419a]", kSpsReport, kSetsReport,
        "au ts=4 idr=1 [6742001f] [68ce3c80] [658884]", "au ts=5 idr=0 [415a]"},
       1},
      // Parameter sets after the gap, then a slice that is not the
      // picture's first: the picture's start was lost.
      {"ParameterSetsThenALaterSlice",
       {{60, idr, 1, true},
        {62, stap({kSps, kPps}), 2, false},
        {63, laterIdr, 2, true},
        {64, idr, 3, true}},
       {"au ts=1 idr=1 [6588]", kSpsReport, kSetsReport,
        "au ts=3 idr=1 [6742001f] [68ce3c80] [6588]"},
       1},
      // An encoder that restarts at a key frame: a new SSRC, numbering and
      // timestamps of its own, nothing lost. Its units go on from the old
      // clock by the old step.
      {"NewSourceStartsAfresh",
       {{300, idr, 1000, true},
        {301, slice, 4000, true},
        {9, stap({kSps, kPps}), 555, false, kRestarted},
        {10, idr, 555, true, kRestarted},
        {11, slice, 3555, true, kRestarted}},
       {"au ts=1000 idr=1 [6588]", "au ts=4000 idr=0 [419a]", kSpsReport,
        kSetsReport, "au ts=7000 idr=1 [6742001f] [68ce3c80] [6588]",
        "au ts=10000 idr=0 [419a]"},
       0},
      // The old source ends inside a fragment: that unit is lost, the new
      // source's IDR unit starts again.
      {"NewSourceCutsAFragment",
       {{70, idr, 1, true},
        {71, p1, 2, false},
        {5, slice, 9, true, kRestarted},
        {6, idr, 12, true, kRestarted}},
       {"au ts=1 idr=1 [6588]", "au ts=6 idr=1 [6588]"},
       2},
      // A camera that starts its numbering again is no different from a
      // loss: the stream waits for an IDR unit.
      {"SequenceStepsBack",
       {{500, idr, 1, true},
        {501, slice, 2, true},
        {3, slice, 3, true},
        {4, idr, 4, true}},
       {"au ts=1 idr=1 [6588]", "au ts=2 idr=0 [419a]", "au ts=4 idr=1 [6588]"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H264Depacketizer d;
    Recorder recorder;
    recorder.attach(&d);
    for (const Packet& p : c.packets) {
      d.pushRtpPacket(reinterpret_cast<const std::uint8_t*>(p.payload.data()),
                      p.payload.size(), p.sequence, p.timestamp, p.marker,
                      p.ssrc);
    }
    d.flushAccessUnit();
    EXPECT_EQ(recorder.events, c.events);
    EXPECT_EQ(d.lostAccessUnits, c.lost);
  }
}

TEST(RtpPacketTest, HeaderRules) {
  struct Case {
    const char* name;
    std::string packet;
    std::optional<std::string> payload;  // nothing: ignored
    bool marker;
  };
  const std::string csrc2 = "AAAABBBB";
  const std::string ext1 = "\xbe\xde\x00\x01xxxx"s;  // one word of extension
  const Case cases[] = {
      {"Plain", rtp(0x80, 0x60, 9, "\x41pay"), "\x41pay", false},
      {"Marker", rtp(0x80, 0xe0, 9, "\x41"), "\x41", true},
      {"ShorterThanTheHeader", rtp(0x80, 0x60, 9, "").substr(0, 11),
       std::nullopt, false},
      {"NoPayload", rtp(0x80, 0x60, 9, ""), std::nullopt, false},
      {"Version1", rtp(0x40, 0x60, 9, "\x41"), std::nullopt, false},
      {"Version3", rtp(0xc0, 0x60, 9, "\x41"), std::nullopt, false},
      {"Csrcs", rtp(0x82, 0x60, 9, csrc2 + "\x41"), "\x41", false},
      {"CsrcsBeyondThePacket", rtp(0x83, 0x60, 9, csrc2), std::nullopt, false},
      {"Extension", rtp(0x90, 0x60, 9, ext1 + "\x41"), "\x41", false},
      {"ExtensionAfterCsrcs", rtp(0x92, 0x60, 9, csrc2 + ext1 + "\x41"), "\x41",
       false},
      {"ExtensionHeaderCut", rtp(0x90, 0x60, 9, "\xbe\xde\x00"), std::nullopt,
       false},
      {"ExtensionBeyondThePacket", rtp(0x90, 0x60, 9, "\xbe\xde\x00\x02xxxx"s),
       std::nullopt, false},
      {"ExtensionOnly", rtp(0x90, 0x60, 9, ext1), std::nullopt, false},
      {"Padding", rtp(0xa0, 0x60, 9, "\x41pay\x00\x00\x03"s), "\x41pay", false},
      {"PaddingOfOne", rtp(0xa0, 0x60, 9, "\x41\x01"s), "\x41", false},
      // A count beyond the payload is broken: the payload stays whole.
      {"PaddingBeyondThePayload", rtp(0xa0, 0x60, 9, "\x41\x09"s), "\x41\x09",
       false},
      // Padding that takes the whole payload leaves nothing.
      {"PaddingIsAllThereIs", rtp(0xa0, 0x60, 9, "\x41\x02"s), std::nullopt,
       false},
      {"PaddingWithoutPayload", rtp(0xa0, 0x60, 9, ""), std::nullopt, false},
      {"PaddingAfterExtension", rtp(0xb0, 0xe0, 9, ext1 + "\x41\x00\x02"s),
       "\x41", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RtpPacketView view;
    const bool ok =
        parseRtpPacket(reinterpret_cast<const std::uint8_t*>(c.packet.data()),
                       c.packet.size(), &view);
    EXPECT_EQ(ok, c.payload.has_value());
    if (!ok || !c.payload) continue;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.payload),
                          view.payloadSize),
              *c.payload);
    EXPECT_EQ(view.marker, c.marker);
    EXPECT_EQ(view.timestamp, 9u);
    EXPECT_EQ(view.ssrc, 0xdeadbeefu);
  }
  RtpPacketView view;
  const std::string big = rtp(0x80, 0x60, 0xfedcba98, "\x41");
  ASSERT_TRUE(parseRtpPacket(reinterpret_cast<const std::uint8_t*>(big.data()),
                             big.size(), &view));
  EXPECT_EQ(view.timestamp, 0xfedcba98u);
}

}  // namespace
}  // namespace nsc
