// Local calendar time behind the platform seam: the C library's reentrant
// conversions differ in name and argument order between the systems.
#ifndef NSC_PLATFORM_CLOCK_H_
#define NSC_PLATFORM_CLOCK_H_

#include <cstdint>
#include <ctime>

namespace nsc::platform {

// A moment on the local wall clock, in whole seconds.
struct LocalTime {
  std::int32_t year = 0;    // e.g. 2026
  std::int32_t month = 0;   // 1 to 12
  std::int32_t day = 0;     // 1 to 31
  std::int32_t hour = 0;    // 0 to 23
  std::int32_t minute = 0;  // 0 to 59
  std::int32_t second = 0;  // 0 to 60 (60 only in a leap second)
};

// Converts `unixSeconds` (seconds since 1970-01-01 00:00:00 UTC) to the
// process's time zone and daylight-saving rules. Returns false, leaving
// `out` unchanged, when the system cannot represent that moment (for
// instance a year beyond the C library's range).
bool localTimeAt(std::int64_t unixSeconds, LocalTime* out);

// The system clock's current time, truncated to whole seconds, as local
// time; every field 0 in the (practically impossible) case that the system
// cannot convert it.
LocalTime currentLocalTime();

// The one call the twins make differently (localtime_r, localtime_s):
// `moment` in the process's time zone into `*fields`; false when the C
// library cannot convert it. localTimeAt is built on it.
bool systemLocalTime(std::time_t moment, std::tm* fields);

}  // namespace nsc::platform

#endif  // NSC_PLATFORM_CLOCK_H_
