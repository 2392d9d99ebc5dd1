#include "protocols/rtp_depacketizer.h"

#include <algorithm>
#include <utility>

namespace nsc {
namespace {

int nalType(std::uint8_t headerByte) { return headerByte & 0x1f; }

std::uint16_t readBe16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

std::uint32_t readBe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 |
         static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// Whether a payload begins a NAL unit: a single NAL unit packet, a STAP-A,
// or the first fragment of an FU-A or FU-B.
bool beginsNalUnit(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return false;
  const int type = nalType(data[0]);
  if ((type >= 1 && type <= 23) || type == kNalStapA) return true;
  return (type == kNalFuA || type == kNalFuB) && size >= 2 && (data[1] & 0x80);
}

// Whether a NAL unit can only stand at the start of an access unit, before
// its picture or as the picture's first slice (H.264, 7.4.1.2.3): an access
// unit delimiter, an SEI, or a slice whose first macroblock is 0 (its
// header's first bit, the Exp-Golomb code of 0).
bool opensAccessUnit(const std::uint8_t* data, std::size_t size) {
  const int type = nalType(data[0]);
  if (type == kNalAccessUnitDelimiter || type == kNalSei) return true;
  return (type == kNalSlice || type == kNalIdrSlice) && size >= 2 &&
         (data[1] & 0x80) != 0;
}

bool sameBytes(const std::vector<std::uint8_t>& cached,
               const std::uint8_t* data, std::size_t size) {
  return cached.size() == size &&
         std::equal(cached.begin(), cached.end(), data);
}

}  // namespace

void H264Depacketizer::pushRtpPayload(const std::uint8_t* data,
                                      std::size_t size, std::uint32_t timestamp,
                                      bool marker) {
  if (size == 0) return;
  const int type = nalType(data[0]);
  if (type >= 1 && type <= 23) {
    appendNal(data, size, timestamp);
  } else if (type == kNalStapA) {
    if (size >= 3) {
      std::size_t offset = 1;
      while (offset + 2 <= size) {
        const std::size_t n = readBe16(data + offset);
        if (n == 0 || offset + 2 + n > size) break;
        appendNal(data + offset + 2, n, timestamp);
        offset += 2 + n;
      }
    }
  } else if (type == kNalFuA || type == kNalFuB) {
    // FU-B carries a decoding order number after the FU header, which
    // interleaved mode would need; this client plays non-interleaved
    // streams, where it is only skipped.
    const std::size_t headerSize = type == kNalFuA ? 2 : 4;
    if (size < headerSize) return;
    const std::uint8_t fuHeader = data[1];
    if (fuHeader & 0x80) {
      // A start discards an unfinished earlier fragment.
      fragmentOpen = true;
      fragmentTimestamp = timestamp;
      fragment.assign(
          1, static_cast<std::uint8_t>((data[0] & 0xe0) | (fuHeader & 0x1f)));
    } else if (!fragmentOpen || timestamp != fragmentTimestamp) {
      fragmentOpen = false;
      fragment.clear();
      return;
    }
    const std::size_t more = size - headerSize;
    if (auBytes + fragment.size() + more > kMaxAccessUnitBytes) {
      // A fragment that never ends must not grow without bound.
      fragmentOpen = false;
      fragment.clear();
      fragment.shrink_to_fit();
      return;
    }
    fragment.insert(fragment.end(), data + headerSize, data + size);
    if (fuHeader & 0x40) {
      appendNal(fragment.data(), fragment.size(), timestamp);
      fragmentOpen = false;
      fragment.clear();
    }
  }
  if (marker) flushAccessUnit();
}

void H264Depacketizer::pushRtpPacket(const std::uint8_t* payload,
                                     std::size_t size, std::uint16_t sequence,
                                     std::uint32_t timestamp, bool marker,
                                     std::uint32_t ssrc) {
  const bool first = !haveSequence;
  const bool newSource = !first && ssrc != lastSsrc;
  const bool gap = haveSequence && !newSource &&
                   sequence != static_cast<std::uint16_t>(lastSequence + 1);
  haveSequence = true;
  lastSequence = sequence;
  lastSsrc = ssrc;
  // What was being collected misses packets: the open fragment goes at
  // once, the open unit when it ends.
  auto cut = [this] {
    if (fragmentOpen && !auOpen) {
      auOpen = true;
      auTimestamp = fragmentTimestamp;
    }
    fragmentOpen = false;
    fragment.clear();
    if (auOpen) {
      auDamaged = true;
      nals.clear();
      auBytes = 0;
    }
  };
  if (newSource) {
    // The old source's last unit ends with it: whole unless a fragment of
    // it is still open. The new source starts at a unit of its own.
    if (fragmentOpen) {
      cut();
      awaitingIdr = true;
    }
    if (auOpen) flushAccessUnit();
    haveLossTimestamp = false;
    cleanStart = false;
    timestampOffset = lastTimestamp +
                      (lastStep > 0 ? lastStep : kNewSourceStepTicks) -
                      timestamp;
  }
  const std::uint32_t clock = timestamp + timestampOffset;
  if (first) {
    lastTimestamp = clock;
  } else if (clock != lastTimestamp) {
    const auto step = static_cast<std::int32_t>(clock - lastTimestamp);
    if (step > 0) lastStep = static_cast<std::uint32_t>(step);
    lastTimestamp = clock;
  }
  if (gap) {
    ++sequenceGaps;
    cut();
    // The lost packets may also have been the first of the unit this
    // packet belongs to, unless it begins with this packet.
    haveLossTimestamp = true;
    lossTimestamp = clock;
    cleanStart =
        !(auOpen && auTimestamp == clock) && beginsNalUnit(payload, size);
    awaitingIdr = true;
  }
  pushRtpPayload(payload, size, clock, marker);
}

void H264Depacketizer::appendNal(const std::uint8_t* data, std::size_t size,
                                 std::uint32_t timestamp) {
  if (size == 0) return;
  if (auOpen && timestamp != auTimestamp) flushAccessUnit();
  if (!auOpen && haveLossTimestamp) {
    // A unit of the first timestamp after a gap may miss its first packets,
    // unless it began with the first packet after the gap: its first NAL
    // unit other than a parameter set tells.
    const bool lossUnit = timestamp == lossTimestamp;
    auJudging = lossUnit && cleanStart;
    auDamaged = lossUnit && !cleanStart;
    haveLossTimestamp = auDamaged;
    cleanStart = false;
  }
  auTimestamp = timestamp;
  auOpen = true;
  // A whole parameter set is whole also in a damaged unit.
  noteParameterSet(data, size);
  const int type = nalType(data[0]);
  if (auJudging && type != kNalSps && type != kNalPps) {
    auJudging = false;
    if (!opensAccessUnit(data, size)) {
      auDamaged = true;
      haveLossTimestamp = true;
      nals.clear();
      auBytes = 0;
    }
  }
  if (auDropped || auDamaged) return;
  if (auBytes + size > kMaxAccessUnitBytes ||
      nals.size() >= kMaxAccessUnitNals) {
    // Too big to be a picture: the whole unit goes, not a part of it.
    nals.clear();
    auBytes = 0;
    auDropped = true;
    return;
  }
  nals.emplace_back(data, data + size);
  auBytes += size;
}

void H264Depacketizer::flushAccessUnit() {
  const bool dropped = auDropped;
  const bool damaged = auDamaged;
  auDropped = false;
  auDamaged = false;
  auJudging = false;
  // The unit of the first timestamp after the gap has ended.
  if (damaged && auTimestamp == lossTimestamp) haveLossTimestamp = false;
  if (nals.empty()) {
    if (damaged) ++lostAccessUnits;
    auOpen = false;
    return;
  }
  bool hasIdr = false;
  bool hasSps = false;
  bool hasPps = false;
  for (const std::vector<std::uint8_t>& nal : nals) {
    if (nal.empty()) continue;
    const int type = nalType(nal[0]);
    hasIdr = hasIdr || type == kNalIdrSlice;
    hasSps = hasSps || type == kNalSps;
    hasPps = hasPps || type == kNalPps;
  }
  // After a loss the decoder has no reference pictures to go on: every
  // unit waits for the next IDR unit.
  const bool lost = awaitingIdr && !hasIdr;
  if (lost) {
    ++lostAccessUnits;
  } else {
    awaitingIdr = false;
  }
  if (onAccessUnit != nullptr && !dropped && !lost) {
    std::vector<const std::uint8_t*> pointers;
    std::vector<std::int32_t> sizes;
    pointers.reserve(nals.size() + 2);
    sizes.reserve(nals.size() + 2);
    auto add = [&](const std::vector<std::uint8_t>& nal) {
      pointers.push_back(nal.data());
      sizes.push_back(static_cast<std::int32_t>(nal.size()));
    };
    // A decoder can start at an IDR unit only with the parameter sets.
    if (hasIdr && !hasSps && !cachedSps.empty()) add(cachedSps);
    if (hasIdr && !hasPps && !cachedPps.empty()) add(cachedPps);
    for (const std::vector<std::uint8_t>& nal : nals) add(nal);
    onAccessUnit(user, pointers.data(), sizes.data(),
                 static_cast<int>(pointers.size()), auTimestamp, hasIdr);
  }
  nals.clear();
  auBytes = 0;
  auOpen = false;
}

void H264Depacketizer::noteParameterSet(const std::uint8_t* data,
                                        std::size_t size) {
  if (size == 0) return;
  const int type = nalType(data[0]);
  std::vector<std::uint8_t>* cached = nullptr;
  if (type == kNalSps) {
    cached = &cachedSps;
  } else if (type == kNalPps) {
    cached = &cachedPps;
  } else {
    return;
  }
  if (sameBytes(*cached, data, size)) return;
  cached->assign(data, data + size);
  if (onParameterSets == nullptr) return;
  onParameterSets(user, cachedSps.empty() ? nullptr : cachedSps.data(),
                  static_cast<int>(cachedSps.size()),
                  cachedPps.empty() ? nullptr : cachedPps.data(),
                  static_cast<int>(cachedPps.size()));
}

bool parseRtpPacket(const std::uint8_t* packet, std::size_t size,
                    RtpPacketView* out) {
  if (size < 12 || (packet[0] >> 6) != 2) return false;
  const std::size_t csrcBytes = 4 * static_cast<std::size_t>(packet[0] & 0x0f);
  std::size_t header = 12 + csrcBytes;
  if (header > size) return false;
  if (packet[0] & 0x10) {
    // The extension's own header: profile and length in 32-bit words.
    if (csrcBytes + 16 > size) return false;
    header =
        12 + csrcBytes + 4 + 4 * std::size_t{readBe16(packet + csrcBytes + 14)};
    if (header > size) return false;
  }
  std::size_t length = size;
  if (packet[0] & 0x20) {
    if (length <= header) return false;
    const std::size_t padding = packet[length - 1];
    // A count beyond the payload is broken; the payload stays whole.
    if (padding <= length - header) length -= padding;
  }
  if (length <= header) return false;
  out->payload = packet + header;
  out->payloadSize = length - header;
  out->marker = (packet[1] & 0x80) != 0;
  out->timestamp = readBe32(packet + 4);
  out->sequence = readBe16(packet + 2);
  out->ssrc = readBe32(packet + 8);
  return true;
}

}  // namespace nsc
