// Jobs of the web service: the intake that turns an upload into a job, the
// in-memory job store, the job runner with its preset tasks, the font step
// and the clean-only job, the status and download endpoint, and the
// clean-ups that expire jobs.
//
//   POST /api/compress   multipart form: file, mode, target, force, fonts
//                        -> {"ok":true,"id":"j…"} or a JSON error
//   GET  /api/jobs/<id>  the status object of the job
//   GET  /api/jobs/<id>/dl?p=<path below out>   a result or a report
//
// A job lives in the folder TempDir()/papertrim_<id>: the upload as
// "input.docx" (removed when the job ends), results under "out". Records live
// in memory only; cleanupOldJobs removes a record and its folder one hour
// after the job ended (six hours after it started if it never ends), and
// cleanupOrphanJobs removes job folders that no record owns once they are
// six hours old.
//
// Locks: jobsMu guards the store and every field of every record. It is held
// only for short reads and updates (the clean-ups hold it while they delete
// folders). No log line is written while it is held; fault handlers only try
// it and never wait for it.
#ifndef PAPERTRIM_SERVER_JOBS_H_
#define PAPERTRIM_SERVER_JOBS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "ooxml/ooxml.h"
#include "ooxml/fonts.h"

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

// The path of the intake.
inline constexpr char kCompressPath[] = "/api/compress";
// The subtree of the status and download endpoint.
inline constexpr char kJobsPath[] = "/api/jobs/";

// Embedded fonts that stayed in a result.
struct fontHint {
  std::string MB;      // "mb": total size of the fonts in MB, "%.1f"
  std::string Names;   // "names": the font names joined with "、"
  bool System = false; // "system": every font is a system font
  std::string Err;     // "err", left out when empty: why removal failed
};

// One result entry of a job: a preset run, or the one clean-only run.
struct jobRes {
  std::string Preset;              // "preset": display name
  std::string OrigMB;              // "origMB": "%.1f" MB of the input
  std::string NewMB;               // "newMB": "%.1f" MB of the result
  std::string Pct;                 // "pct": "%.0f" reduction in percent
  int64_t Danger = 0;              // "danger": pictures at RiskDanger
  std::vector<std::string> Warns;  // "warns", left out when empty
  std::string DlURL;               // "dlUrl"
  std::string ReportURL;           // "reportUrl"
  std::string Stage;               // "stage", left out when empty
  int64_t Prog = 0;                // "prog": 0..100
  bool Done = false;               // "done"
  std::string Error;               // "error", left out when empty
  bool NoImages = false;           // "noImages", left out when false
  std::string FontNote;            // "fontNote", left out when empty
  std::optional<fontHint> FontHint;  // "fontHint", left out when none
};

// The job record. Every field is guarded by jobsMu, except ID, BaseName,
// RootDir, Ext, Fonts, fontInfo and StartedAt, which are set before the
// record is registered and never change afterwards.
struct guiJob {
  std::string ID;
  std::string Stage;
  int64_t Pct = 0;  // 0 until the job ends, then 100
  bool Done = false;
  std::string Error;
  std::string BaseName;  // upload's name without folders and extension
  std::vector<jobRes> Results;
  std::string PrepareStage;  // emptied once the shared analysis succeeded
  int64_t PreparePct = 0;
  base::TimePoint StartedAt;
  std::optional<base::TimePoint> DoneAt;
  std::string RootDir;  // the job folder
  std::string Ext;      // ".docx", ".xlsx" or ".pptx" (lower case)
  std::string Fonts;    // "", "auto" or "all"
  std::shared_ptr<const ooxml::FontInfo> fontInfo;  // null: none embedded
};

// The store: job identifier -> record.
extern std::mutex jobsMu;
extern std::map<std::string, std::shared_ptr<guiJob>> jobs;  // GUARDED_BY(jobsMu)

// JSON of the records, keys in field order, empty optional keys left out.
base::OrderedJson fontHintJson(const fontHint& h);
base::OrderedJson jobResJson(const jobRes& r);
// The status object of "/api/jobs/<id>": keys sorted, every key present,
// "results" null while there are no entries. REQUIRES: jobsMu held.
std::string jobStatusJson(const guiJob& job);

// ---------------------------------------------------------------------------
// Intake.

// POST "/api/compress" (the route passes only POSTs here; other methods get
// 405 "POST only" from compressMethodGuard). Streams the file part into
// "input.docx" of a new job folder while hashing it, refuses what is not an
// Office package with the messages of the product, registers the job and
// starts runJob on a thread of its own. Never holds the upload in memory.
void handleCompress(const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader& reader);
// Any method but POST on "/api/compress": plain 405 "POST only".
void compressMethodGuard(const httplib::Request& req, httplib::Response& res);

// The legacy conversion hook: (saved upload, ".doc"/".xls"/".ppt") -> path
// of the converted package, which lies in a folder of its own that the
// caller removes. Defaults to legacyconv::Convert. Thread-safe.
using ConvertFunc = std::function<base::Result<std::string>(
    const std::string& path, const std::string& ext)>;
void SetConvertLegacy(ConvertFunc convert);  // empty: back to the default

// The first n bytes of a file (fewer if it is shorter, none if it cannot be
// opened).
std::string readFileHead(const std::string& path, size_t n);
// Renames src to dst; across file systems copies (dst created or truncated,
// 0666 before umask) and removes src. The first failing step's error.
base::Status moveFile(const std::string& src, const std::string& dst);
// Lower-case hex SHA-256 of a file's content.
base::Result<std::string> fileSha256(const std::string& path);
// PkgExcel -> ".xlsx", PkgPowerPoint -> ".pptx", anything else -> ".docx".
std::string pkgKindExt(ooxml::PkgKind kind);

// A fresh job identifier "j" + nanoseconds since the epoch, strictly
// greater than every identifier issued before in this process.
std::string newJobID();

// ---------------------------------------------------------------------------
// Store upkeep.

// Removes (record and folder) finished jobs whose end lies more than
// kDoneJobTTL back and unfinished ones started more than kUnfinishedJobTTL
// ago. An unfinished job keeps running; only its record is gone.
void cleanupOldJobs();
// Removes folders "papertrim_j…" under the temporary folder that no record
// owns and whose modification time is more than kOrphanJobTTL back.
void cleanupOrphanJobs();
// Number of records not Done.
int activeJobCount();

// Marks the whole job failed: logs "任务 <id> 整体失败: <msg>" and applies
// markJobFailed under jobsMu (waiting for it).
void failAll(guiJob& job, const std::string& msg);
// The same for fault handlers: logs "…整体失败（兜底）…", only tries jobsMu
// and leaves the record alone (logging so) when it is busy.
void failAllNoBlock(guiJob& job, const std::string& msg);
// Every entry and the job itself become failed with `msg`; the job is Done
// with DoneAt now. REQUIRES: jobsMu held.
void markJobFailed(guiJob& job, const std::string& msg);

// ---------------------------------------------------------------------------
// Runner, font step and clean-only job.

// Carries a registered job from its saved input to its results: "clean"
// runs runCleanJob; "balanced" runs the balanced preset; anything else the
// three presets side by side on one shared analysis. Every outcome goes into
// the record and the run log; nothing escapes (faults are caught, logged
// with a stack trace and reported as "内部异常: …").
void runJob(std::shared_ptr<guiJob> job, const std::string& input,
            const std::string& key, const std::string& mode, bool force,
            double target);

// Removal of embedded fonts is wanted: fonts are known, Fonts is not empty,
// and Fonts is "all" or every font is a system font.
bool fontPolicyApplies(const guiJob& job);

struct FontOutcome {
  std::string note;               // for jobRes::FontNote
  std::optional<fontHint> hint;   // for jobRes::FontHint
  std::string newPath;            // the result after removal, or ""
};
// The font step on a finished result: removes the fonts when the policy
// applies (the result file is then replaced by its "_已去字体" sibling), or
// describes the fonts that stay.
FontOutcome applyFonts(const guiJob& job, const std::string& resultPath);
// The font names in order joined with "、".
std::string fontNames(const ooxml::FontInfo& info);
// A file's size, or 0 when it cannot be read.
int64_t fileSizeOf(const std::string& path);
// The clean-only job: a deep-cleaned copy of the input in "out", the font
// step, one entry. Removes the input on every way out.
void runCleanJob(guiJob& job, const std::string& input);

// ---------------------------------------------------------------------------
// Status and downloads.

// "/api/jobs/": the status object, or with "/dl?p=" a file below the job's
// "out" folder (reports inline, results as attachments), with Range and
// If-Modified-Since support; files are streamed.
void handleJob(const httplib::Request& req, httplib::Response& res);
// The ASCII download name: non-ASCII characters (an invalid byte counts as
// one), line feeds, carriage returns, double quotes and backslashes become
// "_"; a name with nothing left but "_" and white space becomes
// "papertrim_output.docx".
std::string sanitizeASCII(std::string_view name);

// ---------------------------------------------------------------------------
// Tests only.

// The record of `id`, or null.
std::shared_ptr<guiJob> findJobForTesting(const std::string& id);
// Waits until every job task started by the intake has ended (or `timeout`
// passed); true when none runs.
bool WaitJobsIdleForTesting(std::chrono::milliseconds timeout);
// Waits for running jobs, then forgets every record and the hooks below.
void ResetJobsForTesting();
// Called at the start of every preset task with the preset value; may
// throw to simulate a fault inside the task.
void SetPresetTaskHookForTesting(std::function<void(int preset)> hook);

}  // namespace server

#endif  // PAPERTRIM_SERVER_JOBS_H_
