// Loopback addresses for test peers. Every rig listens on the fixed ports a
// real peer uses (HTTP 80, DDP 4048), so tests that run at once each need an
// address of their own: any 127.x.y.z reaches this machine.
#ifndef NSC_SIM_RIG_LOOPBACK_H_
#define NSC_SIM_RIG_LOOPBACK_H_

#include <string>

namespace nsc::sim {

// A fresh candidate address 127.x.y.z, derived from the process id and a
// per-process counter, never 127.0.0.1. Another process may hold it already:
// callers bind, and ask for the next one when the bind fails.
std::string nextLoopbackAddress();

}  // namespace nsc::sim

#endif  // NSC_SIM_RIG_LOOPBACK_H_
