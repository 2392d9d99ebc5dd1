/*
 * Turns Unix seconds into local wall-clock fields through the per-system systemLocalTime;
 * currentLocalTime applies it to the current clock reading.
 */
#include "platform/clock.h"

#include <ctime>

namespace nsc::platform {

bool localTimeAt(std::int64_t unixSeconds, LocalTime* out) {
  const std::time_t moment = static_cast<std::time_t>(unixSeconds);
  // A value that time_t cannot hold fails here instead of being silently truncated.
  if (static_cast<std::int64_t>(moment) != unixSeconds) return false;
  std::tm fields{};
  if (!systemLocalTime(moment, &fields)) return false;
  // std::tm counts years from 1900 and months from 0.
  out->year = fields.tm_year + 1900;
  out->month = fields.tm_mon + 1;
  out->day = fields.tm_mday;
  out->hour = fields.tm_hour;
  out->minute = fields.tm_min;
  out->second = fields.tm_sec;
  return true;
}

LocalTime currentLocalTime() {
  LocalTime now;
  localTimeAt(static_cast<std::int64_t>(std::time(nullptr)), &now);
  return now;
}

}  // namespace nsc::platform
