// Network-namespace twin of the private network: unshare, then the
// loopback up and the multicast block routed to it, with the kernel's
// interface and route requests.
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sim/rig/private_network.h"

namespace nsc::sim {
namespace {

std::string failed(const char* step) {
  return std::string(step) + " failed: " + std::strerror(errno);
}

bool configureLoopback(std::string* why) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return *why = failed("socket"), false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &request) == 0;
  if (ok) {
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
  }
  if (!ok) {
    *why = failed("bringing the loopback up");
    ::close(s);
    return false;
  }
  rtentry route{};
  auto* destination = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
  destination->sin_family = AF_INET;
  destination->sin_addr.s_addr = htonl(0xEF000000u);  // 239.0.0.0
  auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
  mask->sin_family = AF_INET;
  mask->sin_addr.s_addr = htonl(0xFF000000u);  // /8
  reinterpret_cast<sockaddr_in*>(&route.rt_gateway)->sin_family = AF_INET;
  char device[] = "lo";
  route.rt_dev = device;
  route.rt_flags = RTF_UP;
  ok = ::ioctl(s, SIOCADDRT, &route) == 0 || errno == EEXIST;
  if (!ok) *why = failed("routing 239.0.0.0/8 to the loopback");
  ::close(s);
  return ok;
}

}  // namespace

bool enterPrivateNetwork(std::string* why) {
  static bool entered = false;
  if (entered || std::getenv(kPrivateNetworkVariable) != nullptr) {
    return entered = true;
  }
  // As root a network namespace alone; as another user inside a user
  // namespace of its own, which grants the rights over the new network.
  if (::unshare(CLONE_NEWNET) != 0 &&
      ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    *why = std::string("no network namespace can be made here (unshare: ") +
           std::strerror(errno) + ")";
    return false;
  }
  if (!configureLoopback(why)) return false;
  return entered = true;
}

}  // namespace nsc::sim
