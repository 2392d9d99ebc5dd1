// BSD-socket twin of the socket seam: the system calls of net_system.h.
// Runs line for line beside net_win.cpp.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <system_error>

#include "platform/net.h"
#include "platform/net_system.h"

namespace nsc::net {
namespace {

// Narrows the widened handle back to the int descriptor that ::socket or ::accept4 returned.
int fd(Socket socket) { return static_cast<int>(socket); }

// Address::bytes is 128 bytes aligned to 8, so it can hold any sockaddr the calls below store
// there.
const sockaddr* socketAddress(const Address& address) {
  return reinterpret_cast<const sockaddr*>(address.bytes);
}

// Lets a unique_ptr hand the resolver's list back to ::freeaddrinfo.
struct AddrInfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

}  // namespace

// BSD sockets need no start-up; sends pass MSG_NOSIGNAL so that a peer that
// closes gives an error rather than SIGPIPE.
void startup() {}

void closeSocket(Socket socket) {
  if (socket != kNoSocket) ::close(fd(socket));
}

void shutdownBoth(Socket socket) {
  if (socket != kNoSocket) ::shutdown(fd(socket), SHUT_RDWR);
}

bool makeIPv4Address(const std::string& ipv4, std::uint16_t port,
                     Address* out) {
  // Zeroed first so that sin_zero and any padding hold no stray bytes.
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  if (::inet_pton(AF_INET, ipv4.c_str(), &sin.sin_addr) != 1) return false;
  sys::storeAddress(&sin, sizeof sin, out);
  return true;
}

// Meaningful only right after the failing call, since any later system call may overwrite errno.
int lastError() { return errno; }

std::string errorText(int code) { return std::system_category().message(code); }

namespace sys {

Failure lastFailure() {
  if (errno == EINTR) return Failure::kInterrupted;
  // Both names are checked because they may be distinct values; a receive that runs out its
  // SO_RCVTIMEO fails with one of them, which net.cpp reports as kTimeout.
  if (errno == EAGAIN || errno == EWOULDBLOCK) return Failure::kWouldBlock;
  return Failure::kOther;
}

void setLastError(int code) { errno = code; }

bool lookUp(const std::string& host, const std::string& service, Family family,
            Kind kind, std::vector<Endpoint>* out) {
  addrinfo hints{};
  // kAny becomes AF_UNSPEC, so both IPv4 and IPv6 entries may come back.
  hints.ai_family = family == Family::kIPv4 ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = kind == Kind::kStream ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo* list = nullptr;
  // getaddrinfo returns its own error code rather than setting errno, and leaves `list` unset on
  // failure.
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) {
    return false;
  }
  // Freed also when the list of endpoints cannot grow.
  const std::unique_ptr<addrinfo, AddrInfoFree> owned(list);
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // addEndpoint drops any entry whose address is longer than Address::bytes.
    addEndpoint(ai->ai_family, ai->ai_socktype, ai->ai_protocol, ai->ai_addr,
                ai->ai_addrlen, out);
  }
  // True even when every entry was dropped; resolve then fails on the empty list.
  return true;
}

Socket newSocket(int family, int type, int protocol) {
  // SOCK_CLOEXEC keeps child processes from inheriting the socket.
  const int s = ::socket(family, type | SOCK_CLOEXEC, protocol);
  return s < 0 ? kNoSocket : s;
}

Socket newIPv4Socket(Kind kind) {
  return newSocket(AF_INET, kind == Kind::kStream ? SOCK_STREAM : SOCK_DGRAM,
                   0);
}

bool setNonBlocking(Socket socket, bool on) {
  // Read, modify, write, so that the descriptor's other status flags survive.
  int flags = ::fcntl(fd(socket), F_GETFL, 0);
  if (flags < 0) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(fd(socket), F_SETFL, flags) == 0;
}

ConnectStart startConnect(Socket socket, const Address& address) {
  if (::connect(fd(socket), socketAddress(address),
                static_cast<socklen_t>(address.length)) == 0) {
    return ConnectStart::kConnected;
  }
  // A non-blocking connect that cannot finish at once fails with EINPROGRESS; any other errno is a
  // real failure and stays for lastError.
  return errno == EINPROGRESS ? ConnectStart::kPending : ConnectStart::kFailed;
}

bool connectError(Socket socket, int* error) {
  // After poll reports the socket writable, SO_ERROR holds the connect's outcome: 0 for connected,
  // otherwise the errno it failed with.
  socklen_t len = sizeof *error;
  return ::getsockopt(fd(socket), SOL_SOCKET, SO_ERROR, error, &len) == 0;
}

int pollOnce(Socket socket, Event event, int timeoutMs) {
  const short events = event == Event::kReadable ? POLLIN : POLLOUT;
  pollfd p{fd(socket), events, 0};
  const int r = ::poll(&p, 1, timeoutMs);
  // Normalised to -1, 0 or 1; errno is left for pollFor's EINTR retry.
  return r < 0 ? -1 : (r == 0 ? 0 : 1);
}

bool setTimeout(Socket socket, bool receive, int timeoutMs) {
  timeval tv{};
  // A zero or negative time-out leaves the timeval at zero, which the system takes as no bound;
  // 2500 ms becomes 2 s and 500000 µs.
  if (timeoutMs > 0) {
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = (timeoutMs % 1000) * 1000;
  }
  return ::setsockopt(fd(socket), SOL_SOCKET,
                      receive ? SO_RCVTIMEO : SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

long long sendOnce(Socket socket, const void* data, std::size_t length) {
  return ::send(fd(socket), data, length, MSG_NOSIGNAL);
}

long long receiveOnce(Socket socket, void* buffer, std::size_t capacity) {
  // Returns 0 when the peer closed in order, which receive maps to kClosed.
  return ::recv(fd(socket), buffer, capacity, 0);
}

long long sendToOnce(Socket socket, const void* data, std::size_t length,
                     const Address& to) {
  return ::sendto(fd(socket), data, length, 0, socketAddress(to),
                  static_cast<socklen_t>(to.length));
}

long long receiveFromOnce(Socket socket, void* buffer, std::size_t capacity,
                          Address* from) {
  // Big enough for any family; recvfrom shrinks `len` to the sender's actual size.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const ssize_t n = ::recvfrom(fd(socket), buffer, capacity, 0,
                               reinterpret_cast<sockaddr*>(&ss), &len);
  // recvfrom cuts an oversized datagram and returns the bytes copied, so lastFailure never reports
  // kTruncated here.
  if (n >= 0) storeAddress(&ss, len, from);
  return n;
}

// A listener may reuse an address whose old connections linger in
// TIME_WAIT.
const bool kListenerReusesAddress = true;

void setReuseAddress(Socket socket) {
  const int on = 1;
  ::setsockopt(fd(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

bool bindTo(Socket socket, const Address& address) {
  return ::bind(fd(socket), socketAddress(address),
                static_cast<socklen_t>(address.length)) == 0;
}

bool startListening(Socket socket, int backlog) {
  return ::listen(fd(socket), backlog) == 0;
}

Socket acceptOnce(Socket listener) {
  // The peer's address is not wanted; SOCK_CLOEXEC is set in the same call as the accept.
  const int s = ::accept4(fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
  return s < 0 ? kNoSocket : s;
}

void setMulticastTtl(Socket socket, int ttl) {
  const int value = ttl;
  ::setsockopt(fd(socket), IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof value);
}

bool joinGroup(Socket socket, const std::string& group,
               const std::string& interfaceIpv4) {
  // The inet_pton results go unchecked because joinMulticastGroup parses both texts before calling
  // here.
  ip_mreq request{};
  ::inet_pton(AF_INET, group.c_str(), &request.imr_multiaddr);
  ::inet_pton(AF_INET, interfaceIpv4.c_str(), &request.imr_interface);
  return ::setsockopt(fd(socket), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request,
                      sizeof request) == 0;
}

bool boundAddress(Socket socket, Address* out) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // For a socket bound to port 0 this reports the ephemeral port the system chose.
  if (::getsockname(fd(socket), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return false;
  }
  storeAddress(&ss, len, out);
  return true;
}

std::uint16_t portOf(const Address& address) {
  const sockaddr* sa = socketAddress(address);
  // The stored family decides which port field to read; any other family gives 0, the same as
  // localPort's failure value.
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
