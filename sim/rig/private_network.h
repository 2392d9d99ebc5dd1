// A network of the test program's own for tests that send multicast
// datagrams (camera discovery): no datagram may leave the machine, and
// tests that run at once must not hear each other's peers.
//
// Natively the program moves itself into a fresh network namespace whose
// only interface is its loopback, up, with the multicast block routed to
// it. Under Windows (Wine) a program cannot do that itself: it runs inside
// such a namespace only when tools/netns-run started it there, which says
// so through NSC_PRIVATE_NETWORK.
#ifndef NSC_SIM_RIG_PRIVATE_NETWORK_H_
#define NSC_SIM_RIG_PRIVATE_NETWORK_H_

#include <string>

namespace nsc::sim {

// The variable tools/netns-run sets inside the namespace it made.
inline constexpr char kPrivateNetworkVariable[] = "NSC_PRIVATE_NETWORK";

// Enters the private network; call it before the program starts any
// thread. True when the program is inside one (also on a second call);
// false with `why` set when none can be made here (the caller skips).
bool enterPrivateNetwork(std::string* why);

}  // namespace nsc::sim

#endif  // NSC_SIM_RIG_PRIVATE_NETWORK_H_
