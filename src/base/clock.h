// The program's clock. Everything that ages (jobs, cache folders, cached
// update answers) reads Now(), so that tests can move time instead of
// waiting for it.
#ifndef PAPERTRIM_BASE_CLOCK_H_
#define PAPERTRIM_BASE_CLOCK_H_

#include <chrono>
#include <string>

namespace base {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// The wall clock, moved by the offset set for tests (none in the program).
TimePoint Now();

// Tests only: every later Now() is the real time plus `offset`.
// Thread-safe; affects the whole process.
void SetClockOffsetForTesting(std::chrono::nanoseconds offset);

// Local time as "YYYY-MM-DD hh:mm:ss" (e.g. "2026-12-15 09:04:05"), the time
// of log lines.
std::string FormatLocalTime(TimePoint t);
// Local time as "YYYYMMDD_hhmmss", the stamp in result file names.
std::string FormatStamp(TimePoint t);
// Local time in RFC 3339 with the zone, e.g. "2026-12-15T09:04:05+08:00"
// ("Z" for UTC), seconds only.
std::string FormatRFC3339(TimePoint t);

}  // namespace base

#endif  // PAPERTRIM_BASE_CLOCK_H_
