// RTP packets (RFC 3550) and the H.264 depacketizer (RFC 6184) of the RTSP
// client: single NAL unit packets, STAP-A, FU-A and FU-B become NAL units,
// which are collected into access units and handed to a callback; every
// change of the sequence or picture parameter set is reported to a second
// callback. Lost packets show as a gap in the RTP sequence numbers: the
// access unit they hit and every unit after it up to the next IDR unit are
// dropped (a decoder would show them damaged, and a recording would keep
// the damage), and counted. A unit that begins cleanly with the first
// packet after a gap (an access unit delimiter, an SEI or the first slice
// of a picture, parameter sets before them allowed) was not hit. A new
// SSRC is a new source (an encoder that restarted): its numbering starts
// afresh, and its timestamps go on from the old source's clock.
//
// Everything here is plain code over bytes: no sockets, no threads. The
// depacketizer is used by one thread at a time (the RTSP receive loop).
#ifndef NSC_PROTOCOLS_RTP_DEPACKETIZER_H_
#define NSC_PROTOCOLS_RTP_DEPACKETIZER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nsc {

// Receives one access unit: `count` NAL units (without start codes) in
// decoding order, their sizes, the unit's RTP timestamp (on the clock of
// the stream's first source, see pushRtpPacket) and whether it holds an
// IDR slice. Pointers and sizes are valid only during the call.
using RtspAccessUnitCallback = void (*)(void* user,
                                        const std::uint8_t* const* nals,
                                        const std::int32_t* sizes, int count,
                                        std::uint32_t timestamp, bool isIdr);

// Receives the cached parameter sets whenever one of them changed: the
// sequence parameter set and the picture parameter set, each with its NAL
// header byte; a set not yet received is a null pointer with size 0.
using RtspParameterSetsCallback = void (*)(void* user, const std::uint8_t* sps,
                                           int spsSize, const std::uint8_t* pps,
                                           int ppsSize);

// The limits on what one stream may make the depacketizer hold. A 1080p
// camera's largest access unit is a few hundred kilobytes; the bounds leave
// room for 4K key frames and keep a broken or hostile stream (fragments
// that never end, NAL units of one timestamp without a marker) from
// growing memory without end.
//
// Bytes of one access unit, NAL units being collected and the fragment in
// progress together; a unit that needs more is dropped whole.
inline constexpr std::size_t kMaxAccessUnitBytes = 16 * 1024 * 1024;
// NAL units of one access unit (slices, parameter sets, SEI); a unit with
// more is dropped whole.
inline constexpr std::size_t kMaxAccessUnitNals = 1024;

// The step of the clock from a source's last unit to the next source's
// first when the old source's own step is not known: one frame at 30 per
// second of the 90 kHz clock of H.264 (RFC 6184, 5.1).
inline constexpr std::uint32_t kNewSourceStepTicks = 3000;

// The H.264 NAL unit types the depacketizer looks at.
inline constexpr int kNalSlice = 1;
inline constexpr int kNalIdrSlice = 5;
inline constexpr int kNalSei = 6;
inline constexpr int kNalSps = 7;
inline constexpr int kNalPps = 8;
inline constexpr int kNalAccessUnitDelimiter = 9;
inline constexpr int kNalStapA = 24;
inline constexpr int kNalFuA = 28;
inline constexpr int kNalFuB = 29;

// Rebuilds NAL units and access units from RTP payloads. An access unit
// ends at a marker bit or when a NAL unit with another timestamp arrives;
// an IDR unit without its own SPS and PPS is handed over with the cached
// ones in front, so that a decoder can start at any IDR unit.
struct H264Depacketizer {
  RtspAccessUnitCallback onAccessUnit = nullptr;        // may be null
  RtspParameterSetsCallback onParameterSets = nullptr;  // may be null
  void* user = nullptr;  // passed to both callbacks
  // NAL units of the access unit being collected, in arrival order.
  std::vector<std::vector<std::uint8_t>> nals;
  std::uint32_t auTimestamp = 0;  // RTP timestamp of that access unit
  bool auOpen = false;            // an access unit is being collected
  bool fragmentOpen = false;      // a fragmented NAL unit is being collected
  std::uint32_t fragmentTimestamp = 0;  // RTP timestamp of that unit
  // The fragmented NAL unit so far, starting with its rebuilt header byte.
  std::vector<std::uint8_t> fragment;
  std::vector<std::uint8_t> cachedSps;  // last SPS seen, header byte included
  std::vector<std::uint8_t> cachedPps;  // last PPS seen
  // The access unit being collected outgrew the limits above: its NAL units
  // were dropped, and so are further ones of the same timestamp, until the
  // unit ends (marker or another timestamp) without being handed over.
  bool auDropped = false;
  std::size_t auBytes = 0;  // bytes held in `nals`
  // Loss. The sequence number of the last packet (once one came); the
  // access unit being collected lost packets; the first packet after the
  // gap had `lossTimestamp`, so the unit of that timestamp may miss its
  // first packets; no unit is handed over until an IDR unit that began
  // after the gap. `lostAccessUnits` counts the units not handed over for
  // a loss, `sequenceGaps` the gaps seen.
  bool haveSequence = false;
  std::uint16_t lastSequence = 0;
  bool auDamaged = false;
  bool haveLossTimestamp = false;
  std::uint32_t lossTimestamp = 0;
  bool awaitingIdr = false;
  std::int64_t lostAccessUnits = 0;
  std::int64_t sequenceGaps = 0;
  // The first packet after the gap began a NAL unit: the unit of
  // `lossTimestamp` may be whole, which its first NAL unit other than a
  // parameter set tells (`auJudging` while it is awaited).
  bool cleanStart = false;
  bool auJudging = false;
  // The source: the SSRC of the last packet, and what maps its timestamps
  // onto the stream's clock (added to them), with the clock's last value
  // and its last step forward.
  std::uint32_t lastSsrc = 0;
  std::uint32_t timestampOffset = 0;
  std::uint32_t lastTimestamp = 0;
  std::uint32_t lastStep = 0;

  // Takes one RTP packet's payload as pushRtpPayload does, after checking
  // its SSRC and sequence number against the last packet's. A new SSRC
  // starts a new source: the unit being collected ends (one cut inside a
  // fragment is lost), the numbering starts again at this packet, and the
  // source's timestamps are mapped onto the clock so that its first unit
  // follows the last one by the last step (kNewSourceStepTicks when none is
  // known). Of one source, any other sequence number than the next one
  // (16 bits, wrapping from 65535 to 0) is a gap: the fragment and the
  // access unit being collected are dropped, as is the unit of this
  // packet's timestamp unless it begins cleanly with this packet, and
  // nothing is handed over until a later IDR unit.
  void pushRtpPacket(const std::uint8_t* payload, std::size_t size,
                     std::uint16_t sequence, std::uint32_t timestamp,
                     bool marker, std::uint32_t ssrc);

  // Takes one RTP payload with its timestamp and marker bit: a single NAL
  // unit (types 1 to 23), a STAP-A (24), or a fragment of an FU-A (28) or
  // FU-B (29); other types (0, STAP-B, MTAPs, 30, 31) add nothing. A set
  // marker then ends the access unit, except after a fragment that was
  // dropped (too short, or a continuation without its start). An empty
  // payload does nothing.
  void pushRtpPayload(const std::uint8_t* data, std::size_t size,
                      std::uint32_t timestamp, bool marker);

  // Takes one complete NAL unit: an open access unit with another timestamp
  // is handed over first; then the unit updates the parameter-set cache and
  // joins the access unit. An empty unit does nothing.
  void appendNal(const std::uint8_t* data, std::size_t size,
                 std::uint32_t timestamp);

  // Hands the collected access unit to onAccessUnit (when set, the unit is
  // not empty, and no loss keeps it back) and starts afresh.
  void flushAccessUnit();

  // An SPS (type 7) or PPS (type 8) that differs from the cached one
  // replaces it and is reported to onParameterSets with both cached sets;
  // an identical repeat and every other NAL type change nothing.
  void noteParameterSet(const std::uint8_t* data, std::size_t size);
};

// What the depacketizer needs of one RTP packet.
struct RtpPacketView {
  const std::uint8_t* payload = nullptr;  // within the packet
  std::size_t payloadSize = 0;            // at least 1
  std::uint32_t timestamp = 0;
  std::uint16_t sequence = 0;
  std::uint32_t ssrc = 0;
  bool marker = false;
};

// Reads the fixed header (RFC 3550, section 5.1) of the `size`-byte packet
// at `packet`: version 2, the CSRC list, an optional header extension and
// optional padding (a padding count larger than the payload is ignored and
// the payload kept whole). Returns false for a packet to ignore: shorter
// than its header, another version, or without payload bytes. The payload
// type is not looked at.
bool parseRtpPacket(const std::uint8_t* packet, std::size_t size,
                    RtpPacketView* out);

}  // namespace nsc

#endif  // NSC_PROTOCOLS_RTP_DEPACKETIZER_H_
