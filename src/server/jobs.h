// Jobs of the web service: the intake that turns an upload into a job, the
// job store, the runner that carries a job through the pipeline and renders
// its progress into the record, the status and download endpoint, and the
// clean-ups that expire jobs.
//
//   POST /api/compress   multipart form: file, mode, target, force, fonts
//                        -> {"ok":true,"id":"j…"} or a JSON error
//   GET  /api/jobs/<id>  the status object of the job
//   GET  /api/jobs/<id>/dl?p=<path below out>   a result or a report
//   GET  /api/batch.zip?jobs=<id>,<id>…[&preset=<name>]   the results of
//                        those jobs in one ZIP
//   POST /api/jobs/<id>/cancel  stops an unfinished job: its folder goes,
//                        its status ends as "已取消"
//   DELETE /api/jobs/<id>  the job's folder and record go now (an
//                        unfinished job is stopped first); the status is
//                        then 404 like an expired job's
//
// A job lives in the folder "papertrim_<id>" of the private state folder
// (base::StateDir), created anew for it with mode 0700: the upload as
// "input" + the extension of its name, lower case ("input.xlsx"; a
// converted legacy file as "input_legacy.docx"; removed when the job ends),
// mode 0600, results under "out" as the pipeline lays them out, made
// private (files 0600, folders 0700) as each entry ends. Records live in
// memory only; JobStore::CleanupOld removes a record and its folder one hour
// after the job ended (six hours after it started if it never ends), and
// CleanupOrphans removes job folders that no record owns once they are six
// hours old, or all of them at the service's start.
//
// Locks: a JobStore's mu_ guards its map; a record's own mu guards the
// record's changing fields. The store takes a record's lock while it holds
// its own (to count and expire jobs), never the other way round. Both are
// held only for short reads and updates (the clean-ups hold the store's
// while they delete folders); nothing logs or waits while holding either.
// The run log's lock is always taken after them, never before.
#ifndef PAPERTRIM_SERVER_JOBS_H_
#define PAPERTRIM_SERVER_JOBS_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "ooxml/fonts.h"
#include "pipeline/pipeline.h"
#include "server/runlog.h"

namespace httplib {
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace server {

// The largest request body the intake reads: 600 MiB, multipart framing
// included. Office documents with many full-size photos reach a few hundred
// MB; anything larger is refused before it fills the disk.
inline constexpr int64_t kMaxUploadBytes = 629145600;
// The largest value of a plain form field (mode, target, force, fonts are a
// few bytes each).
inline constexpr size_t kMaxFormFieldBytes = 64 * 1024;
// A finished job is kept this long after it ended, an unfinished one this
// long after it started; folders without a record are removed at this age.
inline constexpr std::chrono::hours kDoneJobTTL{1};
inline constexpr std::chrono::hours kUnfinishedJobTTL{6};
inline constexpr std::chrono::hours kOrphanJobTTL{6};

// Job folders are this and the job's identifier.
inline constexpr char kJobDirPrefix[] = "papertrim_";

// The path of the intake.
inline constexpr char kCompressPath[] = "/api/compress";
// The subtree of the status and download endpoint.
inline constexpr char kJobsPath[] = "/api/jobs/";
// The results of several jobs in one ZIP.
inline constexpr char kBatchZipPath[] = "/api/batch.zip";
// Jobs one batch download may name: more than the page ever sends (it
// sends the files of one batch), few enough that the query stays far below
// the 8 KB of a request line.
inline constexpr size_t kMaxBatchJobs = 200;

// The records keep every text for the user as a Phrase, in every language;
// the JSON shows each in the language of the request that reads it, so that
// a page that switches its language sees the job's texts switch at once.

// Embedded fonts that stayed in a result.
struct FontHint {
  std::string mb;       // "mb": what the fonts take up in the result, "%.1f"
                        // MB (kept for scripts that read it)
  std::string size;     // "size": the same as base::FormatSize writes it
                        // ("1.2 MB", "300 KB"), what the page shows
  base::Phrase names;   // "names": the font names joined with "、"
                        // (", " in English)
  bool system = false;  // "system": every font is a system font
  base::Phrase err;     // "err", left out when empty: why removal failed
};

// One result entry of a job: a preset run, or the one clean-only run.
struct JobEntry {
  std::string preset;   // "preset": the entry's label (pipeline::LabelIn
                        // shows it in the reader's language)
  std::string orig_mb;  // "origMB": "%.1f" MB of the input
  std::string new_mb;   // "newMB": "%.1f" MB of the result
  std::string pct;      // "pct": "%.0f" reduction in percent
  int64_t danger = 0;   // "danger": pictures at RiskLevel::kDanger
  std::vector<base::Phrase> warns;  // "warns", left out when empty
  std::string dl_url;               // "dlUrl"
  std::string report_url;           // "reportUrl"
  base::Phrase stage;               // "stage", left out when empty
  int64_t prog = 0;                 // "prog": 0..100
  bool done = false;                // "done"
  base::Phrase error;      // "error", left out when empty; paths under the
                           // state folder are cut to file names when shown
  bool no_images = false;  // "noImages", left out when false
  base::Phrase font_note;  // "fontNote", left out when empty
  std::optional<FontHint> font_hint;  // "fontHint", left out when none
  int64_t orig_bytes = 0;             // "origBytes": the input's size
  int64_t new_bytes = 0;              // "newBytes": the result's size
  int64_t rated = -1;    // "rated": pictures replaced and rated; left out
                         // (-1) where nothing is rated (clean-only)
  std::string rel_path;  // the result below the job's "out" folder; "" when
                         // there is none (not in the status object)
};

// The job record. The fields up to lang are set before the record is added
// to a store and never change afterwards; the others are read and written
// under the record's mu.
struct JobRecord {
  std::string id;
  std::string base_name;  // upload's name without folders and extension
  base::TimePoint started_at;
  std::string root_dir;  // the job folder
  std::string ext;       // ".docx", ".xlsx" or ".pptx" (lower case)
  std::string fonts;     // "", "auto" or "all"
  std::shared_ptr<const ooxml::FontInfo> font_info;  // null: none embedded
  // The language of the upload's request: the job's reports and its lines
  // in the run log are written in it.
  base::Lang lang = base::Lang::kZh;
  // Asked for by a cancel or a delete, from any thread; the job's threads
  // watch its tokens. Thread-safe in itself.
  std::stop_source stop;

  // Taken after the lock of the store that holds the record.
  mutable base::Mutex mu;
  base::Phrase stage GUARDED_BY(mu);
  int64_t pct GUARDED_BY(mu) = 0;  // 0 until the job ends, then 100
  bool done GUARDED_BY(mu) = false;
  base::Phrase error GUARDED_BY(mu);  // shown as JobEntry::error is
  std::vector<JobEntry> results GUARDED_BY(mu);
  // Emptied once the shared analysis succeeded.
  base::Phrase prepare_stage GUARDED_BY(mu);
  int64_t prepare_pct GUARDED_BY(mu) = 0;
  std::optional<base::TimePoint> done_at GUARDED_BY(mu);
};

// JSON of the records with their texts in `lang`, keys in field order,
// empty optional keys left out.
base::OrderedJson FontHintJson(const FontHint& h, base::Lang lang);
base::OrderedJson JobEntryJson(const JobEntry& r, base::Lang lang);
// The status object of "/api/jobs/<id>" in `lang`: keys sorted, every key
// present, "results" null while there are no entries.
std::string JobStatusJson(const JobRecord& job, base::Lang lang)
    REQUIRES(job.mu);

// The job records of one service: identifier -> record. Thread-safe.
class JobStore {
 public:
  JobStore();
  ~JobStore();
  JobStore(const JobStore&) = delete;
  JobStore& operator=(const JobStore&) = delete;

  // Adds (or replaces) the record under its ID.
  void Add(std::shared_ptr<JobRecord> job) EXCLUDES(mu_);
  // Takes the record of `id` out of the store and returns it; null when
  // there is none. Its folder stays: the caller removes it outside the lock.
  std::shared_ptr<JobRecord> Remove(const std::string& id) EXCLUDES(mu_);
  // The record of `id`, or null.
  std::shared_ptr<JobRecord> Find(const std::string& id) const EXCLUDES(mu_);
  // JobStatusJson of a record in `lang`, taken under the record's lock.
  std::string StatusJson(const JobRecord& job, base::Lang lang) const
      EXCLUDES(job.mu);
  // Every entry and the job itself become failed ("失败") with `message`;
  // the job is Done with done_at now. Takes the record's lock, waiting for
  // it: a fault never leaves it held, since every holder releases it on the
  // way out.
  void MarkFailed(JobRecord& job, const base::Phrase& message) EXCLUDES(job.mu);
  // The job ended: Done, Stage "完成", Pct 100, done_at now.
  void MarkDone(JobRecord& job) EXCLUDES(job.mu);
  // The job was stopped and its files are gone: the job and every entry
  // become "已取消" (stage and error), their links are dropped, Done with
  // done_at now.
  void MarkCancelled(JobRecord& job) EXCLUDES(job.mu);
  // Number of records not Done.
  int ActiveCount() const EXCLUDES(mu_);
  // Number of records.
  size_t Count() const EXCLUDES(mu_);

  // Removes (record and folder) finished jobs whose end lies more than
  // kDoneJobTTL back and unfinished ones started more than kUnfinishedJobTTL
  // ago. An unfinished job keeps running; only its record is gone.
  void CleanupOld() EXCLUDES(mu_);
  // Removes folders "papertrim_j…" of the private state folder (folders,
  // not links, of this user) that no record owns and whose modification
  // time is more than `min_age` back (any, for zero). Lists the folder
  // before taking mu_. The service's start passes zero: it holds the
  // instance lock, so no other service of this user owns any of them.
  void CleanupOrphans(std::chrono::nanoseconds min_age = kOrphanJobTTL)
      EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  std::map<std::string, std::shared_ptr<JobRecord>> jobs_ GUARDED_BY(mu_);
};

// Unfinished jobs of every JobStore alive in the process. The update
// install ends the process, so it asks about all of them. Takes the stores'
// locks one at a time.
int ActiveJobCount();

// Threads of running jobs, joined before the objects they use go.
class JobThreads {
 public:
  JobThreads() = default;
  ~JobThreads();  // JoinAll()
  JobThreads(const JobThreads&) = delete;
  JobThreads& operator=(const JobThreads&) = delete;

  // Runs `task` on a thread of its own; threads that have finished are
  // joined first. False after JoinAll began; throws std::system_error when
  // the system has no thread to give.
  bool Start(std::function<void()> task) EXCLUDES(mu_);
  // Waits until no task runs (or `timeout` passed); true when none runs.
  bool WaitIdle(std::chrono::milliseconds timeout) EXCLUDES(mu_);
  // Refuses new tasks and joins every thread, waiting for running tasks to
  // end. Idempotent.
  void JoinAll() EXCLUDES(mu_);

 private:
  struct Task {
    std::thread thread;
    bool done = false;  // under mu_, like the list that holds the task
  };
  base::Mutex mu_;
  base::CondVar cv_;  // signalled when a task ends
  std::list<Task> tasks_ GUARDED_BY(mu_);
  int running_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

// What a service may change of how its jobs run.
struct JobOptions {
  // Converts legacy binary uploads; empty: legacyconv::Convert.
  pipeline::ConvertFunc convert_legacy;
  // Tests: called on entering every job task, and every preset task with
  // the preset value; may throw to stand for a fault there.
  std::function<void()> job_task_hook;
  std::function<void(int preset)> preset_task_hook;
  // Jobs that run at once; the others wait their turn ("排队中…"). 0:
  // DefaultRunningJobs().
  int max_running_jobs = 0;
  // How long an upload waits for the legacy converter, which runs one
  // conversion at a time (each is an office suite of its own, hundreds of
  // megabytes for up to two minutes).
  std::chrono::milliseconds convert_wait = std::chrono::seconds(150);
};

// Uploads beyond this many waiting for the converter are refused at once.
inline constexpr int kMaxConvertWaiting = 4;
// Uploads whose bodies stream in at once; each holds a request thread for
// its whole transfer. The page sends one file at a time.
inline constexpr int kMaxUploads = 4;

// Two jobs at once on a small machine (a short job does not wait long
// behind a long one), a quarter of the logical processors on a large one:
// each job already runs its presets and pictures side by side.
int DefaultRunningJobs();

// The jobs of one service: intake, store, runner threads and the shared
// analysis cache (in pipeline::DefaultCacheDir() as it is when constructed).
// Reports into `log`, which must outlive it. The handlers may run on any
// number of threads at once.
class JobService {
 public:
  explicit JobService(RunLog& log, JobOptions options = {});
  ~JobService();  // Close()
  JobService(const JobService&) = delete;
  JobService& operator=(const JobService&) = delete;

  // POST "/api/compress" (the route passes only POSTs here; other methods
  // get 405 "POST only" from CompressMethodGuard). Streams the file part into
  // "input" + its extension in a new job folder while hashing it, refuses
  // what the pipeline's intake refuses (the folder is then removed),
  // registers the job and runs it on a thread of its own. Never holds the
  // upload in memory. Refusals are in the request's language (RequestLang),
  // and the job takes it as its own (JobRecord::lang).
  void HandleCompress(const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& reader);
  // "/api/jobs/": the status object (its texts in the language this request
  // asks for), or with "/dl?p=" a file below the
  // job's "out" folder (reports inline, results as attachments), with Range
  // and If-Modified-Since support; files are streamed. POST ".../cancel"
  // and DELETE of the job as the list at the top of this file says; both
  // answer {"ok":true} at once and leave the stopping to the job's thread
  // (404 for an unknown job; a cancel of a finished job answers
  // {"ok":false,"error":"任务已结束，无法取消"}; other methods on
  // ".../cancel" 405 "POST only").
  void HandleJob(const httplib::Request& req, httplib::Response& res);
  // GET or HEAD "/api/batch.zip?jobs=<id>,<id>…[&preset=<name>]": the
  // results of those jobs (of the preset whose display name, in any
  // language the program speaks, is given, else every result of each job), each
  // from the job's own "out" folder, in one ZIP of stored entries named
  // "Papertrim_批量结果_<YYYYMMDD_hhmmss>.zip", names inside made unique. The
  // ZIP is written to a private folder of the state folder, which is removed as
  // soon as the file is open: nothing of it stays once the reply is sent (or
  // the service restarts). HEAD only checks. Refusals, plain text: 405 for
  // other methods; 400 "missing jobs", "too many jobs" (over kMaxBatchJobs),
  // "bad job id" (not "j" and digits); 404 "404 page not found" for a job this
  // service does not know (or no longer: expired) or a result file that is
  // gone, and when the jobs have no result (of that preset).
  void HandleBatchZip(const httplib::Request& req, httplib::Response& res);

  // Waits until every job task has ended (or `timeout` passed); true when
  // none runs.
  bool WaitIdle(std::chrono::milliseconds timeout);
  // Refuses further jobs and waits for the running ones (stopped ones
  // included) to end. REQUIRES:
  // no handler runs any more (the HTTP server was stopped). Idempotent.
  void Close();

  JobStore& store() { return store_; }
  pipeline::AnalysisCache& cache() { return cache_; }

 private:
  struct Params {
    std::string input;  // the file the job reads (removed when it ends)
    std::string key;    // content key
    pipeline::Mode mode = pipeline::Mode::kAll;
    bool force = false;
    double target = 0;
  };
  void StartJob(const std::shared_ptr<JobRecord>& job, Params params);
  // Carries a registered job through the pipeline; every outcome goes into
  // the record and the run log; nothing escapes.
  void RunJob(const std::shared_ptr<JobRecord>& job, const Params& params);
  // Logs "任务 <id> 整体失败: <message>" (in the job's language) and marks
  // the job failed.
  void FailJob(JobRecord& job, const base::Phrase& message);
  // The cancel and delete requests of HandleJob.
  // Replies in `lang`.
  void CancelJob(const std::shared_ptr<JobRecord>& job, base::Lang lang,
                 httplib::Response& res);
  void DeleteJob(const std::string& id, base::Lang lang,
                 httplib::Response& res);

  // Waits for a turn to run (at most max_running_ at once) and gives it
  // back; the last job to end hands freed memory back to the system. False
  // (no turn taken) when `stop` was asked for before the turn came.
  bool WaitTurn(std::stop_token stop) EXCLUDES(turn_mu_);
  void EndTurn() EXCLUDES(turn_mu_);

  // The converter's turn: true when it was taken (call EndConversion
  // afterwards); false when too many wait or the wait ran out, with the
  // refusal in `why`.
  bool TakeConversion(base::Phrase& why) EXCLUDES(convert_mu_);
  void EndConversion() EXCLUDES(convert_mu_);

  RunLog& log_;
  const JobOptions options_;
  const int max_running_;
  base::Mutex convert_mu_;
  base::CondVar convert_cv_;
  bool converting_ GUARDED_BY(convert_mu_) = false;
  int convert_waiting_ GUARDED_BY(convert_mu_) = 0;
  std::atomic<int> uploads_{0};
  base::Mutex turn_mu_;
  base::CondVar turn_cv_;
  int running_ GUARDED_BY(turn_mu_) = 0;
  JobStore store_;
  pipeline::AnalysisCache cache_;
  JobThreads threads_;  // last: joined before the store and cache go
};

// Any method but POST on "/api/compress": plain 405 "POST only".
void CompressMethodGuard(const httplib::Request& req, httplib::Response& res);

// The ASCII download name: non-ASCII characters (an invalid byte counts as
// one), line feeds, carriage returns, double quotes and backslashes become
// "_"; a name with nothing left but "_" and white space becomes
// "papertrim_output.docx".
std::string SanitizeAscii(std::string_view name);

// A fresh job identifier "j" + nanoseconds since the epoch, strictly
// greater than every identifier issued before in this process.
std::string NewJobId();

}  // namespace server

#endif  // PAPERTRIM_SERVER_JOBS_H_
