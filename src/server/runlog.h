// The run log: every service-side component reports what it does through
// logf. Lines are "YYYY-MM-DD HH:MM:SS | message" in local time; the last 800
// stay in memory for the page's log view, and every line is appended to
// "papertrim_gui.log" in the temporary folder (shared with the launcher's
// own lines). There are no levels and nothing goes to the console.
//
// All functions are thread-safe. Never call logf while holding the job store
// lock: the log lock is always the innermost one.
#ifndef PAPERTRIM_SERVER_RUNLOG_H_
#define PAPERTRIM_SERVER_RUNLOG_H_

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace server {

// How many lines the in-memory ring keeps.
inline constexpr size_t kLogRingLines = 800;

// Records one line holding `message`.
void LogLine(std::string message);

// Formats with fmt syntax and records one line.
template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Opens the log file if it is not open yet and logs its path. A failure to
// open leaves the log in memory only, silently.
void InitLogFile();

// A copy of the last n lines (all of them when n < 1 or n >= the count),
// oldest first.
std::vector<std::string> TailLogs(int n);

// The path of the open log file, or the path InitLogFile would open.
std::string LogPath();

// "/api/log": GET only. JSON {"file","lines","ok","total"} with ?n= lines
// (default 200, at most 5000), or with ?dl=1 the whole log file as a download.
void HandleLog(const httplib::Request& req, httplib::Response& res);

// Tests only: closes the file and empties the ring.
void ResetRunLogForTesting();

}  // namespace server

#endif  // PAPERTRIM_SERVER_RUNLOG_H_
