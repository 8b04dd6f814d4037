// The job pipeline: everything between "a file to shrink" and "results with
// their reports in a folder", shared by the web service and papertrim-cli.
//
//   auto doc = pipeline::Admit(path, "报告.docx", key, intake_options);
//   if (!doc) return refuse(doc.error().message());   // the user's text
//   pipeline::JobRequest req;
//   req.doc = *doc;
//   req.mode = pipeline::ModeFromName("balanced");
//   req.out_dir = folder;
//   pipeline::JobOutcome done = pipeline::RunJob(req, sink);
//
// Admit checks a saved file the way both front ends do (extension, legacy
// binary files, misnamed packages, encrypted and damaged files) and refuses
// with the product's texts. RunJob carries an admitted document to its
// results: one shared analysis (through an AnalysisCache when given one),
// the presets of the mode side by side, the font step and both reports
// beside every result, or the clean-only job. Results are laid out in
// `out_dir` the same way for every caller:
//
//   out_dir/<preset folder>/<name>_<tag>_<YYYYMMDD_HHMMSS><ext>
//   out_dir/<preset folder>/压缩质量报告.html, quality_report.json
//   out_dir/<name>_已清除信息_<YYYYMMDD_HHMMSS><ext>          (clean-only)
//
// (the font step may replace a result by its "_已去字体" sibling). The
// pipeline never writes to a socket, a console or the run log: it reports
// into a ProgressSink, and the caller renders what it hears.
#ifndef PAPERTRIM_PIPELINE_PIPELINE_H_
#define PAPERTRIM_PIPELINE_PIPELINE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "ooxml/fonts.h"
#include "planner/planner.h"

namespace pipeline {

// ---------------------------------------------------------------------------
// Intake.

// Converts a legacy binary file: (saved file, ".doc"/".xls"/".ppt") -> path
// of the converted package, which lies in a folder of its own that the
// caller removes.
using ConvertFunc = std::function<base::Result<std::string>(
    const std::string& path, const std::string& ext)>;
// Receives one line for a run log.
using LogFunc = std::function<void(const std::string& line)>;

struct IntakeOptions {
  // The service converts legacy binary files; without a converter (the
  // command line) they are refused with advice to save them anew, and a
  // legacy name must hide a known package.
  ConvertFunc convert_legacy;
  // With a converter: the folder where the converted package is kept as
  // "input_legacy" + its extension.
  std::string work_dir;
  // The intake's log lines (conversion, misnamed package); may be empty.
  LogFunc log;
  // The language of those lines. Refusals are Phrases in every language.
  base::Lang lang = base::Lang::kZh;
};

// An admitted document.
struct Document {
  std::string path;  // the file the job reads
  std::string name;  // the name shown in result names and reports, without
                     // its extension
  std::string ext;   // a kind's extension or one of its variants' (".docx",
                     // ".xlsm", ".potx"); a legacy extension only for a
                     // ZIP package of no known kind (with a converter)
  std::string key;   // content key for an AnalysisCache; "" = none
  std::shared_ptr<const ooxml::FontInfo> fonts;  // null: none embedded, or
                                                 // unreadable
};

// Refuses an extension (lower case, with its dot) that the program does not
// take; the text says whether legacy files are converted, and with a
// converter what this system does with them (legacyconv::LegacyNote).
base::Status CheckExtension(std::string_view ext, bool converts_legacy);

// Checks the file at `path`, known to the user as `shown_name` (a file name;
// its extension decides, any letter case), and settles what the job works
// on. `key` is the content key of the file ("" for none); after a legacy
// conversion it is recomputed from the converted package (kept as it was if
// that fails), and the file at `path` is removed.
// Errors, each the text the user sees: the extension refusal of
// CheckExtension; "无法读取文件: …" for a missing or non-regular file;
// "这个文件设置了打开密码，…" for a legacy binary file protected by a
// password (legacyconv::HasOpenPassword; the converter is not called);
// without a converter "旧版 .doc 格式不能直接处理，…" for another legacy
// binary file; with one "旧版 .doc 自动转换失败：" + the converter's error, or
// "转换产物保存失败: " + cause; the password text for an OLE container
// under a new extension; the damaged-file text for anything else that is
// not a ZIP package. Nothing outside `work_dir` is touched.
base::Result<Document> Admit(const std::string& path,
                             std::string_view shown_name, std::string key,
                             const IntakeOptions& options);

// The content key of a file is the lower-case hex SHA-256 of its bytes
// (base::Sha256; the service hashes an upload while saving it).
// The content key of a file, or the system's error ("open <path>: …").
base::Result<std::string> ContentKeyOf(const std::string& path);

// ---------------------------------------------------------------------------
// The shared analysis cache.

// The finished analyses (planner::Shared) of recently processed content,
// keyed by content key, so that a second job on the same file starts
// compressing at once. An analysis keeps reading its package file, so every
// entry owns a private copy "<key><ext>" in the cache's folder; a heartbeat
// file "alive" there marks the folder as in use.
//
// Capacity: before a new entry is added, idle entries (no user) are
// evicted, least recently taken first, until fewer than
// kCacheMaxIdleEntries remain; when an entry becomes idle, the least
// recently taken idle entries are evicted until at most
// kCacheMaxIdleEntries idle ones remain. An evicted entry's copy is deleted
// and, once no job holds its analysis any more, the memory it took is
// handed back to the system (base::ReturnFreeMemory). Entries in use are
// never evicted. The cache never deletes its own folder.
//
// Thread-safe. mu_ covers only map and list work, never a copy or an
// analysis, so analyses of different files run side by side.
class AnalysisCache {
 public:
  // Entries kept when idle.
  static constexpr size_t kCacheMaxIdleEntries = 2;

  struct Handle {
    std::shared_ptr<const planner::Shared> sh;  // never null
    std::string key;                            // give back with Release
    bool from_cache = false;  // taken as it stood: no copy, no analysis, no
                              // progress reported
  };
  struct EntryInfo {
    std::string key;
    std::string file;
    int64_t users = 0;
  };

  // Keeps its copies in `dir` (created when needed).
  explicit AnalysisCache(std::string dir);
  AnalysisCache(const AnalysisCache&) = delete;
  AnalysisCache& operator=(const AnalysisCache&) = delete;

  // The analysis of content `key` (of the file at `input_path`, whose
  // extension is `ext`), taken from the cache or made now: the input is
  // copied to dir()/<key><ext> (unless there) and planner::Prepare runs on
  // the copy with `workers` (0: its own choice) and `progress` (may be
  // empty). Every success takes one use, given back with Release(key).
  // The folder is created (0700, not its parents) when it is missing; one
  // that is a link, not a folder or another user's is not used.
  // Errors: "写分析缓存失败: " + cause (wrapping it) when the folder or the
  // copy fails ("mkdir <dir>: <system error>", "open <path>: …", …);
  // Prepare's error unchanged (its copy is then deleted unless an entry or
  // another analysis of the same content still needs it).
  // A stop asked for through `stop` ends this caller's analysis
  // (planner::Options::stop): it fails with planner::ErrCancelled() and
  // nothing is kept of it.
  base::Result<Handle> Acquire(const std::string& key,
                               const std::string& input_path,
                               std::string_view ext, int workers,
                               const planner::ProgressFunc& progress,
                               std::stop_token stop = {});
  // Gives one use of `key` back; the entry and its copy stay unless idle
  // entries beyond kCacheMaxIdleEntries are evicted (see Capacity). The
  // caller drops its own reference to the analysis first, so that an
  // eviction frees it. Unknown keys and surplus releases are ignored.
  void Release(const std::string& key);

  // Creates the folder as Acquire does if needed and writes "alive" (0600)
  // with the local time in RFC 3339; a symbolic link under that name is
  // never written through. Fails silently.
  void Heartbeat();

  const std::string& dir() const { return dir_; }
  // The entries, least recently taken first.
  std::vector<EntryInfo> Entries() const;

 private:
  struct Entry {
    std::shared_ptr<const planner::Shared> sh;
    std::string file;
    int64_t users = 0;
    base::TimePoint last;
  };
  Handle TakeLocked(const std::string& key, Entry& entry, bool from_cache)
      REQUIRES(mu_);
  // Analyses taken out of the cache; they are destroyed, and the memory the
  // allocator keeps of them handed back, when this goes. Declared before
  // the lock guard so that this happens without mu_ held.
  struct Evicted {
    Evicted() = default;
    Evicted(const Evicted&) = delete;
    Evicted& operator=(const Evicted&) = delete;
    ~Evicted();
    std::vector<std::shared_ptr<const planner::Shared>> analyses;
  };
  // Evicts idle entries, least recently taken first, while more than
  // `keep_entries` entries or more than `keep_idle` idle ones remain (and an
  // idle one is left); removes their copies unless an analysis reads them.
  void EvictLocked(size_t keep_entries, size_t keep_idle, Evicted& evicted)
      REQUIRES(mu_);
  void EndAnalysisLocked(const std::string& key) REQUIRES(mu_);

  const std::string dir_;
  mutable base::Mutex mu_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mu_);
  std::vector<std::string> order_ GUARDED_BY(mu_);  // least recent first
  // Analyses in progress per key. They read the copy an entry for the same
  // key would own, so neither eviction nor a failed analysis deletes it
  // meanwhile.
  std::map<std::string, int> analysing_ GUARDED_BY(mu_);
};

// A new cache folder for this process, made now in the private state folder
// (base::StateDir) under a name no folder had before:
// "papertrim_cache_<pid>_" + six random characters, mode 0700. When it
// cannot be made (a full disk), the name "papertrim_cache_<pid>" there,
// which the cache makes when it first needs it.
std::string DefaultCacheDir();

// Deletes the cache folders ("papertrim_cache_…": folders, not links, of
// this user) beside `own_dir`, except `own_dir` itself. Fails silently.
// REQUIRES: the caller holds the service's instance lock, so that no other
// process uses any of them: they are left over from processes that ended.
void RemoveOrphanCaches(const std::string& own_dir);

// ---------------------------------------------------------------------------
// Jobs.

// "clean" is the clean-only job, "balanced" the balanced preset alone,
// anything else the three presets.
enum class Mode { kAll, kBalanced, kClean };
Mode ModeFromName(std::string_view name);

// What the job makes: preset runs, or the one clean-only entry.
enum class JobKind { kPresets, kClean };

// The font step's outcome on one result.
struct FontStep {
  bool embedded = false;    // the document embeds fonts (else nothing below)
  int64_t bytes = 0;        // what the font files take up in the result (their
                            // stored bytes)
  std::string size;         // the same as FormatSize writes it
  base::Phrase names;       // their names in order, joined with "、"
                            // (", " in English)
  bool all_system = false;  // every one is a system font
  std::string saved;        // not "": removed; how much smaller the file
                            // got, as FormatSize writes it
  base::Phrase error;       // removal was wanted and failed (result kept)
};
// "已移除嵌入字体（<names>），省约 <saved>" after a removal, else empty.
base::Phrase RemovedFontsNote(const FontStep& fonts);

// An entry's label in `lang`. Labels are the Chinese names the entries have
// always had ("均衡推荐", "只清文件信息", ...); they stay so in the
// records scripts keep and in the outcome, and are shown in the reader's
// language (the page, the reports, a job's lines of the run log). A label
// that is none of the entries' shows as it is.
std::string LabelIn(std::string_view label, base::Lang lang);

// (1 - now / orig) * 100; 0 when orig < 1. Negative when the result grew.
double Reduction(int64_t orig, int64_t now);

// One entry's end.
struct EntryOutcome {
  enum class Status { kDone, kFailed, kNoImages, kFault };
  Status status = Status::kDone;
  std::string label;  // the preset's label, or the clean-only entry's name
  // Not kDone: the entry's message ("方案失败: …", the no-pictures text,
  // "内部异常: …", "创建目录失败: …").
  base::Phrase error;
  bool unknown_fault = false;  // kFault from something not a std::exception

  // kDone:
  std::string path;        // the result (after the font step)
  std::string rel_path;    // the result below out_dir, "/"-separated
  std::string report_rel;  // the HTML report below out_dir; "" when clean
  int64_t orig_size = 0;   // bytes of the input
  int64_t new_size = 0;    // bytes of the result
  int64_t danger = 0;      // pictures at RiskLevel::kDanger
  int64_t rated = -1;      // pictures replaced and rated; -1: a clean-only
                           // entry, which rates nothing
  std::vector<base::Phrase> warnings;
  FontStep fonts;
  base::Phrase html_error;  // the HTML report's write error, if any
  base::Phrase json_error;  // the JSON report's write error, if any
};

struct JobOutcome {
  enum class Status { kDone, kFailed, kFault, kCancelled };
  Status status = Status::kDone;
  // kFailed, kFault: the job-wide message ("分析文档失败: …",
  // "清除文件信息失败: …", "创建目录失败: …", "内部异常: …"); kCancelled:
  // "已取消".
  base::Phrase error;
  bool clean = false;  // ran as a clean-only job (by mode or for fonts)
  std::vector<EntryOutcome> entries;  // every entry that ended, in order
};

// What a job reports while it runs. The job's thread, its preset threads and
// the engine's picture threads call it, several at once: an implementation
// locks what it shares. Entry indexes refer to the last Planned list. The
// default implementations ignore everything.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  // One line of the job's story for a run log (no job name in it), in the
  // request's language.
  virtual void Log(const std::string& /*line*/) {}
  // The job's entries, replacing any before: one label per preset in
  // order, or the clean-only entry's name (also when a job without pictures
  // turns into a clean-only job to drop its fonts).
  virtual void Planned(JobKind /*kind*/,
                       const std::vector<std::string>& /*labels*/) {}
  // The shared analysis starts; counts of analysed pictures follow in no
  // fixed order; then it is done.
  virtual void AnalysisStarted() {}
  virtual void AnalysisProgress(int /*done*/, int /*total*/) {}
  virtual void AnalysisDone(bool /*from_cache*/) {}
  // The n preset runs start side by side.
  virtual void PresetsStarted(int /*n*/) {}
  // Entry i starts its work; compressed-picture counts (in no fixed order);
  // the package rebuild.
  virtual void EntryStarted(size_t /*i*/) {}
  virtual void EntryProgress(size_t /*i*/, int /*done*/, int /*total*/) {}
  virtual void EntryFinalizing(size_t /*i*/) {}
  // Entry i ended.
  virtual void EntryDone(size_t /*i*/, const EntryOutcome& /*outcome*/) {}
};

struct JobRequest {
  Document doc;
  Mode mode = Mode::kAll;
  bool force = false;    // a target may cost clarity
  double target_mb = 0;  // 0: none; 1 MB is 10^6 bytes
  std::string fonts;     // "", "auto" or "all": which embedded fonts go
  std::string out_dir;   // created if missing
  // The language of the reports and of the lines the sink's Log receives;
  // the outcome's texts are Phrases in every language.
  base::Lang lang = base::Lang::kZh;
  // Shares the analysis with other jobs; null: the job analyses the document
  // itself and keeps nothing. Must outlive the call.
  AnalysisCache* cache = nullptr;
  // When the job began, for the last log line; unset: when RunJob began.
  std::optional<base::TimePoint> started;
  // Test seams, called on entering the job and every preset run; may throw
  // to stand for a fault there.
  std::function<void()> job_hook;
  std::function<void(planner::Preset)> preset_hook;
  // Asked for from any thread to stop the job: no further step or picture
  // starts (a shared analysis in progress ends first, since other jobs may
  // wait for it), and the job ends kCancelled. Empty: never stops.
  std::stop_token stop;
};

// Runs the job to its end on the calling thread (preset runs on threads of
// their own, joined before it returns) and reports into `sink`. Never throws:
// a fault inside a preset run fails that entry alone ("内部异常: …"), a fault
// elsewhere the job (kFault). The input file is never removed. Fonts are
// removed when `fonts` is "all", or "auto" and every embedded font is a
// system font; a document without pictures whose fonts go becomes a
// clean-only job. A job whose stop was asked for before it ended is
// kCancelled whatever its entries did; what it wrote stays for the caller to
// remove.
JobOutcome RunJob(const JobRequest& request, ProgressSink& sink);

}  // namespace pipeline

#endif  // PAPERTRIM_PIPELINE_PIPELINE_H_
