/*
 * POSIX form of systemLocalTime; localtime_r returns null on failure.
 */
#include <ctime>

#include "platform/clock.h"

namespace nsc::platform {

bool systemLocalTime(std::time_t moment, std::tm* fields) {
  return ::localtime_r(&moment, fields) != nullptr;
}

}  // namespace nsc::platform
