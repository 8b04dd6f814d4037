// "/api/jobs/": the status object of a job and the files it wrote.
#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "base/clock.h"
#include "base/files.h"
#include "base/strings.h"
#include "ooxml/ooxmlpath.h"
#include "ooxml/package_kinds.h"
#include "pipeline/bundle.h"
#include "server/jobs.h"
#include "server/server.h"

namespace server {
namespace {

constexpr size_t kSendBuffer = 64 * 1024;

// An HTTP date, "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed",
                                          "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr",
                                            "May", "Jun", "Jul", "Aug",
                                            "Sep", "Oct", "Nov", "Dec"};
  struct tm tm {};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT",
                     kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Reads the three date forms HTTP allows (IMF-fixdate, RFC 850, asctime).
std::optional<time_t> ParseHttpDate(const std::string& s) {
  static constexpr const char* kForms[] = {
      "%a, %d %b %Y %H:%M:%S GMT",
      "%A, %d-%b-%y %H:%M:%S GMT",
      "%a %b %e %H:%M:%S %Y",
  };
  for (const char* form : kForms) {
    struct tm tm {};
    const char* end = ::strptime(s.c_str(), form, &tm);
    if (end != nullptr && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

// Sends the open file as the body: its length, streamed in pieces, so the
// library can answer Range requests without the file ever being in memory.
void SendFile(httplib::Response& res, base::UniqueFd fd, size_t size,
              const std::string& content_type) {
  if (size == 0) {
    res.set_content("", content_type);
    return;
  }
  auto shared = std::make_shared<base::UniqueFd>(std::move(fd));
  res.set_content_provider(
      size, content_type,
      [shared](size_t offset, size_t length, httplib::DataSink& sink) {
        std::string buf(std::min(length, kSendBuffer), '\0');
        while (length > 0) {
          ssize_t n =
              ::pread(shared->get(), buf.data(), std::min(length, buf.size()),
                      static_cast<off_t>(offset));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return false;
          if (!sink.write(buf.data(), static_cast<size_t>(n))) return false;
          offset += static_cast<size_t>(n);
          length -= static_cast<size_t>(n);
        }
        return true;
      });
}

// The canonical form of an existing path (symbolic links resolved), or ""
// when it cannot be resolved.
std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

// A file below a job's "out" folder, open for reading.
struct OutFile {
  std::string path;  // the path as asked for, cleaned
  std::string real;  // the file itself, symbolic links resolved
  base::UniqueFd fd;
  struct stat st {};
};

// Opens the regular file `p` names below the job's "out" folder. On a
// refusal returns false with the reply's status and text in `status` and
// `why`: 400 "bad path" for a path that leaves the folder (lexically or by
// a symbolic link), 404 for one that is not there.
bool OpenBelowOut(const JobRecord& job, const std::string& p, OutFile& file,
                  int& status, base::Phrase& why) {
  status = 400;
  why = base::Say("server.bad_path");
  // Lexical first: the cleaned path must lie below "out", compared exactly
  // (a folder differing only in case is another folder on most systems).
  std::string out = ooxml::CleanPath(base::JoinPath(job.root_dir, "out"));
  std::string path = ooxml::CleanPath(out + "/" + p);
  if (!path.starts_with(out + "/") || p.find('\0') != std::string::npos) {
    return false;
  }
  // Then on disk: a symbolic link below "out" must not lead out of it.
  std::string real_out = RealPath(out);
  std::string real = RealPath(path);
  if (real_out.empty() || real.empty()) {
    status = 404;
    why = base::Say("server.not_found");
    return false;
  }
  if (!real.starts_with(real_out + "/")) return false;
  file.fd =
      base::UniqueFd(::open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.fd.valid() || ::fstat(file.fd.get(), &file.st) != 0 ||
      !S_ISREG(file.st.st_mode)) {
    status = 404;
    why = base::Say("server.not_found");
    return false;
  }
  file.path = std::move(path);
  file.real = std::move(real);
  return true;
}

// Content-Disposition of a download: the ASCII fallback and the UTF-8 name.
void SetAttachmentName(httplib::Response& res, const std::string& name) {
  res.set_header("Content-Disposition",
                 "attachment; filename=\"" + SanitizeAscii(name) +
                     "\"; filename*=UTF-8''" + base::PathSegmentEscape(name));
}

void ServeDownload(const httplib::Request& req, httplib::Response& res,
                   const JobRecord& job) {
  const base::Lang lang = RequestLang(req);
  std::string p = req.get_param_value("p");
  if (p.empty()) {
    PlainError(res, 400, base::SayIn(lang, "server.missing_p"));
    return;
  }
  OutFile file;
  int status = 0;
  base::Phrase why;
  if (!OpenBelowOut(job, p, file, status, why)) {
    PlainError(res, status, why.in(lang));
    return;
  }
  base::UniqueFd fd = std::move(file.fd);
  const struct stat st = file.st;
  const std::string& path = file.path;

  std::string name(base::BaseNameOf(path));
  const std::string ext = base::ToLowerASCII(base::ExtensionOf(name));
  std::string content_type;
  if (ext == ".html") {
    content_type = "text/html; charset=utf-8";
  } else {
    // Results by their extension (a ".docm" as a macro-enabled document);
    // anything else (the JSON report) as the fallback kind, which browsers
    // save rather than show.
    std::string_view type = ooxml::PackageContentType(ext);
    if (type.empty())
      type = ooxml::FindPkgKind(ooxml::kFallbackKind)->content_type;
    content_type = std::string(type);
    SetAttachmentName(res, name);
  }

  // Conditional requests on the modification time (there are no entity
  // tags, so an If-None-Match never matches and If-Modified-Since is then
  // ignored, as HTTP asks).
  const time_t mtime = st.st_mtim.tv_sec;
  res.set_header("Last-Modified", HttpDate(mtime));
  res.set_header("Accept-Ranges", "bytes");
  // The library answers Range from req.ranges; where the conditions say the
  // whole file (or nothing) is to be sent, the ranges are dropped. The
  // request object is the library's own mutable one, handed in as const.
  auto& ranges = const_cast<httplib::Request&>(req).ranges;
  if ((req.method == "GET" || req.method == "HEAD") &&
      !req.has_header("If-None-Match") && req.has_header("If-Modified-Since")) {
    auto since = ParseHttpDate(req.get_header_value("If-Modified-Since"));
    if (since && mtime <= *since) {
      ranges.clear();
      res.headers.erase("Content-Disposition");
      res.status = 304;
      return;
    }
  }
  if (!ranges.empty() && req.has_header("If-Range")) {
    auto at = ParseHttpDate(req.get_header_value("If-Range"));
    if (!at || *at != mtime) ranges.clear();
  }
  SendFile(res, std::move(fd), static_cast<size_t>(st.st_size), content_type);
}

}  // namespace

std::string SanitizeAscii(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    base::Rune r = base::DecodeRune(name, i);
    bool ascii = r.size == 1 && static_cast<unsigned char>(name[i]) < 0x80;
    char c = name[i];
    if (!ascii || c == '\n' || c == '\r' || c == '"' || c == '\\') {
      out += '_';
    } else {
      out += c;
    }
    i += r.size;
  }
  std::string rest;
  for (char c : out) {
    if (c != '_') rest += c;
  }
  if (base::TrimSpace(rest).empty()) return "papertrim_output.docx";
  return out;
}

void JobService::HandleJob(const httplib::Request& req,
                           httplib::Response& res) {
  const base::Lang lang = RequestLang(req);
  std::string_view rest(req.path);
  rest.remove_prefix(std::min(rest.size(), std::string_view(kJobsPath).size()));
  size_t slash = rest.find('/');
  std::string id(rest.substr(0, slash));
  std::string_view remainder = slash == std::string_view::npos
                                   ? std::string_view()
                                   : rest.substr(slash + 1);

  if (remainder.empty() && req.method == "DELETE") {
    DeleteJob(id, lang, res);
    return;
  }
  std::shared_ptr<JobRecord> job = store_.Find(id);
  if (!job) {
    PlainError(res, 404, base::SayIn(lang, "server.not_found"));
    return;
  }
  if (remainder == "cancel") {
    if (req.method != "POST") {
      PlainError(res, 405, base::SayIn(lang, "server.post_only"));
      return;
    }
    CancelJob(job, lang, res);
    return;
  }
  if (remainder.empty()) {
    res.status = 200;
    res.set_content(store_.StatusJson(*job, lang), "application/json");
    return;
  }
  if (remainder != "dl") {
    PlainError(res, 404, base::SayIn(lang, "server.not_found"));
    return;
  }
  ServeDownload(req, res, *job);
}

void JobService::CancelJob(const std::shared_ptr<JobRecord>& job,
                           base::Lang lang, httplib::Response& res) {
  const base::Phrase cancelling = base::Say("job.stage_cancelling");
  {
    base::MutexLock lock(&job->mu);
    if (job->done) {
      lock.Unlock();
      JsonErr(res, lang, base::Say("job.cancel_after_end"));
      return;
    }
    job->stage = cancelling;
  }
  // The job's thread removes the folder and marks the record once its
  // pictures in progress have ended.
  job->stop.request_stop();
  const base::Lang job_lang = job->lang;
  log_.LogLine(base::SayIn(job_lang, "job.log_cancel_requested", job->id));
  res.status = 200;
  res.set_content("{\"ok\":true}", "application/json");
}

void JobService::DeleteJob(const std::string& id, base::Lang lang,
                           httplib::Response& res) {
  std::shared_ptr<JobRecord> job = store_.Remove(id);
  if (!job) {
    PlainError(res, 404, base::SayIn(lang, "server.not_found"));
    return;
  }
  job->stop.request_stop();
  std::error_code ec;
  std::filesystem::remove_all(job->root_dir, ec);
  const base::Lang job_lang = job->lang;
  log_.LogLine(base::SayIn(job_lang, "job.log_deleted", id));
  res.status = 200;
  res.set_content("{\"ok\":true}", "application/json");
}

}  // namespace server

namespace server {
namespace {

// True when `shown` is the entry label `label` as some language shows it
// (pipeline::LabelIn): the page names a preset in the words it read.
bool IsLabelOf(const std::string& label, const std::string& shown) {
  if (label == shown) return true;
  for (base::Lang lang : base::kLangs) {
    if (pipeline::LabelIn(label, lang) == shown) return true;
  }
  return false;
}

// A job identifier as NewJobId makes them: "j" and digits.
bool IsJobId(std::string_view id) {
  if (id.size() < 2 || id.size() > 24 || id[0] != 'j') return false;
  return std::all_of(id.begin() + 1, id.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

void JobService::HandleBatchZip(const httplib::Request& req,
                                httplib::Response& res) {
  const base::Lang lang = RequestLang(req);
  if (req.method != "GET" && req.method != "HEAD") {
    PlainError(res, 405, base::SayIn(lang, "server.get_only"));
    return;
  }
  const std::string list = req.get_param_value("jobs");
  if (list.empty()) {
    PlainError(res, 400, base::SayIn(lang, "server.missing_jobs"));
    return;
  }
  std::vector<std::string> ids;
  for (size_t at = 0; at <= list.size();) {
    size_t comma = std::min(list.find(',', at), list.size());
    std::string id = list.substr(at, comma - at);
    if (!IsJobId(id)) {
      PlainError(res, 400, base::SayIn(lang, "server.bad_job_id"));
      return;
    }
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    if (ids.size() > kMaxBatchJobs) {
      PlainError(res, 400, base::SayIn(lang, "server.too_many_jobs"));
      return;
    }
    at = comma + 1;
  }
  const bool by_preset = req.has_param("preset");
  const std::string preset = req.get_param_value("preset");

  // Every named job must be known; its finished results (of the preset)
  // are taken from its own "out" folder, checked now so that a file that
  // went meanwhile is refused before anything is written.
  std::vector<pipeline::BundleFile> files;
  for (const std::string& id : ids) {
    std::shared_ptr<JobRecord> job = store_.Find(id);
    if (!job) {
      PlainError(res, 404, base::SayIn(lang, "server.not_found"));
      return;
    }
    std::vector<std::string> rels;
    {
      base::MutexLock lock(&job->mu);
      for (const JobEntry& e : job->results) {
        if (!e.done || e.rel_path.empty()) continue;
        if (by_preset && !IsLabelOf(e.preset, preset)) continue;
        rels.push_back(e.rel_path);
      }
    }
    for (const std::string& rel : rels) {
      OutFile file;
      int status = 0;
      base::Phrase why;
      if (!OpenBelowOut(*job, rel, file, status, why)) {
        PlainError(res, status, why.in(lang));
        return;
      }
      files.push_back({file.real, std::string(base::BaseNameOf(file.path))});
    }
  }
  if (files.empty()) {
    PlainError(res, 404, base::SayIn(lang, "server.not_found"));
    return;
  }
  SetAttachmentName(res, fmt::format("Papertrim_批量结果_{}.zip",
                                     base::FormatStamp(base::Now())));
  constexpr char kZipType[] = "application/zip";
  if (req.method == "HEAD") {
    res.status = 200;
    res.set_content("", kZipType);
    return;
  }

  auto state = base::StateDir();
  if (!state) {
    PlainError(res, 500, base::SayIn(lang, "server.internal_error"));
    return;
  }
  // A folder named like a job's that no record owns: if the service ends
  // before it is removed below, the orphan clean-up takes it.
  auto folder =
      base::MakeUniqueFolder(*state, std::string(kJobDirPrefix) + "j");
  if (!folder) {
    log_.Logf("批量下载失败: {}", folder.error().message());
    PlainError(res, 500, base::SayIn(lang, "server.internal_error"));
    return;
  }
  const std::string path = base::JoinPath(*folder, "batch.zip");
  base::Status written = pipeline::WriteBundle(files, path);
  base::UniqueFd fd;
  struct stat st {};
  if (written) {
    fd =
        base::UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) fd.reset();
  }
  // Gone from the disk at once; the open descriptor keeps the bytes until
  // the reply is sent.
  std::error_code ec;
  std::filesystem::remove_all(*folder, ec);
  if (!written || !fd.valid()) {
    log_.Logf(
        "批量下载失败: {}",
        base::HidePathsUnder(
            written ? "打开打包结果失败" : written.error().message(), *state));
    PlainError(res, 500, base::SayIn(lang, "server.internal_error"));
    return;
  }
  log_.Logf("批量下载: {} 个任务，{} 个结果，{}", ids.size(), files.size(),
            base::FormatSize(st.st_size));
  SendFile(res, std::move(fd), static_cast<size_t>(st.st_size), kZipType);
}

}  // namespace server
