// The socket seam: the one interface through which every network client
// (HTTP, DDP, RTSP, ONVIF) and the simulated rig reach the operating system.
// net_win.cpp implements it on Winsock 2.2, net_posix.cpp on BSD sockets;
// both behave alike, so that code above this header never sees which.
#ifndef NSC_PLATFORM_NET_H_
#define NSC_PLATFORM_NET_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nsc::net {

// A socket handle: a file descriptor or a Winsock SOCKET, widened so that
// both fit. kNoSocket marks the absence of one.
using Socket = std::int64_t;
inline constexpr Socket kNoSocket = -1;

// Starts the socket library once per process (Winsock 2.2). A process-wide
// flag records that start-up was attempted and is set whatever the start-up
// returned; the library is never cleaned up. Every function below calls it,
// so callers only need it where they want start-up to happen early.
void startup();

// Address family asked of resolution.
enum class Family {
  kAny,   // IPv4 or IPv6, whatever the resolver lists
  kIPv4,  // IPv4 only
};

// Socket kind asked of resolution.
enum class Kind {
  kStream,    // TCP
  kDatagram,  // UDP
};

// A socket address as the OS stores it (sockaddr_storage and its length).
struct Address {
  alignas(8) unsigned char bytes[128] = {};
  std::int32_t length = 0;
};

// One entry of a resolution result, in the resolver's order.
struct Endpoint {
  int family = 0;    // the OS's address family value
  int type = 0;      // the OS's socket type value
  int protocol = 0;  // the OS's protocol value
  Address address;
};

// Resolves host and service (a port number or service name) with the given
// hints and no flags. Returns false when the host is empty, or resolution
// fails or lists nothing; otherwise fills `out` with every entry, in order.
bool resolve(const std::string& host, const std::string& service, Family family,
             Kind kind, std::vector<Endpoint>* out);

// Creates a socket of the endpoint's family, type and protocol; kNoSocket on
// failure.
Socket openSocket(const Endpoint& endpoint);

// Closes a socket; kNoSocket is ignored.
void closeSocket(Socket socket);

// Result of a bounded connect.
enum class ConnectResult {
  kConnected,  // the connection stands; the socket is blocking again
  kFailed,     // refused, unreachable or any other error
  kTimedOut,   // no answer within the time-out
};

// Connects `socket` to `address`, waiting at most `timeoutMs` milliseconds.
// After kFailed, lastError() gives the connect's own reason (refused,
// unreachable...).
ConnectResult connectWithin(Socket socket, const Address& address,
                            int timeoutMs);

// Bounds how long one receive (or one send) may block; 0 means no bound.
// Returns false when the option could not be set.
bool setReceiveTimeout(Socket socket, int timeoutMs);
bool setSendTimeout(Socket socket, int timeoutMs);

// One send of at most `length` bytes (at least 1), blocking at most the
// send time-out. True with the count the socket took (at least 1) in
// `*sent`; false, with 0 there, on an error, a time-out or a closed peer.
// A time-out that ends a send which had taken part of the bytes returns
// that part on BSD sockets but fails on Winsock, so a caller that bounds
// the time of a whole send sends it in pieces small enough for one
// time-out.
bool sendSome(Socket socket, const void* data, std::size_t length,
              std::size_t* sent);

// Sends every byte, with as many sends as it takes. Returns false as soon as
// one send fails (an error, a time-out or a closed peer).
bool sendAll(Socket socket, const void* data, std::size_t length);

// The four outcomes of one receive.
enum class ReadResult {
  kData,     // `*received` bytes arrived (at least one)
  kClosed,   // the peer closed the connection in order
  kError,    // the connection failed (reset, aborted, not connected...)
  kTimeout,  // no data within the receive time-out
};

// Receives at most `capacity` bytes into `buffer` and stores the count in
// `*received` (0 unless the result is kData).
ReadResult receive(Socket socket, void* buffer, std::size_t capacity,
                   std::size_t* received);

// Datagrams. sendTo returns the bytes sent or -1; receiveFrom stores the
// sender's address when `from` is not null (kClosed does not occur).
int sendTo(Socket socket, const void* data, std::size_t length,
           const Address& to);
ReadResult receiveFrom(Socket socket, void* buffer, std::size_t capacity,
                       std::size_t* received, Address* from);

// Result of waiting for a socket.
enum class WaitResult {
  kReady,    // a receive (or an accept) will not block
  kTimeout,  // nothing within the time-out
  kError,    // the wait itself failed
};

// Waits at most `timeoutMs` milliseconds (negative: without bound) until
// `socket` is readable.
WaitResult waitReadable(Socket socket, int timeoutMs);

// Servers (the rig and the test peers). `ipv4` is a dotted IPv4 address.
// listenTcp and bindUdp return kNoSocket when the address cannot be bound
// (taken, or not a local address).
Socket listenTcp(const std::string& ipv4, std::uint16_t port, int backlog);
Socket bindUdp(const std::string& ipv4, std::uint16_t port);
// Accepts one pending connection (wait first); kNoSocket on failure.
Socket acceptClient(Socket listener);
// Stops further sends and receives on a connected socket, so that a thread
// blocked in receive on it returns.
void shutdownBoth(Socket socket);

// Multicast. openMulticastSender makes an IPv4 datagram socket with
// address reuse and a multicast time-to-live of `ttl`, bound to any address
// and an ephemeral port, sending to groups through the system's default
// route; kNoSocket when it cannot be created or bound (the options are
// asked for, their failure is not checked).
Socket openMulticastSender(int ttl);
// joinMulticastGroup makes an IPv4 datagram socket with address reuse,
// bound to `port` of any address, that receives what is sent to `group`
// (dotted) on the interface of `interfaceIpv4` (dotted); several such
// sockets may share the port. kNoSocket when any step fails. For the test
// peers that answer multicast probes.
Socket joinMulticastGroup(const std::string& group, std::uint16_t port,
                          const std::string& interfaceIpv4);

// The port of a bound socket, 0 on failure (for servers bound to port 0).
std::uint16_t localPort(Socket socket);

// Builds an IPv4 address (dotted text) and port; false when the text is not
// a dotted IPv4 address.
bool makeIPv4Address(const std::string& ipv4, std::uint16_t port, Address* out);

// The OS's last socket error code (errno or WSAGetLastError), for messages.
// A server call that fails (listenTcp, bindUdp) leaves the code of its
// failing step, not that of the clean-up after it.
int lastError();

// The system's text for a code of lastError() ("Permission denied"), with no
// line end or closing full stop.
std::string errorText(int code);

}  // namespace nsc::net

#endif  // NSC_PLATFORM_NET_H_
