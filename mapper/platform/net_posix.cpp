// BSD-socket twin of the socket seam. Runs line for line beside net_win.cpp.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <system_error>

#include "platform/net.h"

namespace nsc::net {
namespace {

int fd(Socket socket) { return static_cast<int>(socket); }

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

bool setTimeoutOption(Socket socket, int option, int timeoutMs) {
  timeval tv{};
  if (timeoutMs > 0) {
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = (timeoutMs % 1000) * 1000;
  }
  return setsockopt(fd(socket), SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

bool setNonBlocking(Socket socket, bool on) {
  int flags = fcntl(fd(socket), F_GETFL, 0);
  if (flags < 0) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(fd(socket), F_SETFL, flags) == 0;
}

// Waits for `events` on the socket; the remaining time is recomputed after
// an interrupted poll so that signals cannot stretch the bound.
int pollFor(Socket socket, short events, int timeoutMs) {
  pollfd p{fd(socket), events, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    return r < 0 ? -1 : (r == 0 ? 0 : p.revents);
  }
}

}  // namespace

// BSD sockets need no start-up; sends pass MSG_NOSIGNAL so that a peer that
// closes gives an error rather than SIGPIPE.
void startup() {}

namespace {
struct AddrInfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
}  // namespace

bool resolve(const std::string& host, const std::string& service, Family family,
             Kind kind, std::vector<Endpoint>* out) {
  startup();
  out->clear();
  // An empty host names no peer (Winsock would resolve it to this machine).
  if (host.empty()) return false;
  addrinfo hints{};
  hints.ai_family = family == Family::kIPv4 ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = kind == Kind::kStream ? SOCK_STREAM : SOCK_DGRAM;
  hints.ai_protocol = 0;
  hints.ai_flags = 0;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) {
    return false;
  }
  // Freed also when the list below cannot grow.
  const std::unique_ptr<addrinfo, AddrInfoFree> owned(list);
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(Address::bytes)) continue;
    Endpoint e;
    e.family = ai->ai_family;
    e.type = ai->ai_socktype;
    e.protocol = ai->ai_protocol;
    std::memcpy(e.address.bytes, ai->ai_addr, ai->ai_addrlen);
    e.address.length = static_cast<std::int32_t>(ai->ai_addrlen);
    out->push_back(e);
  }
  return !out->empty();
}

Socket openSocket(const Endpoint& endpoint) {
  startup();
  int s = ::socket(endpoint.family, endpoint.type | SOCK_CLOEXEC,
                   endpoint.protocol);
  return s < 0 ? kNoSocket : s;
}

void closeSocket(Socket socket) {
  if (socket != kNoSocket) ::close(fd(socket));
}

ConnectResult connectWithin(Socket socket, const Address& address,
                            int timeoutMs) {
  if (!setNonBlocking(socket, true)) return ConnectResult::kFailed;
  const auto* sa = reinterpret_cast<const sockaddr*>(address.bytes);
  int r = ::connect(fd(socket), sa, static_cast<socklen_t>(address.length));
  ConnectResult result = ConnectResult::kConnected;
  int failure = 0;
  if (r != 0) {
    if (errno != EINPROGRESS) {
      failure = errno;
      result = ConnectResult::kFailed;
    } else {
      int ready = pollFor(socket, POLLOUT, timeoutMs);
      if (ready == 0) {
        result = ConnectResult::kTimedOut;
      } else {
        int error = 0;
        socklen_t len = sizeof error;
        if (ready < 0 ||
            ::getsockopt(fd(socket), SOL_SOCKET, SO_ERROR, &error, &len) != 0 ||
            error != 0) {
          failure = error != 0 ? error : errno;
          result = ConnectResult::kFailed;
        }
      }
    }
  }
  // The reason of a failed connect outlasts the switch back to blocking,
  // for lastError().
  const int code = result == ConnectResult::kFailed ? failure : 0;
  if (!setNonBlocking(socket, false)) return ConnectResult::kFailed;
  if (code != 0) errno = code;
  return result;
}

bool setReceiveTimeout(Socket socket, int timeoutMs) {
  return setTimeoutOption(socket, SO_RCVTIMEO, timeoutMs);
}

bool setSendTimeout(Socket socket, int timeoutMs) {
  return setTimeoutOption(socket, SO_SNDTIMEO, timeoutMs);
}

bool sendSome(Socket socket, const void* data, std::size_t length,
              std::size_t* sent) {
  *sent = 0;
  for (;;) {
    ssize_t n = ::send(fd(socket), data, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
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
    ssize_t n = ::recv(fd(socket), buffer, capacity, 0);
    if (n > 0) {
      *received = static_cast<std::size_t>(n);
      return ReadResult::kData;
    }
    if (n == 0) return ReadResult::kClosed;
    if (errno == EINTR) continue;
    return wouldBlock(errno) ? ReadResult::kTimeout : ReadResult::kError;
  }
}

int sendTo(Socket socket, const void* data, std::size_t length,
           const Address& to) {
  for (;;) {
    ssize_t n = ::sendto(fd(socket), data, length, 0,
                         reinterpret_cast<const sockaddr*>(to.bytes),
                         static_cast<socklen_t>(to.length));
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : static_cast<int>(n);
  }
}

ReadResult receiveFrom(Socket socket, void* buffer, std::size_t capacity,
                       std::size_t* received, Address* from) {
  *received = 0;
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ssize_t n = ::recvfrom(fd(socket), buffer, capacity, 0,
                           reinterpret_cast<sockaddr*>(&ss), &len);
    if (n >= 0) {
      *received = static_cast<std::size_t>(n);
      if (from != nullptr) {
        std::memcpy(from->bytes, &ss, len);
        from->length = static_cast<std::int32_t>(len);
      }
      return ReadResult::kData;
    }
    if (errno == EINTR) continue;
    return wouldBlock(errno) ? ReadResult::kTimeout : ReadResult::kError;
  }
}

WaitResult waitReadable(Socket socket, int timeoutMs) {
  int r = pollFor(socket, POLLIN, timeoutMs);
  if (r < 0) return WaitResult::kError;
  return r == 0 ? WaitResult::kTimeout : WaitResult::kReady;
}

bool makeIPv4Address(const std::string& ipv4, std::uint16_t port,
                     Address* out) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  if (::inet_pton(AF_INET, ipv4.c_str(), &sin.sin_addr) != 1) return false;
  *out = Address{};
  std::memcpy(out->bytes, &sin, sizeof sin);
  out->length = sizeof sin;
  return true;
}

namespace {

// `reuse`: SO_REUSEADDR, so that several sockets may share the address
// (multicast receivers) or a listener may take one whose old connections
// linger.
Socket bindIPv4(const std::string& ipv4, std::uint16_t port, int type,
                bool reuse) {
  startup();
  Address address;
  if (!makeIPv4Address(ipv4, port, &address)) return kNoSocket;
  int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (s < 0) return kNoSocket;
  // A listener may reuse an address whose old connections linger in
  // TIME_WAIT; a unicast datagram socket must not, or two rigs would share
  // a port.
  if (reuse) {
    int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  if (::bind(s, reinterpret_cast<const sockaddr*>(address.bytes),
             static_cast<socklen_t>(address.length)) != 0) {
    const int bindError = errno;
    ::close(s);
    errno = bindError;
    return kNoSocket;
  }
  return s;
}

}  // namespace

Socket listenTcp(const std::string& ipv4, std::uint16_t port, int backlog) {
  Socket s = bindIPv4(ipv4, port, SOCK_STREAM, true);
  if (s != kNoSocket && ::listen(fd(s), backlog) != 0) {
    const int listenError = errno;
    closeSocket(s);
    errno = listenError;
    return kNoSocket;
  }
  return s;
}

Socket bindUdp(const std::string& ipv4, std::uint16_t port) {
  return bindIPv4(ipv4, port, SOCK_DGRAM, false);
}

Socket openMulticastSender(int ttl) {
  Socket s = bindIPv4("0.0.0.0", 0, SOCK_DGRAM, true);
  if (s == kNoSocket) return kNoSocket;
  int value = ttl;
  ::setsockopt(fd(s), IPPROTO_IP, IP_MULTICAST_TTL,
               reinterpret_cast<const void*>(&value), sizeof value);
  return s;
}

Socket joinMulticastGroup(const std::string& group, std::uint16_t port,
                          const std::string& interfaceIpv4) {
  ip_mreq request{};
  if (::inet_pton(AF_INET, group.c_str(), &request.imr_multiaddr) != 1 ||
      ::inet_pton(AF_INET, interfaceIpv4.c_str(), &request.imr_interface) !=
          1) {
    return kNoSocket;
  }
  Socket s = bindIPv4("0.0.0.0", port, SOCK_DGRAM, true);
  if (s == kNoSocket) return kNoSocket;
  if (::setsockopt(fd(s), IPPROTO_IP, IP_ADD_MEMBERSHIP,
                   reinterpret_cast<const void*>(&request),
                   sizeof request) != 0) {
    closeSocket(s);
    return kNoSocket;
  }
  return s;
}

Socket acceptClient(Socket listener) {
  for (;;) {
    int s = ::accept4(fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0 && errno == EINTR) continue;
    return s < 0 ? kNoSocket : s;
  }
}

void shutdownBoth(Socket socket) {
  if (socket != kNoSocket) ::shutdown(fd(socket), SHUT_RDWR);
}

std::uint16_t localPort(Socket socket) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd(socket), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return 0;
  }
  if (ss.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  if (ss.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  return 0;
}

int lastError() { return errno; }

std::string errorText(int code) { return std::system_category().message(code); }

}  // namespace nsc::net
