/*
 * Reads the system clock shifted by one process-wide offset, and turns time points into local-time
 * text. The offset is atomic, so it can be set while other threads read the time. The formatters
 * share one conversion to calendar fields, which drops fractions of a second, and differ only in
 * layout.
 */
#include "base/clock.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <ctime>

namespace base {
namespace {

std::atomic<int64_t> g_offset_ns{0};

std::tm LocalTm(TimePoint t) {
  // Half a second before 1970 gives 0 here, which lies after `t`, so the step back yields -1.
  std::time_t secs = Clock::to_time_t(t);
  // to_time_t truncates toward zero; for times before 1970 step back one.
  if (Clock::from_time_t(secs) > t) --secs;
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

}  // namespace

TimePoint Now() {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::nanoseconds(g_offset_ns.load()));
}

void SetClockOffsetForTesting(std::chrono::nanoseconds offset) {
  g_offset_ns.store(offset.count());
}

std::string FormatLocalTime(TimePoint t) {
  std::tm tm = LocalTm(t);
  // tm_year counts from 1900 and tm_mon from 0, hence the additions.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec);
}

std::string FormatStamp(TimePoint t) {
  std::tm tm = LocalTm(t);
  return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec);
}

std::string FormatRFC3339(TimePoint t) {
  std::tm tm = LocalTm(t);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken before this, so the divisions see a positive number: -12600 seconds prints
  // as "-03:30".
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
}

}  // namespace base
