// Windows twin of the private network: only tools/netns-run can place the
// program in one.
#include <cstdlib>

#include "sim/rig/private_network.h"

namespace nsc::sim {

bool enterPrivateNetwork(std::string* why) {
  if (std::getenv(kPrivateNetworkVariable) != nullptr) return true;
  *why =
      "discovery needs a private network namespace: run the program under "
      "tools/netns-run";
  return false;
}

}  // namespace nsc::sim
