// Winsock 2.2 twin of the socket seam: the system calls of net_system.h.
// Runs line for line beside net_posix.cpp.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <memory>
#include <mutex>

#include "platform/net.h"
#include "platform/net_system.h"

namespace nsc::net {
namespace {

// A Socket carries the SOCKET value, and this converts it back for each Winsock call.
SOCKET sock(Socket socket) { return static_cast<SOCKET>(socket); }

// Address keeps a socket address as raw bytes. The calls read those bytes as a sockaddr, with
// address.length as its size.
const sockaddr* socketAddress(const Address& address) {
  return reinterpret_cast<const sockaddr*>(address.bytes);
}

// Winsock counts bytes in an int.
int cappedLength(std::size_t length) {
  // Lengths above 2^30 are cut to 2^30, so one send or receive moves at most that many bytes and
  // the caller sees a short count. For example, a length of 3 GiB is passed as 1 GiB.
  return length > 0x40000000 ? 0x40000000 : static_cast<int>(length);
}

// Lets a unique_ptr give the getaddrinfo list back with freeaddrinfo.
struct AddrInfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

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

void closeSocket(Socket socket) {
  // kNoSocket is passed over, so closing a socket that was never opened does nothing.
  if (socket != kNoSocket) ::closesocket(sock(socket));
}

void shutdownBoth(Socket socket) {
  if (socket != kNoSocket) ::shutdown(sock(socket), SD_BOTH);
}

// Builds an IPv4 sockaddr_in from dotted text and a port in host order. Returns false, and leaves
// *out untouched, when the text does not parse as IPv4.
bool makeIPv4Address(const std::string& ipv4, std::uint16_t port,
                     Address* out) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  if (::inet_pton(AF_INET, ipv4.c_str(), &sin.sin_addr) != 1) return false;
  sys::storeAddress(&sin, sizeof sin, out);
  return true;
}

int lastError() { return WSAGetLastError(); }

std::string errorText(int code) {
  char text[512];
  DWORD length = FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
  // Trailing periods, spaces and CR LF are trimmed from the system message. If nothing is left, or
  // no message exists, the text falls back to "error" and the number, for example "error 12345".
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                        text[length - 1] == ' ' || text[length - 1] == '.')) {
    --length;
  }
  if (length == 0) return "error " + std::to_string(code);
  return std::string(text, length);
}

namespace sys {

Failure lastFailure() {
  const int error = WSAGetLastError();
  if (error == WSAEINTR) return Failure::kInterrupted;
  // A time-out (WSAETIMEDOUT) and a call that would block (WSAEWOULDBLOCK) both map to
  // kWouldBlock.
  if (error == WSAETIMEDOUT || error == WSAEWOULDBLOCK) {
    return Failure::kWouldBlock;
  }
  // recvfrom reports a datagram larger than the buffer as WSAEMSGSIZE.
  if (error == WSAEMSGSIZE) return Failure::kTruncated;
  return Failure::kOther;
}

void setLastError(int code) { WSASetLastError(code); }

bool lookUp(const std::string& host, const std::string& service, Family family,
            Kind kind, std::vector<Endpoint>* out) {
  addrinfo hints{};
  // Any family other than kIPv4 asks for AF_UNSPEC, and any kind other than kStream asks for
  // datagrams.
  hints.ai_family = family == Family::kIPv4 ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = kind == Kind::kStream ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) {
    return false;
  }
  // Freed also when the list of endpoints cannot grow.
  const std::unique_ptr<addrinfo, AddrInfoFree> owned(list);
  // addEndpoint passes over addresses too long for Address, so out may gain fewer entries than the
  // list holds.
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    addEndpoint(ai->ai_family, ai->ai_socktype, ai->ai_protocol, ai->ai_addr,
                ai->ai_addrlen, out);
  }
  return true;
}

Socket newSocket(int family, int type, int protocol) {
  const SOCKET s = ::socket(family, type, protocol);
  return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s);
}

Socket newIPv4Socket(Kind kind) {
  return newSocket(AF_INET, kind == Kind::kStream ? SOCK_STREAM : SOCK_DGRAM,
                   0);
}

bool setNonBlocking(Socket socket, bool on) {
  u_long mode = on ? 1 : 0;
  // FIONBIO set to 1 makes calls that would block fail with WSAEWOULDBLOCK instead of waiting; set
  // to 0, it restores blocking.
  return ::ioctlsocket(sock(socket), FIONBIO, &mode) == 0;
}

ConnectStart startConnect(Socket socket, const Address& address) {
  if (::connect(sock(socket), socketAddress(address), address.length) == 0) {
    return ConnectStart::kConnected;
  }
  // Winsock reports a non-blocking connect that is under way as WSAEWOULDBLOCK. Every other error
  // is kFailed.
  return WSAGetLastError() == WSAEWOULDBLOCK ? ConnectStart::kPending
                                             : ConnectStart::kFailed;
}

bool connectError(Socket socket, int* error) {
  int len = sizeof *error;
  // SO_ERROR holds the pending connect's result, 0 on success. The return value says only whether
  // the option could be read.
  return ::getsockopt(sock(socket), SOL_SOCKET, SO_ERROR,
                      reinterpret_cast<char*>(error), &len) == 0;
}

int pollOnce(Socket socket, Event event, int timeoutMs) {
  const short events = event == Event::kReadable ? POLLRDNORM : POLLOUT;
  WSAPOLLFD p{sock(socket), events, 0};
  const int r = ::WSAPoll(&p, 1, timeoutMs);
  // WSAPoll's count of ready sockets (only one is passed) becomes 1. A count of 0 means the time
  // ran out, and SOCKET_ERROR becomes -1.
  return r < 0 ? -1 : (r == 0 ? 0 : 1);
}

bool setTimeout(Socket socket, bool receive, int timeoutMs) {
  // Winsock takes a DWORD of milliseconds where BSD sockets take a timeval.
  const DWORD ms = timeoutMs > 0 ? static_cast<DWORD>(timeoutMs) : 0;
  // A timeoutMs of zero or below sets 0, which Winsock takes as no bound. For example, -5 becomes
  // 0.
  return ::setsockopt(sock(socket), SOL_SOCKET,
                      receive ? SO_RCVTIMEO : SO_SNDTIMEO,
                      reinterpret_cast<const char*>(&ms), sizeof ms) == 0;
}

long long sendOnce(Socket socket, const void* data, std::size_t length) {
  // One send of at most 2^30 bytes. It may return fewer than length, so a caller wanting
  // everything sent must loop.
  return ::send(sock(socket), static_cast<const char*>(data),
                cappedLength(length), 0);
}

long long receiveOnce(Socket socket, void* buffer, std::size_t capacity) {
  return ::recv(sock(socket), static_cast<char*>(buffer),
                cappedLength(capacity), 0);
}

long long sendToOnce(Socket socket, const void* data, std::size_t length,
                     const Address& to) {
  return ::sendto(sock(socket), static_cast<const char*>(data),
                  static_cast<int>(length), 0, socketAddress(to), to.length);
}

long long receiveFromOnce(Socket socket, void* buffer, std::size_t capacity,
                          Address* from) {
  // sockaddr_storage fits any family's address. len comes back as the size actually written, and
  // storeAddress copies exactly that much.
  sockaddr_storage ss{};
  int len = sizeof ss;
  const int n = ::recvfrom(sock(socket), static_cast<char*>(buffer),
                           cappedLength(capacity), 0,
                           reinterpret_cast<sockaddr*>(&ss), &len);
  // The sender is stored only when recvfrom succeeded, including 0 for an empty datagram. On
  // failure *from is left as it was.
  if (n >= 0) storeAddress(&ss, static_cast<std::size_t>(len), from);
  return n;
}

// On Winsock SO_REUSEADDR lets a second socket bind an address and port
// that another one holds, so a listener binds without it: a second bind of
// the same address and port then fails, while the same port on another
// address stays free.
const bool kListenerReusesAddress = false;

void setReuseAddress(Socket socket) {
  // A failure to set the option is not reported to the caller.
  const BOOL on = TRUE;
  ::setsockopt(sock(socket), SOL_SOCKET, SO_REUSEADDR,
               reinterpret_cast<const char*>(&on), sizeof on);
}

bool bindTo(Socket socket, const Address& address) {
  return ::bind(sock(socket), socketAddress(address), address.length) == 0;
}

bool startListening(Socket socket, int backlog) {
  return ::listen(sock(socket), backlog) == 0;
}

Socket acceptOnce(Socket listener) {
  // No address buffer is passed, so the peer's address is not recorded.
  const SOCKET s = ::accept(sock(listener), nullptr, nullptr);
  return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s);
}

void setMulticastTtl(Socket socket, int ttl) {
  // IP_MULTICAST_TTL is given as an int. The result of setsockopt is not reported.
  const int value = ttl;
  ::setsockopt(sock(socket), IPPROTO_IP, IP_MULTICAST_TTL,
               reinterpret_cast<const char*>(&value), sizeof value);
}

bool joinGroup(Socket socket, const std::string& group,
               const std::string& interfaceIpv4) {
  // The group and the interface are parsed into the membership request, and only the join's own
  // result is returned.
  ip_mreq request{};
  ::inet_pton(AF_INET, group.c_str(), &request.imr_multiaddr);
  ::inet_pton(AF_INET, interfaceIpv4.c_str(), &request.imr_interface);
  return ::setsockopt(sock(socket), IPPROTO_IP, IP_ADD_MEMBERSHIP,
                      reinterpret_cast<const char*>(&request),
                      sizeof request) == 0;
}

bool boundAddress(Socket socket, Address* out) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getsockname(sock(socket), reinterpret_cast<sockaddr*>(&ss), &len) !=
      0) {
    return false;
  }
  // len is the size getsockname wrote, at most sizeof ss.
  storeAddress(&ss, static_cast<std::size_t>(len), out);
  return true;
}

std::uint16_t portOf(const Address& address) {
  const sockaddr* sa = socketAddress(address);
  if (sa->sa_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
  }
  if (sa->sa_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
  }
  return 0;
}

}  // namespace sys
}  // namespace nsc::net
