/*
 * Formats one fixed instant under several TZ values, restoring the zone after each, and checks
 * that the test offset shifts the clock.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace base {
namespace {

// Sets TZ for the test and puts the old value back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // Copied, because setenv may invalidate the pointer from getenv.
    if (old) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library take up the new zone.
    tzset();
  }
  ~ScopedTZ() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// 2024-02-29 13:04:05 UTC.
const TimePoint kT = Clock::from_time_t(1709211845);

TEST(ClockTest, LocalFormatsInUTC) {
  ScopedTZ tz("UTC0");
  EXPECT_EQ(FormatLocalTime(kT), "2024-02-29 13:04:05");
  EXPECT_EQ(FormatStamp(kT), "20240229_130405");
  EXPECT_EQ(FormatRFC3339(kT), "2024-02-29T13:04:05Z");
}

TEST(ClockTest, LocalFormatsFollowTheZone) {
  {
    // POSIX zone signs count westwards: CST-8 is eight hours ahead of UTC, so 13:04 becomes 21:04.
    ScopedTZ tz("CST-8");
    EXPECT_EQ(FormatLocalTime(kT), "2024-02-29 21:04:05");
    EXPECT_EQ(FormatRFC3339(kT), "2024-02-29T21:04:05+08:00");
  }
  {
    ScopedTZ tz("NST+3:30");
    EXPECT_EQ(FormatStamp(kT), "20240229_093405");
    EXPECT_EQ(FormatRFC3339(kT), "2024-02-29T09:34:05-03:30");
  }
}

TEST(ClockTest, OffsetMovesNow) {
  TimePoint before = Now();
  SetClockOffsetForTesting(std::chrono::hours(2));
  TimePoint moved = Now();
  // Reset before the checks, so a failure cannot leave later tests with a shifted clock.
  SetClockOffsetForTesting(std::chrono::nanoseconds(0));
  EXPECT_GE(moved - before, std::chrono::hours(2));
  EXPECT_LT(Now() - before, std::chrono::minutes(1));
}

}  // namespace
}  // namespace base
