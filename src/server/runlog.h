// The run log of one service: every service-side component reports what it
// does through Logf. Lines are "YYYY-MM-DD HH:MM:SS | message" in local time;
// the last 800 stay in memory for the page's log view, and once OpenFile()
// succeeded every line is also appended to "papertrim_gui.log" in the
// private state folder (base::StateDir; the file is created with mode 0600
// and shared with the launcher's own lines). There are no levels and nothing
// goes to the console.
//
// Every method is thread-safe. The log's lock is always the innermost one:
// never log while holding a job store's, a record's or the download lock.
#ifndef PAPERTRIM_SERVER_RUNLOG_H_
#define PAPERTRIM_SERVER_RUNLOG_H_

#include <fmt/format.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/mutex.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace server {

// How many lines the in-memory ring keeps.
inline constexpr size_t kLogRingLines = 800;
// Each line of a message is cut to this many characters (with "…").
inline constexpr size_t kMaxLogLineRunes = 1000;

class RunLog {
 public:
  // Empty and in memory only until OpenFile().
  RunLog() = default;
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  // Records one line holding `message` (each of its lines cut to
  // kMaxLogLineRunes characters).
  void LogLine(std::string message) EXCLUDES(mu_);

  // Formats with fmt syntax and records one line.
  template <typename... Args>
  void Logf(fmt::format_string<Args...> format, Args&&... args) EXCLUDES(mu_) {
    LogLine(fmt::format(format, std::forward<Args>(args)...));
  }

  // Opens the log file if it is not open yet and logs its path. A failure
  // to open (the state folder refused, a link or another user's file under
  // the name) leaves the log in memory only, silently.
  void OpenFile() EXCLUDES(mu_);

  // A copy of the last n lines (all of them when n < 1 or n >= the count),
  // oldest first.
  std::vector<std::string> Tail(int n) const EXCLUDES(mu_);

  // The path of the open log file, or the path OpenFile would open.
  std::string Path() const EXCLUDES(mu_);

  // "/api/log": GET only. JSON {"file","lines","ok","total"} with ?n= lines
  // (default 200, at most 5000), or with ?dl=1 the whole log file as a
  // download.
  void HandleLog(const httplib::Request& req, httplib::Response& res)
      EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  // Oldest first, at most kLogRingLines.
  std::deque<std::string> ring_ GUARDED_BY(mu_);
  base::UniqueFd file_ GUARDED_BY(mu_);
  std::string file_path_ GUARDED_BY(mu_);  // path of file_ while it is open
};

}  // namespace server

#endif  // PAPERTRIM_SERVER_RUNLOG_H_
