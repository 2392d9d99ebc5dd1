// Winsock 2.2 twin of the socket seam. Runs line for line beside
// net_posix.cpp.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/net.h"

namespace nsc::net {
namespace {

SOCKET sock(Socket socket) { return static_cast<SOCKET>(socket); }

// A receive that timed out, would block or was interrupted brought no data;
// the caller may simply receive again.
bool wouldBlock(int error) {
  return error == WSAETIMEDOUT || error == WSAEWOULDBLOCK || error == WSAEINTR;
}

bool setTimeoutOption(Socket socket, int option, int timeoutMs) {
  // Winsock takes a DWORD of milliseconds where BSD sockets take a timeval.
  DWORD ms = timeoutMs > 0 ? static_cast<DWORD>(timeoutMs) : 0;
  return setsockopt(sock(socket), SOL_SOCKET, option,
                    reinterpret_cast<const char*>(&ms), sizeof ms) == 0;
}

bool setNonBlocking(Socket socket, bool on) {
  u_long mode = on ? 1 : 0;
  return ioctlsocket(sock(socket), FIONBIO, &mode) == 0;
}

int pollFor(Socket socket, short events, int timeoutMs) {
  WSAPOLLFD p{sock(socket), events, 0};
  int r = WSAPoll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
  return r < 0 ? -1 : (r == 0 ? 0 : p.revents);
}

}  // namespace

void startup() {
  // Once per process, shared by every client; the flag is set whatever
  // WSAStartup returned, and Winsock is never cleaned up.
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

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
  SOCKET s = ::socket(endpoint.family, endpoint.type, endpoint.protocol);
  return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s);
}

void closeSocket(Socket socket) {
  if (socket != kNoSocket) ::closesocket(sock(socket));
}

ConnectResult connectWithin(Socket socket, const Address& address,
                            int timeoutMs) {
  if (!setNonBlocking(socket, true)) return ConnectResult::kFailed;
  const auto* sa = reinterpret_cast<const sockaddr*>(address.bytes);
  int r = ::connect(sock(socket), sa, address.length);
  ConnectResult result = ConnectResult::kConnected;
  int failure = 0;
  if (r != 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) {
      failure = WSAGetLastError();
      result = ConnectResult::kFailed;
    } else {
      int ready = pollFor(socket, POLLOUT, timeoutMs);
      if (ready == 0) {
        result = ConnectResult::kTimedOut;
      } else {
        int error = 0;
        int len = sizeof error;
        if (ready < 0 ||
            ::getsockopt(sock(socket), SOL_SOCKET, SO_ERROR,
                         reinterpret_cast<char*>(&error), &len) != 0 ||
            error != 0) {
          failure = error != 0 ? error : WSAGetLastError();
          result = ConnectResult::kFailed;
        }
      }
    }
  }
  // The reason of a failed connect outlasts the switch back to blocking,
  // for lastError().
  const int code = result == ConnectResult::kFailed ? failure : 0;
  if (!setNonBlocking(socket, false)) return ConnectResult::kFailed;
  if (code != 0) WSASetLastError(code);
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
  int chunk = length > 0x40000000 ? 0x40000000 : static_cast<int>(length);
  for (;;) {
    int n = ::send(sock(socket), static_cast<const char*>(data), chunk, 0);
    if (n == SOCKET_ERROR && WSAGetLastError() == WSAEINTR) continue;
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
  int cap = capacity > 0x40000000 ? 0x40000000 : static_cast<int>(capacity);
  int n = ::recv(sock(socket), static_cast<char*>(buffer), cap, 0);
  if (n > 0) {
    *received = static_cast<std::size_t>(n);
    return ReadResult::kData;
  }
  if (n == 0) return ReadResult::kClosed;
  return wouldBlock(WSAGetLastError()) ? ReadResult::kTimeout
                                       : ReadResult::kError;
}

int sendTo(Socket socket, const void* data, std::size_t length,
           const Address& to) {
  int n = ::sendto(sock(socket), static_cast<const char*>(data),
                   static_cast<int>(length), 0,
                   reinterpret_cast<const sockaddr*>(to.bytes), to.length);
  return n == SOCKET_ERROR ? -1 : n;
}

ReadResult receiveFrom(Socket socket, void* buffer, std::size_t capacity,
                       std::size_t* received, Address* from) {
  *received = 0;
  sockaddr_storage ss{};
  int len = sizeof ss;
  int cap = capacity > 0x40000000 ? 0x40000000 : static_cast<int>(capacity);
  int n = ::recvfrom(sock(socket), static_cast<char*>(buffer), cap, 0,
                     reinterpret_cast<sockaddr*>(&ss), &len);
  if (n >= 0) {
    *received = static_cast<std::size_t>(n);
    if (from != nullptr) {
      std::memcpy(from->bytes, &ss, len);
      from->length = len;
    }
    return ReadResult::kData;
  }
  // A datagram larger than the buffer is cut; the part that fits counts.
  if (WSAGetLastError() == WSAEMSGSIZE) {
    *received = capacity;
    return ReadResult::kData;
  }
  return wouldBlock(WSAGetLastError()) ? ReadResult::kTimeout
                                       : ReadResult::kError;
}

WaitResult waitReadable(Socket socket, int timeoutMs) {
  int r = pollFor(socket, POLLRDNORM, timeoutMs);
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
  SOCKET s = ::socket(AF_INET, type, 0);
  if (s == INVALID_SOCKET) return kNoSocket;
  // Without SO_REUSEADDR a second bind of the same address and port fails,
  // while the same port on another address stays free; only multicast
  // receivers share a port.
  if (reuse) {
    BOOL on = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR,
                 reinterpret_cast<const char*>(&on), sizeof on);
  }
  if (::bind(s, reinterpret_cast<const sockaddr*>(address.bytes),
             address.length) != 0) {
    const int bindError = WSAGetLastError();
    ::closesocket(s);
    WSASetLastError(bindError);
    return kNoSocket;
  }
  return static_cast<Socket>(s);
}

}  // namespace

Socket listenTcp(const std::string& ipv4, std::uint16_t port, int backlog) {
  Socket s = bindIPv4(ipv4, port, SOCK_STREAM, false);
  if (s != kNoSocket && ::listen(sock(s), backlog) != 0) {
    const int listenError = WSAGetLastError();
    closeSocket(s);
    WSASetLastError(listenError);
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
  ::setsockopt(sock(s), IPPROTO_IP, IP_MULTICAST_TTL,
               reinterpret_cast<const char*>(&value), sizeof value);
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
  if (::setsockopt(sock(s), IPPROTO_IP, IP_ADD_MEMBERSHIP,
                   reinterpret_cast<const char*>(&request),
                   sizeof request) != 0) {
    closeSocket(s);
    return kNoSocket;
  }
  return s;
}

Socket acceptClient(Socket listener) {
  SOCKET s = ::accept(sock(listener), nullptr, nullptr);
  return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s);
}

void shutdownBoth(Socket socket) {
  if (socket != kNoSocket) ::shutdown(sock(socket), SD_BOTH);
}

std::uint16_t localPort(Socket socket) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getsockname(sock(socket), reinterpret_cast<sockaddr*>(&ss), &len) !=
      0) {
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

int lastError() { return WSAGetLastError(); }

std::string errorText(int code) {
  char text[512];
  DWORD length = FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                        text[length - 1] == ' ' || text[length - 1] == '.')) {
    --length;
  }
  if (length == 0) return "error " + std::to_string(code);
  return std::string(text, length);
}

}  // namespace nsc::net
