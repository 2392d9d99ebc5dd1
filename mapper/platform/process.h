// Facts about the running process, behind the platform seam.
#ifndef NSC_PLATFORM_PROCESS_H_
#define NSC_PLATFORM_PROCESS_H_

#include <cstdint>

namespace nsc::platform {

// The operating system's id of this process.
std::uint32_t currentProcessId();

}  // namespace nsc::platform

#endif  // NSC_PLATFORM_PROCESS_H_
