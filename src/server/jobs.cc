#include "server/jobs.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/memory.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "legacyconv/legacyconv.h"
#include "server/server.h"

namespace server {
namespace {

namespace fs = std::filesystem;

// The upload is kept as this stem + the extension of its name.
constexpr char kInputStem[] = "input";
// Job folders whose name the clock gave to an older folder are skipped;
// after this many tries the intake gives up.
constexpr int kFolderAttempts = 16;
// A job's folder and upload are for this user alone.
constexpr mode_t kJobFolderMode = 0700;
constexpr mode_t kJobFileMode = 0600;

// "读取上传内容失败（文件过大或请求异常）: " and why.
base::Phrase ReadFailed(const base::Phrase& cause) {
  return base::Say("upload.read_failed_prefix") + cause;
}
// What the user reads when the upload cannot be saved for a reason
// base::WriteErrorSentence does not name.
base::Phrase SaveFailed() { return base::Say("upload.save_failed_otherwise"); }

// "保存上传文件失败: " and why, with the way out when the disk is full.
base::Phrase SaveRefusal(const base::Error& error) {
  base::Phrase text = base::Say("upload.save_failed_prefix") + error.phrase();
  if (error.code() == base::ErrorCode::kNoSpace) {
    text += base::Say("upload.free_disk_suffix");
  }
  return text;
}

// Errors are dropped: a folder that can't be deleted stays behind and the caller isn't told.
void RemoveAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Error::LogText in `lang`: the message, then the detail in parentheses.
std::string LogTextIn(const base::Error& error, base::Lang lang) {
  if (error.detail().empty()) return error.message(lang);
  return fmt::format("{} ({})", error.message(lang), error.detail());
}

// A record's error as the user reads it: in `lang`, with the paths under
// the state folder cut to their file names.
std::string ShownError(const base::Phrase& error, base::Lang lang) {
  return base::HidePathsUnder(error.in(lang), base::StateDirPath());
}

// The job stores alive in the process, for ActiveJobCount. The registry's
// lock is taken before any store's.
struct StoreRegistry {
  base::Mutex mu;
  std::set<const JobStore*> stores GUARDED_BY(mu);
};
// Allocated once and never destroyed, so a JobStore with static lifetime can still unregister
// itself during process exit, whatever the order of destruction.
StoreRegistry& Registry() {
  static StoreRegistry* registry = new StoreRegistry();
  return *registry;
}

// The target of the form: the number at the start of the value (a decimal
// with optional sign, fraction and exponent); 0 when there is none or it is
// not finite.
double ParseTarget(std::string_view v) {
  // Examples: "12.5MB" gives 12.5, "-3" gives -3, "." and "abc" give 0, and "1e999" overflows to
  // infinity and gives 0.
  v = base::TrimSpace(v);
  size_t i = 0;
  auto digits = [&] {
    size_t from = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    return i - from;
  };
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
  size_t whole = digits();
  size_t frac = 0;
  if (i < v.size() && v[i] == '.') {
    ++i;
    frac = digits();
  }
  if (whole + frac == 0) return 0;
  size_t end = i;
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    // The exponent counts only if digits follow it; for "5e" or "5e+" the token ends before the
    // "e" and the result is 5.
    if (digits() > 0) end = i;
  }
  std::string token(v.substr(0, end));
  double d = std::strtod(token.c_str(), nullptr);
  return std::isfinite(d) ? d : 0;
}

// The upload as it streams in: the file part goes to "input" + its
// extension in a new job folder and through the content hasher; small
// fields are kept; other parts are read and dropped.
class Upload {
 public:
  Upload(int64_t limit, bool count_body, std::string boundary)
      : limit_(limit),
        count_body_(count_body),
        boundary_(std::move(boundary)) {}

  // Called at the start of each part; it picks the sink that the following OnData calls write to.
  // Returning false stops the reading, which happens here only when the counted size passes the
  // limit.
  bool OnPart(const httplib::MultipartFormData& part) {
    if (count_body_) {
      // The delimiter line and the part's headers as a form writer sends
      // them, and the line break that ends the part's content.
      counted_ += 2 + boundary_.size() + 2 + 38 + part.name.size() + 2 + 2 + 2;
      if (!part.filename.empty()) counted_ += 13 + part.filename.size();
      if (!part.content_type.empty()) counted_ += 16 + part.content_type.size();
      if (counted_ > limit_) return Refuse(&over_limit_);
    }
    // Reset first, so a part that matches no case below is read and dropped instead of flowing
    // into the previous part's file or field.
    sink_ = Sink::kDiscard;
    if (!part.filename.empty()) {
      // The first part named "file" that carries a file name is taken; later ones are discarded. A
      // refused extension or a failed folder doesn't stop the reading: the sink stays on discard
      // and Refusal reports the reason after the body has ended.
      if (part.name == "file" && !seen_file_) {
        seen_file_ = true;
        filename_ = part.filename;
        ext_ = base::ToLowerASCII(base::ExtensionOf(filename_));
        if (pipeline::CheckExtension(ext_, /*converts_legacy=*/true) &&
            MakeJobFile()) {
          sink_ = Sink::kFile;
        }
      }
      return true;
    }
    // For a repeated field name the first value wins. The pointer stays valid while more fields
    // are added, because std::map doesn't move its nodes.
    if (!fields_.contains(part.name)) {
      field_ = &fields_[part.name];
      sink_ = Sink::kField;
    }
    return true;
  }

  bool OnData(const char* p, size_t n) {
    if (count_body_) {
      counted_ += static_cast<int64_t>(n);
      if (counted_ > limit_) return Refuse(&over_limit_);
    }
    switch (sink_) {
      case Sink::kFile:
        if (!base::WriteAll(fd_.get(), std::string_view(p, n))) {
          write_error_ = base::WriteError(errno, SaveFailed(), "write upload");
          return false;
        }
        hash_.Update(std::string_view(p, n));
        size_ += static_cast<int64_t>(n);
        return true;
      case Sink::kField:
        if (field_->size() + n > kMaxFormFieldBytes)
          return Refuse(&field_too_big_);
        field_->append(p, n);
        return true;
      case Sink::kDiscard:
        return true;
    }
    return true;
  }

  // Why the body was refused while reading.
  base::Phrase ReadCause(int library_status) const {
    if (over_limit_ || library_status == 413) {
      return base::Say("upload.body_over_limit", limit_);
    }
    if (field_too_big_) return base::Say("upload.field_too_large");
    return base::Say("upload.form_broken");
  }

  // After the body was read: the intake's refusal, or an empty phrase to go
  // on. A refusal leaves no job, so the folder made for it goes with what
  // was written into it (a part of a file that filled the disk among it).
  base::Phrase Finish(bool read_ok, int library_status) {
    base::Phrase refusal = Refusal(read_ok, library_status);
    if (!refusal.empty()) DropFolder();
    return refusal;
  }

  base::Phrase Refusal(bool read_ok, int library_status) {
    if (write_error_) return SaveRefusal(*write_error_);
    if (!read_ok || over_limit_ || field_too_big_) {
      return ReadFailed(ReadCause(library_status));
    }
    if (!seen_file_) return base::Say("upload.no_file");
    if (auto known = pipeline::CheckExtension(ext_, /*converts_legacy=*/true);
        !known) {
      return known.error().phrase();
    }
    if (!folder_error_.empty()) return folder_error_;
    if (!create_error_.empty()) return create_error_;
    int fd = fd_.release();
    if (::close(fd) != 0) {
      write_error_ = base::WriteError(errno, SaveFailed(), "close upload");
      return SaveRefusal(*write_error_);
    }
    key_ = hash_.Hex();
    return {};
  }

  // What a failed save of the file was, in `lang` with the system's words,
  // for the log; "" when saving it did not fail.
  std::string SaveFailureDetail(base::Lang lang) const {
    return write_error_ ? LogTextIn(*write_error_, lang) : "";
  }

  // The value of a form field ("" when absent).
  std::string Field(const std::string& name) const {
    auto it = fields_.find(name);
    return it == fields_.end() ? "" : it->second;
  }
  bool HasField(const std::string& name) const {
    return fields_.contains(name);
  }

  const std::string& filename() const { return filename_; }
  const std::string& ext() const { return ext_; }
  const std::string& id() const { return id_; }
  const std::string& root() const { return root_; }
  std::string input() const { return base::JoinPath(root_, kInputStem + ext_); }
  const std::string& key() const { return key_; }
  int64_t size() const { return size_; }

 private:
  // Where the data of the current part goes. kFile implies an open fd_, and kField implies that
  // field_ points to an element of fields_.
  enum class Sink { kDiscard, kFile, kField };

  bool Refuse(bool* flag) {
    *flag = true;
    return false;
  }

  bool MakeJobFile() {
    auto state = base::StateDir();
    if (!state) {
      folder_error_ =
          base::Say("upload.folder_failed_prefix") + state.error().phrase();
      return false;
    }
    for (int attempt = 0; attempt < kFolderAttempts && root_.empty();
         ++attempt) {
      std::string id = NewJobId();
      std::string root = base::JoinPath(*state, kJobDirPrefix + id);
      // A folder that is there already is never taken over: another id.
      if (::mkdir(root.c_str(), kJobFolderMode) == 0) {
        id_ = id;
        root_ = root;
      } else if (errno != EEXIST) {
        break;
      }
    }
    if (root_.empty()) {
      folder_error_ = base::Say("upload.folder_failed");
      return false;
    }
    int fd = ::open(input().c_str(),
                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    kJobFileMode);
    if (fd < 0) {
      // A full disk may refuse the new file already.
      if (base::IsNoSpace(errno)) {
        write_error_ = base::WriteError(errno, SaveFailed(), "create upload");
      } else {
        create_error_ = base::Say("upload.save_failed");
      }
      return false;
    }
    fd_.reset(fd);
    return true;
  }

  // Closes the file before deleting the folder. An empty root_ means no folder was created, so
  // there is nothing to delete.
  void DropFolder() {
    fd_.reset();
    if (!root_.empty()) RemoveAll(root_);
  }

  const int64_t limit_;
  const bool count_body_;
  const std::string boundary_;
  // Stays 0 unless count_body_ is set, that is, for a request without Content-Length.
  int64_t counted_ = 0;
  bool over_limit_ = false;
  bool field_too_big_ = false;

  Sink sink_ = Sink::kDiscard;
  std::map<std::string, std::string> fields_;
  std::string* field_ = nullptr;

  bool seen_file_ = false;
  std::string filename_, ext_;
  std::string id_, root_;
  base::Phrase folder_error_, create_error_;
  std::optional<base::Error> write_error_;
  base::UniqueFd fd_;
  base::Sha256 hash_;
  int64_t size_ = 0;
  std::string key_;
};

// The boundary parameter of a multipart Content-Type, quotes removed.
std::string BoundaryOf(const std::string& content_type) {
  // The parameter name is searched in a lower-case copy because its case is free, but the value is
  // cut from the original text because a boundary is case-sensitive. For `multipart/form-data;
  // Boundary="AbC"; x=1` the result is AbC.
  std::string lower = base::ToLowerASCII(content_type);
  size_t at = lower.find("boundary=");
  if (at == std::string::npos) return "";
  std::string b = content_type.substr(at + 9);
  size_t semi = b.find(';');
  if (semi != std::string::npos) b.resize(semi);
  b = std::string(base::TrimSpace(b));
  if (b.size() >= 2 && b.front() == '"' && b.back() == '"') {
    b = b.substr(1, b.size() - 2);
  }
  return b;
}

}  // namespace

// ---------------------------------------------------------------------------
// Records as JSON.

base::OrderedJson FontHintJson(const FontHint& h, base::Lang lang) {
  base::OrderedJson j = base::OrderedJson::object();
  j["mb"] = h.mb;
  j["size"] = h.size;
  j["names"] = h.names.in(lang);
  j["system"] = h.system;
  if (!h.err.empty()) j["err"] = h.err.in(lang);
  return j;
}

base::OrderedJson JobEntryJson(const JobEntry& r, base::Lang lang) {
  base::OrderedJson j = base::OrderedJson::object();
  j["preset"] = pipeline::LabelIn(r.preset, lang);
  j["origMB"] = r.orig_mb;
  j["newMB"] = r.new_mb;
  j["pct"] = r.pct;
  j["danger"] = r.danger;
  if (!r.warns.empty()) {
    base::OrderedJson warns = base::OrderedJson::array();
    for (const base::Phrase& w : r.warns) warns.push_back(w.in(lang));
    j["warns"] = std::move(warns);
  }
  j["dlUrl"] = r.dl_url;
  j["reportUrl"] = r.report_url;
  if (!r.stage.empty()) j["stage"] = r.stage.in(lang);
  j["prog"] = r.prog;
  j["done"] = r.done;
  if (!r.error.empty()) j["error"] = ShownError(r.error, lang);
  if (r.no_images) j["noImages"] = true;
  if (!r.font_note.empty()) j["fontNote"] = r.font_note.in(lang);
  if (r.font_hint) j["fontHint"] = FontHintJson(*r.font_hint, lang);
  if (r.done && r.error.empty()) {
    j["origBytes"] = r.orig_bytes;
    j["newBytes"] = r.new_bytes;
    if (r.rated >= 0) j["rated"] = r.rated;
  }
  return j;
}

std::string JobStatusJson(const JobRecord& job, base::Lang lang) {
  // The keys in byte order, as a map-built object prints them.
  base::OrderedJson j = base::OrderedJson::object();
  j["baseName"] = job.base_name;
  j["done"] = job.done;
  j["error"] = ShownError(job.error, lang);
  j["pct"] = job.pct;
  j["preparePct"] = job.prepare_pct;
  j["prepareStage"] = job.prepare_stage.in(lang);
  if (job.results.empty()) {
    j["results"] = nullptr;
  } else {
    base::OrderedJson results = base::OrderedJson::array();
    for (const JobEntry& r : job.results) {
      results.push_back(JobEntryJson(r, lang));
    }
    j["results"] = std::move(results);
  }
  j["stage"] = job.stage.in(lang);
  return base::EncodeJson(j);
}

// ---------------------------------------------------------------------------
// The store.

JobStore::JobStore() {
  StoreRegistry& registry = Registry();
  base::MutexLock lock(&registry.mu);
  registry.stores.insert(this);
}

JobStore::~JobStore() {
  StoreRegistry& registry = Registry();
  base::MutexLock lock(&registry.mu);
  registry.stores.erase(this);
}

void JobStore::Add(std::shared_ptr<JobRecord> job) {
  base::MutexLock lock(&mu_);
  // The id is copied first because the pointer is moved from in the next statement. A job with an
  // id already stored replaces the older record.
  std::string id = job->id;
  jobs_[id] = std::move(job);
}

std::shared_ptr<JobRecord> JobStore::Remove(const std::string& id) {
  base::MutexLock lock(&mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return nullptr;
  std::shared_ptr<JobRecord> job = std::move(it->second);
  jobs_.erase(it);
  return job;
}

// Returns shared ownership, so the record stays usable for the caller even if CleanupOld erases it
// from the map meanwhile.
std::shared_ptr<JobRecord> JobStore::Find(const std::string& id) const {
  base::MutexLock lock(&mu_);
  auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : it->second;
}

std::string JobStore::StatusJson(const JobRecord& job, base::Lang lang) const {
  base::MutexLock lock(&job.mu);
  return JobStatusJson(job, lang);
}

void JobStore::MarkFailed(JobRecord& job, const base::Phrase& message) {
  const base::Phrase failed = base::Say("job.stage_failed");
  base::MutexLock lock(&job.mu);
  for (JobEntry& r : job.results) {
    r.stage = failed;
    r.error = message;
    r.done = true;
    r.prog = 100;
  }
  job.error = message;
  job.stage = failed;
  job.pct = 100;
  job.done = true;
  job.done_at = base::Now();
}

void JobStore::MarkDone(JobRecord& job) {
  const base::Phrase done = base::Say("job.stage_done");
  base::MutexLock lock(&job.mu);
  job.done = true;
  job.stage = done;
  job.pct = 100;
  job.done_at = base::Now();
}

void JobStore::MarkCancelled(JobRecord& job) {
  const base::Phrase& message = planner::ErrCancelled().phrase();
  base::MutexLock lock(&job.mu);
  for (JobEntry& r : job.results) {
    r.stage = message;
    r.error = message;
    r.dl_url.clear();
    r.report_url.clear();
    r.done = true;
    r.prog = 100;
  }
  job.error = message;
  job.stage = message;
  job.pct = 100;
  job.prepare_stage = base::Phrase();
  job.done = true;
  job.done_at = base::Now();
}

int JobStore::ActiveCount() const {
  base::MutexLock lock(&mu_);
  int n = 0;
  for (const auto& [id, job] : jobs_) {
    base::MutexLock job_lock(&job->mu);
    if (!job->done) ++n;
  }
  return n;
}

size_t JobStore::Count() const {
  base::MutexLock lock(&mu_);
  return jobs_.size();
}

// Finished jobs age from done_at, or from started_at if that is unset, and unfinished ones from
// started_at against their own limit. An age of exactly the limit doesn't expire yet.
void JobStore::CleanupOld() {
  base::TimePoint now = base::Now();
  base::MutexLock lock(&mu_);
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    const JobRecord& job = *it->second;
    bool expired = false;
    {
      base::MutexLock job_lock(&job.mu);
      if (job.done) {
        base::TimePoint ended = job.done_at.value_or(job.started_at);
        expired = now - ended > kDoneJobTTL;
      } else {
        expired = now - job.started_at > kUnfinishedJobTTL;
      }
    }
    if (!expired) {
      ++it;
      continue;
    }
    // Comes before the erase, since dropping the map's pointer may free the record that job refers
    // to.
    RemoveAll(job.root_dir);
    it = jobs_.erase(it);
  }
}

// Deletes job folders in the state folder that no stored job owns, such as those of an earlier
// process. An upload still being read isn't in the store yet, so min_age is what spares its
// folder; zero or less removes unowned folders of any age.
void JobStore::CleanupOrphans(std::chrono::nanoseconds min_age) {
  auto state = base::StateDir();
  if (!state) return;
  struct Candidate {
    std::string name;
    std::string path;
  };
  std::vector<Candidate> candidates;
  {
    std::error_code ec;
    fs::directory_iterator dir(*state, ec);
    if (ec) return;
    // Job ids start with "j", so other folders that merely share the "papertrim_" prefix aren't
    // touched.
    const std::string prefix = std::string(kJobDirPrefix) + "j";
    for (const auto& entry : dir) {
      std::string name = entry.path().filename().string();
      std::error_code type_ec;
      if (!name.starts_with(prefix) || !entry.is_directory(type_ec) ||
          entry.is_symlink(type_ec)) {
        continue;
      }
      candidates.push_back({name, entry.path().string()});
    }
  }
  base::TimePoint now = base::Now();
  // Held from the ownership check through the removal, so no job can be added for a folder between
  // the two.
  base::MutexLock lock(&mu_);
  for (const Candidate& c : candidates) {
    std::string id = c.name.substr(std::strlen(kJobDirPrefix));
    if (jobs_.contains(id)) continue;
    struct stat st {};
    // The folder list was made before the lock, so each path is examined again: lstat doesn't
    // follow a link put there since, and folders of another user are left alone.
    if (::lstat(c.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid()) {
      continue;
    }
    auto mtime =
        base::TimePoint(std::chrono::duration_cast<base::Clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (min_age <= min_age.zero() || now - mtime > min_age) RemoveAll(c.path);
  }
}

int ActiveJobCount() {
  StoreRegistry& registry = Registry();
  // Keeps stores from being destroyed during the count, as their destructor needs the same lock to
  // unregister.
  base::MutexLock lock(&registry.mu);
  int n = 0;
  for (const JobStore* store : registry.stores) n += store->ActiveCount();
  return n;
}

// ---------------------------------------------------------------------------
// Job threads.

JobThreads::~JobThreads() { JoinAll(); }

// Returns false once JoinAll has closed the list. Each call also collects the threads that have
// finished since the last one, so ended threads don't pile up while the service runs.
bool JobThreads::Start(std::function<void()> task) {
  std::list<Task> finished;
  {
    base::MutexLock lock(&mu_);
    if (closed_) return false;
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      // Taken before the splice, because splicing moves the node into the other list and its
      // successor would then be found there.
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
    auto it = tasks_.emplace(tasks_.end());
    try {
      // The thread reaches mu_ only after this block: `it` is set up by then.
      it->thread = std::thread([this, it, task = std::move(task)] {
        task();
        base::MutexLock done_lock(&mu_);
        it->done = true;
        --running_;
        cv_.SignalAll();
      });
    } catch (...) {
      tasks_.erase(it);
      throw;
    }
    ++running_;
  }
  // Joined after mu_ is released, so waiting for a thread to exit doesn't hold up other tasks that
  // want to mark themselves done.
  for (Task& t : finished) t.thread.join();
  return true;
}

bool JobThreads::WaitIdle(std::chrono::milliseconds timeout) {
  // A fixed deadline on the steady clock: early wake-ups don't extend the wait and a change of the
  // system time doesn't affect it. A timeout of 0 just reports whether anything is running.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  base::MutexLock lock(&mu_);
  while (running_ != 0) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= left.zero()) return false;
    cv_.WaitFor(&mu_, left);
  }
  return true;
}

// Waits without a time limit and must not be called from one of the job threads, which would then
// wait for itself. A second call finds an empty list and returns.
void JobThreads::JoinAll() {
  std::list<Task> all;
  {
    base::MutexLock lock(&mu_);
    closed_ = true;
    all.splice(all.end(), tasks_);
  }
  // A running task still marks its node done under mu_; the node lives in
  // `all` until its thread is joined.
  for (Task& t : all) {
    if (t.thread.joinable()) t.thread.join();
  }
}

// ---------------------------------------------------------------------------
// Small helpers.

std::string NewJobId() {
  // The clock alone can repeat (two uploads in one tick, a clock set back):
  // never issue a value at or below the last one.
  static std::atomic<int64_t> last{0};
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    base::Now().time_since_epoch())
                    .count();
  int64_t prev = last.load();
  int64_t next = 0;
  do {
    // If the last id was 100 and the clock says 90, the next is 101; if it says 250, it is 250.
    // When another thread gets in between, the exchange fails, reloads prev and the value is
    // worked out again.
    next = std::max(now, prev + 1);
  } while (!last.compare_exchange_weak(prev, next));
  return fmt::format("j{}", next);
}

void CompressMethodGuard(const httplib::Request& req, httplib::Response& res) {
  const base::Lang lang = RequestLang(req);
  PlainError(res, 405, base::SayIn(lang, "server.post_only"));
}

// ---------------------------------------------------------------------------
// The service.

int DefaultRunningJobs() {
  const unsigned cpus = std::thread::hardware_concurrency();
  // A quarter of the processors but at least 2: 16 give 4, while 4 give 2. An unknown count,
  // reported as 0, also gives 2.
  return std::max(2, static_cast<int>(cpus / 4));
}

// max_running_ is computed from options_, as the parameter has been moved from by then; this
// relies on options_ being declared before max_running_.
JobService::JobService(RunLog& log, JobOptions options)
    : log_(log),
      options_(std::move(options)),
      max_running_(options_.max_running_jobs > 0 ? options_.max_running_jobs
                                                 : DefaultRunningJobs()),
      cache_(pipeline::DefaultCacheDir()) {}

bool JobService::WaitTurn(std::stop_token stop) {
  // Wakes the waiters under turn_mu_, so that a waiter between its test of
  // `stop` and its wait cannot miss it. Destroyed after the lock below is
  // released: its destructor waits for a callback running elsewhere.
  std::stop_callback wake(stop, [this] {
    base::MutexLock lock(&turn_mu_);
    turn_cv_.SignalAll();
  });
  base::MutexLock lock(&turn_mu_);
  while (running_ >= max_running_ && !stop.stop_requested()) {
    turn_cv_.Wait(&turn_mu_);
  }
  if (stop.stop_requested()) {
    // Another waiter may have been woken in this one's place.
    turn_cv_.Signal();
    return false;
  }
  ++running_;
  return true;
}

bool JobService::TakeConversion(base::Phrase& why) {
  base::MutexLock lock(&convert_mu_);
  if (converting_ && convert_waiting_ >= kMaxConvertWaiting) {
    why = base::Say("upload.converter_busy");
    return false;
  }
  ++convert_waiting_;
  const auto deadline =
      std::chrono::steady_clock::now() + options_.convert_wait;
  while (converting_) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    convert_cv_.WaitFor(&convert_mu_, left);
  }
  --convert_waiting_;
  if (converting_) {
    why = base::Say("upload.converter_wait_timeout");
    return false;
  }
  converting_ = true;
  return true;
}

void JobService::EndConversion() {
  base::MutexLock lock(&convert_mu_);
  converting_ = false;
  convert_cv_.Signal();
}

void JobService::EndTurn() {
  bool last = false;
  {
    base::MutexLock lock(&turn_mu_);
    last = --running_ == 0;
    turn_cv_.Signal();
  }
  // Decoded pictures are kept by the allocator for the next picture; with
  // no job running they go back to the system.
  if (last) base::ReturnFreeMemory();
}

JobService::~JobService() { Close(); }

// Job threads use this service through their captured pointer, so they have to be joined before
// its members are destroyed; the destructor therefore calls this too.
void JobService::Close() { threads_.JoinAll(); }

bool JobService::WaitIdle(std::chrono::milliseconds timeout) {
  return threads_.WaitIdle(timeout);
}

void JobService::FailJob(JobRecord& job, const base::Phrase& message) {
  const base::Lang lang = job.lang;
  log_.LogLine(base::SayIn(lang, "job.log_job_failed", job.id, message));
  store_.MarkFailed(job, message);
}

void JobService::StartJob(const std::shared_ptr<JobRecord>& job,
                          Params params) {
  try {
    bool started = threads_.Start(
        [this, job, params = std::move(params)] { RunJob(job, params); });
    if (!started) {
      FailJob(*job, base::Say("job.internal_fault",
                              base::Say("job.service_closing")));
    }
  } catch (const std::exception& e) {
    // No thread to run on (the system's limit): the job ends at once.
    FailJob(*job, base::Say("job.internal_fault", e.what()));
  }
}

void JobService::HandleCompress(const httplib::Request& req,
                                httplib::Response& res,
                                const httplib::ContentReader& reader) {
  const int64_t limit = kMaxUploadBytes;
  // With a Content-Length the library itself refuses bodies over the limit
  // (set_payload_max_length); a chunked body is counted here.
  const bool count_body = !req.has_header("Content-Length");
  // The refusals' language, and the job's.
  const base::Lang lang = RequestLang(req);

  if (!req.is_multipart_form_data()) {
    int64_t drained = 0;
    reader([&](const char*, size_t n) {
      drained += static_cast<int64_t>(n);
      return drained <= limit;
    });
    JsonErr(res, lang, ReadFailed(base::Say("upload.not_multipart")));
    return;
  }

  // A slot while the body streams in. Refused before the body is read; the
  // connection is closed after the reply, since the body it still carries
  // is not a request.
  struct UploadSlot {
    std::atomic<int>* uploads;
    void Release() {
      if (uploads != nullptr) uploads->fetch_sub(1);
      uploads = nullptr;
    }
    ~UploadSlot() { Release(); }
  } slot{&uploads_};
  if (uploads_.fetch_add(1) >= kMaxUploads) {
    res.set_header("Connection", "close");
    JsonErr(res, lang, base::Say("upload.too_many"));
    return;
  }
  Upload up(limit, count_body,
            BoundaryOf(req.get_header_value("Content-Type")));
  bool read_ok = reader(
      [&up](const httplib::MultipartFormData& part) { return up.OnPart(part); },
      [&up](const char* p, size_t n) { return up.OnData(p, n); });
  slot.Release();
  base::Phrase refusal = up.Finish(read_ok, res.status);
  if (std::string detail = up.SaveFailureDetail(lang); !detail.empty()) {
    log_.LogLine(base::SayIn(lang, "upload.save_failed_prefix") + detail);
  }
  if (!refusal.empty()) {
    JsonErr(res, lang, refusal);
    return;
  }

  auto value = [&](const std::string& name) {
    if (up.HasField(name)) return up.Field(name);
    return req.get_param_value(name);  // the query, as a form parser merges it
  };
  std::string mode = value("mode");
  if (mode.empty()) mode = "all";
  double target = ParseTarget(value("target"));
  bool force = value("force") == "1";
  std::string fonts = value("fonts");
  if (fonts != "auto" && fonts != "all") fonts.clear();

  const std::string& id = up.id();
  const std::string& root = up.root();
  log_.LogLine(base::SayIn(lang, "job.log_received", up.filename(),
                           base::FormatFixed(up.size() / 1e6, 1), mode,
                           base::FormatFixed(target, 0),
                           base::FormatBool(force), id));

  pipeline::IntakeOptions intake;
  pipeline::ConvertFunc convert = options_.convert_legacy;
  if (!convert) {
    // LibreOffice's own words go to the run log only.
    convert = [this, &id, lang](const std::string& path,
                                const std::string& ext) {
      legacyconv::ConvertOptions convert_options;
      convert_options.log = [this, &id, lang](const std::string& line) {
        log_.LogLine(
            base::SayIn(lang, "job.log_legacy_convert_failed", id, line));
      };
      return legacyconv::ConvertWithOptions(path, ext, convert_options);
    };
  }
  intake.convert_legacy =
      [this, convert](const std::string& path,
                      const std::string& ext) -> base::Result<std::string> {
    base::Phrase why;
    if (!TakeConversion(why)) return base::Fail(why);
    struct TurnEnd {
      JobService* service;
      ~TurnEnd() { service->EndConversion(); }
    } turn_end{this};
    return convert(path, ext);
  };
  intake.work_dir = root;
  intake.lang = lang;
  intake.log = [this, &id, lang](const std::string& line) {
    log_.LogLine(base::SayIn(lang, "job.log_line", id, line));
  };
  auto doc = pipeline::Admit(up.input(), up.filename(), up.key(), intake);
  if (!doc) {
    RemoveAll(root);
    JsonErr(res, lang, doc.error().phrase());
    return;
  }
  // A package under a legacy name is kept under the extension of what it is.
  if (doc->path == up.input() && !doc->path.ends_with(doc->ext)) {
    std::string renamed = base::JoinPath(root, kInputStem + doc->ext);
    if (::rename(doc->path.c_str(), renamed.c_str()) == 0) doc->path = renamed;
  }

  auto job = std::make_shared<JobRecord>();
  job->id = id;
  job->started_at = base::Now();
  job->base_name = doc->name;
  job->root_dir = root;
  job->ext = doc->ext;
  job->fonts = fonts;
  job->font_info = doc->fonts;
  job->lang = lang;
  {
    base::MutexLock lock(&job->mu);
    job->stage = base::Say("job.stage_queued");
  }
  store_.Add(job);
  StartJob(job, Params{doc->path, doc->key, pipeline::ModeFromName(mode), force,
                       target});

  res.status = 200;
  res.set_content("{\"ok\":true,\"id\":\"" + id + "\"}", "application/json");
}

}  // namespace server
