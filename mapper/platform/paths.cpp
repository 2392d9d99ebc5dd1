// The portable part of the paths seam.
#include "platform/paths.h"

#include <atomic>
#include <random>
#include <string>

#include "platform/process.h"

namespace nsc::platform {

std::string replacingFileName() {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  return kReplacingFilePrefix + std::to_string(currentProcessId()) + "-" +
         std::to_string(counter++) + "-" + std::to_string(random()) + ".tmp";
}

}  // namespace nsc::platform
