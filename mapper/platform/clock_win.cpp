/*
 * Windows form of systemLocalTime; localtime_s returns zero on success.
 */
#include <ctime>

#include "platform/clock.h"

namespace nsc::platform {

bool systemLocalTime(std::time_t moment, std::tm* fields) {
  return ::localtime_s(fields, &moment) == 0;
}

}  // namespace nsc::platform
