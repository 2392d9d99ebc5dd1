// The DDP sender: channel data, one byte per channel, to the controller as
// DDP version 1 datagrams over UDP port 4048.
//
// Each datagram is a 10-byte header and at most 1440 payload bytes:
//   0     flags: 0x40 (version 1), 0x41 (version 1 and push) on the datagram
//         that carries the last byte of a ddp_send call
//   1     sequence number, 1 to 15, running on across calls
//   2     data type 0x00
//   3     destination id 0x01 (the default output device)
//   4..7  data offset: channel of the first payload byte (big-endian)
//   8..9  payload length (big-endian), 1 to 1440
//   10..  the payload
//
// A sender may be used from several threads at once (the session's refresh
// thread and its scan worker share one): each ddp_send runs under the
// sender's lock, so that the datagrams of one call go out back to back with
// consecutive sequence numbers and never interleave with another call's.
#ifndef NSC_LINK_DDP_H_
#define NSC_LINK_DDP_H_

#include <cstdint>

namespace nsc {

// Bytes of channel data in one datagram, and the header in front of them.
inline constexpr std::int32_t kDdpMaxPayload = 1440;
inline constexpr std::int32_t kDdpHeaderSize = 10;
// The UDP port a controller receives DDP on.
inline constexpr char kDdpService[] = "4048";

// An open sender; opaque.
struct DdpSender;

// Opens a sender towards `host` (a host name or dotted IPv4 address, used
// unchanged: a scheme or port in the text makes resolution fail), starting
// the socket library if needed. The destination is the first IPv4 address
// the host resolves to, port 4048. Returns null when `host` is null, when
// it does not resolve to an IPv4 address, or when no socket can be made.
// Release with ddp_close.
DdpSender* ddp_open(const char* host);

// Sends `length` bytes of `data` as the channel values from channel
// `offset` on, in datagrams of at most 1440 bytes. Results:
//    0  every datagram went out; also when `length` < 1 (nothing is sent);
//   -1  `sender` is null or `offset` is negative (nothing is sent);
//   -2  a datagram failed to go out: the ones before it stay sent, and the
//       next datagram sent reuses the failed one's sequence number.
int ddp_send(DdpSender* sender, const std::uint8_t* data, std::int32_t length,
             std::int32_t offset);

// Sends `channelCount` zero bytes from channel 0 through ddp_send and
// returns its result; `channelCount` < 1 returns 0 and sends nothing.
int ddp_blackout(DdpSender* sender, std::int32_t channelCount);

// Closes the socket and frees the sender; null is ignored. No call may use
// the sender meanwhile or afterwards.
void ddp_close(DdpSender* sender);

}  // namespace nsc

#endif  // NSC_LINK_DDP_H_
