/*
 * Reports this process's id from GetCurrentProcessId as a 32-bit value.
 */
#include <windows.h>

#include "platform/process.h"

namespace nsc::platform {

std::uint32_t currentProcessId() {
  return static_cast<std::uint32_t>(::GetCurrentProcessId());
}

}  // namespace nsc::platform
