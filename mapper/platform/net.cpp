// The portable part of the socket seam: what BSD sockets and Winsock do
// alike, built on the system calls of net_system.h.
#include "platform/net.h"

#include <cstring>

#include "platform/net_system.h"

namespace nsc::net {

namespace sys {

void storeAddress(const void* address, std::size_t length, Address* out) {
  *out = Address{};
  std::memcpy(out->bytes, address, length);
  out->length = static_cast<std::int32_t>(length);
}

void addEndpoint(int family, int type, int protocol, const void* address,
                 std::size_t length, std::vector<Endpoint>* out) {
  if (length > sizeof(Address::bytes)) return;
  Endpoint e;
  e.family = family;
  e.type = type;
  e.protocol = protocol;
  storeAddress(address, length, &e.address);
  out->push_back(e);
}

}  // namespace sys

namespace {

// Waits for `event`; an interrupted wait is made again with the whole
// time-out.
int pollFor(Socket socket, sys::Event event, int timeoutMs) {
  for (;;) {
    const int r = sys::pollOnce(socket, event, timeoutMs < 0 ? -1 : timeoutMs);
    if (r < 0 && sys::lastFailure() == sys::Failure::kInterrupted) continue;
    return r;
  }
}

// A receive that failed: no data within the time-out, or an error.
ReadResult failedRead() {
  return sys::lastFailure() == sys::Failure::kWouldBlock ? ReadResult::kTimeout
                                                         : ReadResult::kError;
}

// Closes `socket` and returns kNoSocket, leaving the error code of the step
// that failed before the close.
Socket closeKeepingError(Socket socket) {
  const int error = lastError();
  closeSocket(socket);
  sys::setLastError(error);
  return kNoSocket;
}

// `reuse`: SO_REUSEADDR, so that several sockets may share the address
// (multicast receivers) or a listener may take one whose old connections
// linger. A unicast datagram socket never asks for it, or two rigs would
// share a port: without it a second bind of the same address and port
// fails, while the same port on another address stays free.
Socket bindIPv4(const std::string& ipv4, std::uint16_t port, Kind kind,
                bool reuse) {
  startup();
  Address address;
  if (!makeIPv4Address(ipv4, port, &address)) return kNoSocket;
  const Socket s = sys::newIPv4Socket(kind);
  if (s == kNoSocket) return kNoSocket;
  if (reuse) sys::setReuseAddress(s);
  if (!sys::bindTo(s, address)) return closeKeepingError(s);
  return s;
}

}  // namespace

bool resolve(const std::string& host, const std::string& service, Family family,
             Kind kind, std::vector<Endpoint>* out) {
  startup();
  out->clear();
  // An empty host names no peer (Winsock would resolve it to this machine).
  if (host.empty()) return false;
  if (!sys::lookUp(host, service, family, kind, out)) return false;
  return !out->empty();
}

Socket openSocket(const Endpoint& endpoint) {
  startup();
  return sys::newSocket(endpoint.family, endpoint.type, endpoint.protocol);
}

ConnectResult connectWithin(Socket socket, const Address& address,
                            int timeoutMs) {
  if (!sys::setNonBlocking(socket, true)) return ConnectResult::kFailed;
  ConnectResult result = ConnectResult::kConnected;
  switch (sys::startConnect(socket, address)) {
    case sys::ConnectStart::kConnected:
      break;
    case sys::ConnectStart::kFailed:
      result = ConnectResult::kFailed;
      break;
    case sys::ConnectStart::kPending: {
      const int ready = pollFor(socket, sys::Event::kWritable, timeoutMs);
      int error = 0;
      if (ready == 0) {
        result = ConnectResult::kTimedOut;
      } else if (ready < 0 || !sys::connectError(socket, &error) ||
                 error != 0) {
        result = ConnectResult::kFailed;
      }
      break;
    }
  }
  if (!sys::setNonBlocking(socket, false)) return ConnectResult::kFailed;
  return result;
}

bool setReceiveTimeout(Socket socket, int timeoutMs) {
  return sys::setTimeout(socket, true, timeoutMs);
}

bool setSendTimeout(Socket socket, int timeoutMs) {
  return sys::setTimeout(socket, false, timeoutMs);
}

bool sendSome(Socket socket, const void* data, std::size_t length,
              std::size_t* sent) {
  *sent = 0;
  for (;;) {
    const long long n = sys::sendOnce(socket, data, length);
    if (n < 0 && sys::lastFailure() == sys::Failure::kInterrupted) continue;
    if (n < 1) return false;
    *sent = static_cast<std::size_t>(n);
    return true;
  }
}

bool sendAll(Socket socket, const void* data, std::size_t length) {
  const char* p = static_cast<const char*>(data);
  std::size_t sent = 0;
  while (length > 0) {
    if (!sendSome(socket, p, length, &sent)) return false;
    p += sent;
    length -= sent;
  }
  return true;
}

ReadResult receive(Socket socket, void* buffer, std::size_t capacity,
                   std::size_t* received) {
  *received = 0;
  for (;;) {
    const long long n = sys::receiveOnce(socket, buffer, capacity);
    if (n > 0) {
      *received = static_cast<std::size_t>(n);
      return ReadResult::kData;
    }
    if (n == 0) return ReadResult::kClosed;
    if (sys::lastFailure() == sys::Failure::kInterrupted) continue;
    return failedRead();
  }
}

int sendTo(Socket socket, const void* data, std::size_t length,
           const Address& to) {
  for (;;) {
    const long long n = sys::sendToOnce(socket, data, length, to);
    if (n < 0 && sys::lastFailure() == sys::Failure::kInterrupted) continue;
    return n < 0 ? -1 : static_cast<int>(n);
  }
}

ReadResult receiveFrom(Socket socket, void* buffer, std::size_t capacity,
                       std::size_t* received, Address* from) {
  *received = 0;
  for (;;) {
    Address sender;
    const long long n = sys::receiveFromOnce(socket, buffer, capacity, &sender);
    if (n >= 0) {
      *received = static_cast<std::size_t>(n);
      if (from != nullptr) *from = sender;
      return ReadResult::kData;
    }
    const sys::Failure failure = sys::lastFailure();
    if (failure == sys::Failure::kInterrupted) continue;
    // A datagram larger than the buffer is cut; the part that fits counts.
    if (failure == sys::Failure::kTruncated) {
      *received = capacity;
      return ReadResult::kData;
    }
    return failedRead();
  }
}

WaitResult waitReadable(Socket socket, int timeoutMs) {
  const int r = pollFor(socket, sys::Event::kReadable, timeoutMs);
  if (r < 0) return WaitResult::kError;
  return r == 0 ? WaitResult::kTimeout : WaitResult::kReady;
}

Socket listenTcp(const std::string& ipv4, std::uint16_t port, int backlog) {
  const Socket s =
      bindIPv4(ipv4, port, Kind::kStream, sys::kListenerReusesAddress);
  if (s != kNoSocket && !sys::startListening(s, backlog)) {
    return closeKeepingError(s);
  }
  return s;
}

Socket bindUdp(const std::string& ipv4, std::uint16_t port) {
  return bindIPv4(ipv4, port, Kind::kDatagram, false);
}

Socket openMulticastSender(int ttl) {
  const Socket s = bindIPv4("0.0.0.0", 0, Kind::kDatagram, true);
  if (s == kNoSocket) return kNoSocket;
  sys::setMulticastTtl(s, ttl);
  return s;
}

Socket joinMulticastGroup(const std::string& group, std::uint16_t port,
                          const std::string& interfaceIpv4) {
  Address parsed;
  if (!makeIPv4Address(group, 0, &parsed) ||
      !makeIPv4Address(interfaceIpv4, 0, &parsed)) {
    return kNoSocket;
  }
  const Socket s = bindIPv4("0.0.0.0", port, Kind::kDatagram, true);
  if (s == kNoSocket) return kNoSocket;
  if (!sys::joinGroup(s, group, interfaceIpv4)) {
    closeSocket(s);
    return kNoSocket;
  }
  return s;
}

Socket acceptClient(Socket listener) {
  for (;;) {
    const Socket s = sys::acceptOnce(listener);
    if (s == kNoSocket && sys::lastFailure() == sys::Failure::kInterrupted) {
      continue;
    }
    return s;
  }
}

std::uint16_t localPort(Socket socket) {
  Address bound;
  if (!sys::boundAddress(socket, &bound)) return 0;
  return sys::portOf(bound);
}

}  // namespace nsc::net
