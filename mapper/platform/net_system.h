// The system calls beneath the socket seam. net.cpp holds everything that
// is the same on every system (the retries, the bounded connect, the
// servers' steps and their clean-up); net_posix.cpp and net_win.cpp hold
// only these calls, each one system call or one structure the system
// defines. Nothing outside mapper/platform includes this header.
#ifndef NSC_PLATFORM_NET_SYSTEM_H_
#define NSC_PLATFORM_NET_SYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/net.h"

namespace nsc::net::sys {

// What the last failed call's error means to the shared code.
enum class Failure {
  kInterrupted,  // a signal cut the call short: make it again
  kWouldBlock,   // the socket's time-out ran out (or it would block)
  kTruncated,    // a datagram longer than the buffer was cut (Winsock)
  kOther,        // anything else: the call failed
};
Failure lastFailure();

// Sets the code lastError() returns, so that a clean-up after a failed
// step leaves the code of that step.
void setLastError(int code);

// getaddrinfo with these hints and no flags; addEndpoint for each entry,
// in the resolver's order. False when resolution fails.
bool lookUp(const std::string& host, const std::string& service, Family family,
            Kind kind, std::vector<Endpoint>* out);

// For lookUp: appends one entry of a resolution (an address longer than
// Address holds is passed over). Defined in net.cpp.
void addEndpoint(int family, int type, int protocol, const void* address,
                 std::size_t length, std::vector<Endpoint>* out);

// Copies a socket address of `length` bytes (at most sizeof Address::bytes)
// into `*out`. Defined in net.cpp.
void storeAddress(const void* address, std::size_t length, Address* out);

// A new socket (not inherited by child processes where the system offers
// that); kNoSocket on failure.
Socket newSocket(int family, int type, int protocol);
Socket newIPv4Socket(Kind kind);

bool setNonBlocking(Socket socket, bool on);

// The start of a connect on a non-blocking socket.
enum class ConnectStart {
  kConnected,  // connected at once
  kPending,    // under way: wait until the socket is writable
  kFailed,     // refused or any other error
};
ConnectStart startConnect(Socket socket, const Address& address);

// The error a pending connect ended with (SO_ERROR) in `*error`; false
// when it cannot be read.
bool connectError(Socket socket, int* error);

// What pollOnce waits for.
enum class Event { kReadable, kWritable };

// One wait of at most `timeoutMs` milliseconds (negative: without bound):
// 1 when the event came, 0 when the time ran out, -1 on failure.
int pollOnce(Socket socket, Event event, int timeoutMs);

// SO_RCVTIMEO (`receive`) or SO_SNDTIMEO; 0 means no bound.
bool setTimeout(Socket socket, bool receive, int timeoutMs);

// One system call each: the count the call returned, -1 on failure. A
// peer that closed makes sendOnce fail rather than raise a signal. On
// receiveFromOnce `*from` is the sender's address when a datagram came.
long long sendOnce(Socket socket, const void* data, std::size_t length);
long long receiveOnce(Socket socket, void* buffer, std::size_t capacity);
long long sendToOnce(Socket socket, const void* data, std::size_t length,
                     const Address& to);
long long receiveFromOnce(Socket socket, void* buffer, std::size_t capacity,
                          Address* from);

// Servers' steps. A listener on this system asks for SO_REUSEADDR when it
// binds (so that it may take an address whose old connections linger):
// true on BSD sockets; false on Winsock, where the option would let a
// second listener take an address another one holds.
extern const bool kListenerReusesAddress;
void setReuseAddress(Socket socket);
bool bindTo(Socket socket, const Address& address);
bool startListening(Socket socket, int backlog);
Socket acceptOnce(Socket listener);  // kNoSocket on failure

// Multicast options. joinGroup takes dotted addresses that parse.
void setMulticastTtl(Socket socket, int ttl);
bool joinGroup(Socket socket, const std::string& group,
               const std::string& interfaceIpv4);

// The address a socket is bound to (getsockname); false on failure.
bool boundAddress(Socket socket, Address* out);
// The port of an IPv4 or IPv6 socket address, 0 for any other family.
std::uint16_t portOf(const Address& address);

}  // namespace nsc::net::sys

#endif  // NSC_PLATFORM_NET_SYSTEM_H_
