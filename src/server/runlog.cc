#include "server/runlog.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "base/clock.h"
#include "base/files.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "server/server.h"

namespace server {
namespace {

constexpr char kLogName[] = "papertrim_gui.log";
constexpr int kDefaultTail = 200;
constexpr int kMaxTail = 5000;

std::string DefaultLogPath() {
  return base::JoinPath(base::StateDirPath(), kLogName);
}

// ?n= as the log view asks for it: absent, empty, unparsable or below 1 give
// the default; above the cap give the cap.
int ParseTailCount(std::string_view v) {
  if (v.starts_with('+')) v.remove_prefix(1);  // "+5" reads as 5
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < 1) {
    return kDefaultTail;
  }
  return std::min(n, kMaxTail);
}

// Sends the first `size` bytes of an open file. The log is only ever
// appended to, so those bytes do not change while they are sent.
void SendFileRange(httplib::Response& res, base::UniqueFd fd, size_t size) {
  auto shared = std::make_shared<base::UniqueFd>(std::move(fd));
  res.set_content_provider(
      size, "text/plain; charset=utf-8",
      [shared](size_t offset, size_t length, httplib::DataSink& sink) {
        char buf[65536];
        while (length > 0) {
          ssize_t n = ::pread(shared->get(), buf, std::min(length, sizeof buf),
                              static_cast<off_t>(offset));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return false;
          if (!sink.write(buf, static_cast<size_t>(n))) return false;
          offset += static_cast<size_t>(n);
          length -= static_cast<size_t>(n);
        }
        return true;
      });
}

}  // namespace

void RunLog::LogLine(std::string message) {
  std::string line = base::FormatLocalTime(base::Now());
  line += " | ";
  // Messages quote names and texts from uploads and from the network: each
  // of their lines is kept to a readable length, whatever was sent.
  std::string_view rest = message;
  for (;;) {
    const size_t nl = rest.find('\n');
    line += base::TruncateRunes(rest.substr(0, nl), kMaxLogLineRunes);
    if (nl == std::string_view::npos) break;
    line += '\n';
    rest.remove_prefix(nl + 1);
  }
  base::MutexLock lock(&mu_);
  if (file_.valid()) {
    line += '\n';
    base::WriteAll(file_.get(), line);  // a failed write is ignored
    line.pop_back();
  }
  ring_.push_back(std::move(line));
  while (ring_.size() > kLogRingLines) ring_.pop_front();
}

void RunLog::OpenFile() {
  auto dir = base::StateDir();
  if (!dir) return;
  std::string path = base::JoinPath(*dir, kLogName);
  {
    base::MutexLock lock(&mu_);
    if (file_.valid()) return;
    auto fd = base::OpenAppend(path);
    if (!fd) return;
    file_ = std::move(*fd);
    file_path_ = path;
  }
  Logf("guiweb 日志文件: {}", path);
}

std::vector<std::string> RunLog::Tail(int n) const {
  base::MutexLock lock(&mu_);
  size_t count = ring_.size();
  size_t from = (n > 0 && static_cast<size_t>(n) < count) ? count - n : 0;
  return std::vector<std::string>(ring_.begin() + from, ring_.end());
}

std::string RunLog::Path() const {
  {
    base::MutexLock lock(&mu_);
    if (file_.valid()) return file_path_;
  }
  return DefaultLogPath();
}

void RunLog::HandleLog(const httplib::Request& req, httplib::Response& res) {
  const base::Lang lang = RequestLang(req);
  if (req.method != "GET") {
    PlainError(res, 405, base::SayIn(lang, "server.get_only"));
    return;
  }
  if (req.get_param_value("dl") == "1") {
    base::MutexLock lock(&mu_);
    if (file_.valid()) {
      // Read by name, as another program may have replaced the file; the
      // size is taken under the lock, the bytes are sent after it.
      base::UniqueFd fd(
          ::open(file_path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      struct stat st {};
      if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
        const int err = errno;
        std::string text = base::SayIn(lang, "server.log_open_failed",
                                       file_path_, std::strerror(err));
        lock.Unlock();
        PlainError(res, 500, text);
        return;
      }
      lock.Unlock();
      res.status = 200;
      res.set_header("Content-Disposition",
                     "attachment; filename=papertrim_gui.log");
      SendFileRange(res, std::move(fd), static_cast<size_t>(st.st_size));
      return;
    }
    std::string body;
    for (const auto& line : ring_) {
      body += line;
      body += '\n';
    }
    lock.Unlock();
    res.status = 200;
    res.set_content(body, "text/plain; charset=utf-8");
    return;
  }

  int n = ParseTailCount(req.get_param_value("n"));
  std::vector<std::string> lines = Tail(n);
  base::Json out = base::Json::object();
  out["ok"] = true;
  out["file"] = Path();
  out["total"] = lines.size();
  out["lines"] = std::move(lines);
  WriteJson(res, out);
}

}  // namespace server
