#include "link/ddp.h"

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "platform/net.h"

namespace nsc {

struct DdpSender {
  // Never kNoSocket in a sender that exists.
  net::Socket socket = net::kNoSocket;
  // The first address resolution gave, with its length.
  net::Address destination;
  // Sequence number of the next datagram, 1 to 15.
  std::uint8_t sequence = 1;
  // Held for a whole send. A counter claimed per datagram would let two
  // threads' datagrams interleave on the wire, and could not give a failed
  // datagram's number back to the next one; under the lock a frame goes out
  // as one run of consecutive numbers.
  std::mutex mutex;
};

namespace {

constexpr std::uint8_t kFlagVersion1 = 0x40;
constexpr std::uint8_t kFlagPush = 0x01;
constexpr std::uint8_t kDataTypeUndefined = 0x00;
constexpr std::uint8_t kDestinationDefault = 0x01;

void putBigEndian32(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

// Sends `length` channel values from `offset` on: the bytes of `data`, or
// zeros when `data` is null (the blackout, which so needs no buffer of its
// size). Needs a valid sender, offset >= 0 and length >= 1.
int sendChannels(DdpSender* sender, const std::uint8_t* data,
                 std::int32_t length, std::int32_t offset) {
  std::uint8_t datagram[kDdpHeaderSize + kDdpMaxPayload];
  std::lock_guard<std::mutex> lock(sender->mutex);
  std::int32_t sent = 0;
  for (;;) {
    std::int32_t n = length - sent;
    if (n > kDdpMaxPayload) n = kDdpMaxPayload;
    // Never wraps: offset and sent are both below 2^31.
    std::uint32_t position =
        static_cast<std::uint32_t>(offset) + static_cast<std::uint32_t>(sent);
    datagram[0] =
        sent + n >= length ? kFlagVersion1 | kFlagPush : kFlagVersion1;
    datagram[1] = sender->sequence & 0x0F;
    datagram[2] = kDataTypeUndefined;
    datagram[3] = kDestinationDefault;
    putBigEndian32(datagram + 4, position);
    datagram[8] = static_cast<std::uint8_t>(n >> 8);
    datagram[9] = static_cast<std::uint8_t>(n);
    if (data != nullptr) {
      std::memcpy(datagram + kDdpHeaderSize, data + sent,
                  static_cast<std::size_t>(n));
    } else {
      std::memset(datagram + kDdpHeaderSize, 0, static_cast<std::size_t>(n));
    }
    if (net::sendTo(sender->socket, datagram,
                    static_cast<std::size_t>(kDdpHeaderSize + n),
                    sender->destination) < 0) {
      return -2;
    }
    sent += n;
    sender->sequence = sender->sequence == 15 ? 1 : sender->sequence + 1;
    if (sent >= length) return 0;
  }
}

}  // namespace

DdpSender* ddp_open(const char* host) {
  if (host == nullptr) return nullptr;
  net::startup();
  std::vector<net::Endpoint> endpoints;
  if (!net::resolve(host, kDdpService, net::Family::kIPv4, net::Kind::kDatagram,
                    &endpoints)) {
    return nullptr;
  }
  net::Socket socket = net::openSocket(endpoints.front());
  if (socket == net::kNoSocket) return nullptr;
  DdpSender* sender = new (std::nothrow) DdpSender;
  if (sender == nullptr) {
    net::closeSocket(socket);
    return nullptr;
  }
  sender->socket = socket;
  sender->destination = endpoints.front().address;
  return sender;
}

int ddp_send(DdpSender* sender, const std::uint8_t* data, std::int32_t length,
             std::int32_t offset) {
  if (sender == nullptr || sender->socket < 0 || offset < 0) return -1;
  if (length < 1) return 0;
  if (data == nullptr) return -1;
  return sendChannels(sender, data, length, offset);
}

int ddp_blackout(DdpSender* sender, std::int32_t channelCount) {
  if (channelCount < 1) return 0;
  if (sender == nullptr || sender->socket < 0) return -1;
  return sendChannels(sender, nullptr, channelCount, 0);
}

void ddp_close(DdpSender* sender) {
  if (sender == nullptr) return;
  if (sender->socket >= 0) net::closeSocket(sender->socket);
  delete sender;
}

}  // namespace nsc
