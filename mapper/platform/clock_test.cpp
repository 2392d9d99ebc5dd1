#include "platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace nsc::platform {
namespace {

// Seconds since 1970 of a civil date and time, reckoned without any zone.
std::int64_t civilSeconds(const LocalTime& t) {
  using namespace std::chrono;
  const sys_days date =
      year_month_day(year(t.year), month(t.month), day(t.day));
  return date.time_since_epoch().count() * std::int64_t{86400} + t.hour * 3600 +
         t.minute * 60 + t.second;
}

TEST(ClockLocalTime, DiffersFromUtcByAZoneOffset) {
  // Moments in winter and summer (daylight saving), and around a year end.
  for (const std::int64_t moment :
       {std::int64_t{1772919902}, std::int64_t{1786000000},
        std::int64_t{1798761599}}) {
    LocalTime local;
    ASSERT_TRUE(localTimeAt(moment, &local)) << moment;
    EXPECT_GE(local.month, 1);
    EXPECT_LE(local.month, 12);
    EXPECT_GE(local.day, 1);
    EXPECT_LE(local.day, 31);
    EXPECT_GE(local.hour, 0);
    EXPECT_LE(local.hour, 23);
    EXPECT_GE(local.minute, 0);
    EXPECT_LE(local.minute, 59);
    // Every zone in use lies within 14 hours of UTC, on a quarter hour.
    const std::int64_t offset = civilSeconds(local) - moment;
    EXPECT_LE(offset, 14 * 3600) << moment;
    EXPECT_GE(offset, -14 * 3600) << moment;
    EXPECT_EQ(offset % 900, 0) << moment;
  }
}

TEST(ClockLocalTime, MomentBeyondTheCalendarFails) {
  LocalTime local;
  local.year = 7;
  EXPECT_FALSE(localTimeAt(std::numeric_limits<std::int64_t>::max(), &local));
  EXPECT_EQ(local.year, 7);
}

TEST(ClockLocalTime, CurrentTimeIsTheSystemClockInTheLocalZone) {
  using namespace std::chrono;
  const std::int64_t before =
      duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  const LocalTime now = currentLocalTime();
  const std::int64_t after =
      duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  // Some second of the interval, read on the local wall clock.
  bool matched = false;
  for (std::int64_t moment = before; moment <= after && !matched; ++moment) {
    const std::int64_t offset = civilSeconds(now) - moment;
    matched = offset % 900 == 0 && offset <= 14 * 3600 && offset >= -14 * 3600;
  }
  EXPECT_TRUE(matched);
}

}  // namespace
}  // namespace nsc::platform
