#include "app/cli.h"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>

#include "app/batch.h"
#include "app/flags.h"
#include "base/files.h"
#include "base/json.h"
#include "base/memory.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "pipeline/pipeline.h"

namespace app {
namespace {

constexpr int kExitOK = 0;  // every result asked for was made
constexpr int kExitNothingProduced = 1;
constexpr int kExitUsage = 2;
// Some results were made, others not (a file refused, a preset failed):
// a script must not take the batch for complete.
constexpr int kExitSomeFailed = 3;

// How many files may run at once (-j). More than this only adds threads
// waiting for the one memory budget and for the processors.
constexpr int kMaxParallelFiles = 64;

using Clock = std::chrono::steady_clock;

// The cells a terminal gives a code point: two for the wide East Asian
// ranges (the Chinese of messages and of file names), one otherwise.
int CellsOf(char32_t r) {
  const bool wide =
      (r >= 0x1100 && r <= 0x115F) || (r >= 0x2E80 && r <= 0xA4CF) ||
      (r >= 0xAC00 && r <= 0xD7A3) || (r >= 0xF900 && r <= 0xFAFF) ||
      (r >= 0xFE30 && r <= 0xFE4F) || (r >= 0xFF00 && r <= 0xFF60) ||
      (r >= 0xFFE0 && r <= 0xFFE6) || r >= 0x20000;
  return wide ? 2 : 1;
}

// `line` cut to at most `columns` cells, the last one left free so that the
// cursor never wraps.
std::string FitColumns(const std::string& line, int columns) {
  if (columns <= 1) return line;
  int cells = 0;
  for (size_t i = 0; i < line.size();) {
    const base::Rune r = base::DecodeRune(line, i);
    cells += CellsOf(r.value);
    if (cells > columns - 1) return line.substr(0, i);
    i += r.size;
  }
  return line;
}

// ---------------------------------------------------------------------------
// Output: result lines and the live progress line share one lock, so that a
// result never lands in the middle of a progress line. Lines of the files of
// a batch come out in the files' order whatever order they are made in: a
// file's lines are printed as they come while every file before it has
// ended, and held until then otherwise.

class Console {
 public:
  struct File {
    std::string name;  // as the progress line shows it
    int64_t size = 0;  // bytes, for the estimate of the time left
  };

  Console(const CliOutput& o, std::vector<File> files, base::Lang lang)
      : o_(o), lang_(lang), files_(std::move(files)), start_(Clock::now()) {
    held_.resize(files_.size());
    done_.resize(files_.size());
    for (const File& f : files_) bytes_total_ += f.size;
  }

  // Sets one piece of file `file`'s part of the progress line (by key, in
  // first-set order).
  void Progress(size_t file, const std::string& key, std::string text)
      EXCLUDES(mu_) {
    if (!o_.live) return;
    base::MutexLock lock(&mu_);
    auto it = std::find_if(parts_.begin(), parts_.end(), [&](const Part& p) {
      return p.file == file && p.key == key;
    });
    if (it == parts_.end()) {
      parts_.push_back({file, key, std::move(text)});
    } else {
      it->text = std::move(text);
    }
    DrawLocked();
  }
  // Takes one piece off the progress line (shown again with the next update).
  void Drop(size_t file, const std::string& key) EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    std::erase_if(
        parts_, [&](const Part& p) { return p.file == file && p.key == key; });
  }
  // A line about file `file`, in the files' order.
  void Result(size_t file, const std::string& line) EXCLUDES(mu_) {
    Emit(file, o_.out, line);
  }
  void Note(size_t file, const std::string& line) EXCLUDES(mu_) {
    Emit(file, o_.err, line);
  }
  // A line about no file of the batch, at once.
  void Result(const std::string& line) EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    PrintLocked(o_.out, line);
  }
  void Note(const std::string& line) EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    PrintLocked(o_.err, line);
  }
  // File `file` has ended: its held lines and those of the files after it
  // that ended too come out. A skipped file's bytes leave the estimate,
  // which is about the work still to do.
  void FileDone(size_t file, bool skipped) EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    done_[file] = true;
    ++files_done_;
    if (skipped) {
      bytes_total_ -= files_[file].size;
    } else {
      bytes_done_ += files_[file].size;
    }
    std::erase_if(parts_, [&](const Part& p) { return p.file == file; });
    while (next_ < files_.size()) {
      for (const auto& [f, line] : held_[next_]) PrintLocked(f, line);
      held_[next_].clear();
      if (!done_[next_]) break;
      ++next_;
    }
    if (o_.live && files_done_ < files_.size()) DrawLocked();
  }
  // Removes the progress line.
  void End() EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    ClearLocked();
    parts_.clear();
  }

 private:
  struct Part {
    size_t file;
    std::string key;
    std::string text;
  };

  void Emit(size_t file, std::FILE* f, const std::string& line) EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    if (file == next_) {
      PrintLocked(f, line);
    } else {
      held_[file].emplace_back(f, line);
    }
  }
  void PrintLocked(std::FILE* f, const std::string& line) REQUIRES(mu_) {
    ClearLocked();
    std::fputs(line.c_str(), f);
    std::fputc('\n', f);
    std::fflush(f);
  }
  void ClearLocked() REQUIRES(mu_) {
    if (!shown_) return;
    std::fputs("\r\033[K", o_.err);
    std::fflush(o_.err);
    shown_ = false;
  }
  // "3/10 个文件 剩余约 2 分钟  a.docx  均衡推荐 40%  b.docx  分析图片 3/9…".
  void DrawLocked() REQUIRES(mu_) {
    std::string line;
    if (files_.size() > 1) {
      line += base::SayIn(lang_, "cli.progress_files", files_done_,
                          files_.size(), RemainingLocked());
    }
    std::vector<size_t> shown;
    for (const Part& p : parts_) {
      if (std::find(shown.begin(), shown.end(), p.file) != shown.end()) {
        continue;
      }
      shown.push_back(p.file);
      if (!line.empty()) line += "  ";
      line += files_[p.file].name;
      for (const Part& q : parts_) {
        if (q.file == p.file) line += "  " + q.text;
      }
    }
    line = "\r" + FitColumns(line, o_.columns) + "\033[K";
    std::fputs(line.c_str(), o_.err);
    std::fflush(o_.err);
    shown_ = true;
  }
  // Files differ in size, so the time left is told from the bytes of the
  // files done against the bytes of all, at the pace so far.
  std::string RemainingLocked() const REQUIRES(mu_) {
    if (bytes_done_ <= 0) return base::SayIn(lang_, "cli.eta_estimating");
    const double elapsed =
        std::chrono::duration<double>(Clock::now() - start_).count();
    const double left = std::max<int64_t>(0, bytes_total_ - bytes_done_);
    const auto secs = static_cast<int64_t>(
        std::ceil(elapsed * left / static_cast<double>(bytes_done_)));
    if (secs < 60) return base::SayIn(lang_, "cli.eta_seconds", secs);
    if (secs < 3600) {
      return base::SayIn(lang_, "cli.eta_minutes", (secs + 59) / 60);
    }
    return base::SayIn(lang_, "cli.eta_hours", secs / 3600,
                       (secs % 3600 + 59) / 60);
  }

  const CliOutput o_;
  const base::Lang lang_;
  const std::vector<File> files_;
  const Clock::time_point start_;
  base::Mutex mu_;
  std::vector<Part> parts_ GUARDED_BY(mu_);
  bool shown_ GUARDED_BY(mu_) = false;
  // Lines of files after next_, held until every file before them ended.
  std::vector<std::vector<std::pair<std::FILE*, std::string>>> held_
      GUARDED_BY(mu_);
  std::vector<bool> done_ GUARDED_BY(mu_);
  size_t next_ GUARDED_BY(mu_) = 0;  // the first file not ended
  size_t files_done_ GUARDED_BY(mu_) = 0;
  int64_t bytes_total_ GUARDED_BY(mu_) = 0;
  int64_t bytes_done_ GUARDED_BY(mu_) = 0;
};

// One result as a line of -json.
std::string ResultJson(const std::string& input, std::string_view preset,
                       const std::string& output, int64_t orig, int64_t now,
                       int64_t danger, const std::vector<std::string>& warnings,
                       bool skipped) {
  base::OrderedJson j;
  j["input"] = input;
  j["preset"] = preset;
  j["output"] = output;
  j["orig_bytes"] = orig;
  j["new_bytes"] = now;
  j["reduction_percent"] = std::round(pipeline::Reduction(orig, now) * 10) / 10;
  j["at_risk"] = danger;
  j["warnings"] = warnings;
  j["skipped"] = skipped;
  return base::EncodeJson(j);
}

// A refusal or a failure as a line of -json; `preset` "" for one that is
// not a preset's.
std::string ErrorJson(const std::string& input, std::string_view preset,
                      std::string_view error) {
  base::OrderedJson j;
  j["input"] = input;
  if (!preset.empty()) j["preset"] = preset;
  j["error"] = error;
  return base::EncodeJson(j);
}

// What one file's job tells the user in `lang`: result lines (or -json
// objects) on standard output, failures and notes on standard error, and its
// pieces of the progress line.
class CliSink : public pipeline::ProgressSink {
 public:
  CliSink(Console& con, size_t file, std::string name, std::string input,
          bool json, base::Lang lang)
      : con_(con),
        file_(file),
        name_(std::move(name)),
        input_(std::move(input)),
        json_(json),
        lang_(lang) {}

  void Planned(pipeline::JobKind kind,
               const std::vector<std::string>& labels) override {
    kind_ = kind;
    labels_ = labels;
  }
  void AnalysisStarted() override {
    con_.Progress(file_, "analyze", base::SayIn(lang_, "cli.analysing"));
  }
  void AnalysisProgress(int done, int total) override {
    con_.Progress(file_, "analyze",
                  base::SayIn(lang_, "cli.analysing_count", done, total));
  }
  void AnalysisDone(bool) override { con_.Drop(file_, "analyze"); }

  void EntryStarted(size_t i) override {
    if (kind_ == pipeline::JobKind::kClean) {
      con_.Progress(file_, "clean", base::SayIn(lang_, "cli.cleaning"));
      return;
    }
    con_.Progress(file_, Key(i), Shown(i) + " 0%");
  }
  void EntryProgress(size_t i, int done, int total) override {
    int p = total < 1 ? 0 : std::min(99, done * 100 / total);
    con_.Progress(file_, Key(i), fmt::format("{} {}%", Shown(i), p));
  }
  void EntryFinalizing(size_t i) override {
    con_.Progress(file_, Key(i),
                  base::SayIn(lang_, "cli.entry_rebuilding", Shown(i)));
  }

  void EntryDone(size_t i, const pipeline::EntryOutcome& o) override {
    const std::string key = Key(i);
    const std::string shown = Shown(i);
    const bool clean = kind_ == pipeline::JobKind::kClean;
    if (o.status != pipeline::EntryOutcome::Status::kDone) {
      Failure(key, o.unknown_fault ? base::SayIn(lang_, "cli.unknown_fault")
                                   : o.error.in(lang_));
      con_.Progress(file_, key,
                    base::SayIn(lang_, "cli.entry_failed_short", shown));
      return;
    }
    if (!clean) {
      con_.Progress(file_, key,
                    base::SayIn(lang_, "cli.entry_done_short", shown));
    }
    if (json_) {
      con_.Result(file_,
                  ResultJson(input_, key, o.path, o.orig_size, o.new_size,
                             o.danger, Notes(o, lang_), false));
    } else {
      con_.Result(file_, ResultLine(shown, o));
    }
    const std::string tag = clean ? "  " : "  [" + shown + "] ";
    for (const auto& w : o.warnings) {
      con_.Note(file_, tag + (base::Say("cli.note_prefix") + w).in(lang_));
    }
    if (std::optional<base::Phrase> note = FontNote(o.fonts)) {
      con_.Note(file_, tag + note->in(lang_));
    }
    if (!o.html_error.empty()) con_.Note(file_, tag + o.html_error.in(lang_));
    if (!o.json_error.empty()) {
      con_.Note(file_, tag + JsonReportFailure(o).in(lang_));
    }
  }

  // The job's own failure, after it ended.
  void JobFailed(const pipeline::JobOutcome& outcome) {
    const std::string& error = outcome.error.in(lang_);
    if (outcome.clean && !labels_.empty()) {
      Failure(labels_[0], error);
    } else {
      con_.Note(file_, base::SayIn(lang_, "cli.file_failed", name_, error));
      if (json_) con_.Result(file_, ErrorJson(input_, "", error));
    }
  }

  // Every note on a result in `lang`, as -json lists them.
  static std::vector<std::string> Notes(const pipeline::EntryOutcome& o,
                                        base::Lang lang) {
    std::vector<std::string> notes;
    for (const base::Phrase& w : o.warnings) notes.push_back(w.in(lang));
    if (std::optional<base::Phrase> note = FontNote(o.fonts)) {
      notes.push_back(note->in(lang));
    }
    if (!o.html_error.empty()) notes.push_back(o.html_error.in(lang));
    if (!o.json_error.empty()) notes.push_back(JsonReportFailure(o).in(lang));
    return notes;
  }

 private:
  // Entry i's label: the stable name that keys its piece of the progress
  // line and that -json and the record carry.
  std::string Key(size_t i) const {
    return i < labels_.size() ? labels_[i] : "";
  }
  // The same label in the reader's language.
  std::string Shown(size_t i) const { return pipeline::LabelIn(Key(i), lang_); }

  // `label` is the entry's stable label.
  void Failure(const std::string& label, const std::string& msg) {
    con_.Note(file_, base::SayIn(lang_, "cli.entry_failed", name_,
                                 pipeline::LabelIn(label, lang_), msg));
    if (json_) con_.Result(file_, ErrorJson(input_, label, msg));
  }

  std::string ResultLine(const std::string& shown,
                         const pipeline::EntryOutcome& o) const {
    return base::SayIn(
        lang_, "cli.result_line", name_, shown, base::FormatSize(o.orig_size),
        base::FormatSize(o.new_size),
        base::FormatChange(lang_, o.orig_size, o.new_size), o.danger, o.path);
  }

  static base::Phrase JsonReportFailure(const pipeline::EntryOutcome& o) {
    return base::Say("cli.json_report_failed_prefix") + o.json_error;
  }

  // What the font step did, or which fonts stay; nullopt when the document
  // embeds none.
  static std::optional<base::Phrase> FontNote(const pipeline::FontStep& fonts) {
    if (!fonts.saved.empty()) return pipeline::RemovedFontsNote(fonts);
    if (!fonts.error.empty()) {
      return base::Say("cli.fonts_remove_failed_prefix") + fonts.error;
    }
    if (fonts.embedded) {
      return base::Say("cli.fonts_kept", fonts.size, fonts.names);
    }
    return std::nullopt;
  }

  Console& con_;
  const size_t file_;
  const std::string name_;   // the file as lines name it
  const std::string input_;  // the file's path, for -json
  const bool json_;
  const base::Lang lang_;
  // Set by Planned before any entry is reported.
  pipeline::JobKind kind_ = pipeline::JobKind::kPresets;
  std::vector<std::string> labels_;
};

// The files of a run, processed by -j threads that take the next file in
// order.
class Batch {
 public:
  Batch(const CliOptions& opt, const InputScan& scan, Console& con)
      : opt_(opt),
        scan_(scan),
        con_(con),
        dirs_(OutputDirs(scan, opt.out_dir)) {}

  // Processes every file; returns the exit status.
  int Run() {
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t i = next++; i < scan_.inputs.size(); i = next++) File(i);
    };
    const size_t threads = std::min<size_t>(
        static_cast<size_t>(std::max(opt_.jobs, 1)), scan_.inputs.size());
    std::vector<std::thread> pool;
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
    con_.End();
    if (produced_ == 0) return kExitNothingProduced;
    return failed_ ? kExitSomeFailed : kExitOK;
  }

  static std::string Shown(const BatchInput& in) {
    // A file found in a folder is named by its path, since names repeat
    // across folders; one given directly by its name, as always.
    return in.walked ? in.path
                     : std::filesystem::path(in.path).filename().string();
  }

 private:
  void File(size_t i) {
    const BatchInput& in = scan_.inputs[i];
    const std::string& dir = dirs_[i];
    const std::string name = std::filesystem::path(in.path).filename().string();
    const std::string shown = Shown(in);
    std::optional<RecordKey> key;
    // Only a regular file is hashed: opening a named pipe would wait for a
    // writer, and the intake refuses anything else with its own text.
    std::error_code ec;
    auto sum = std::filesystem::is_regular_file(in.path, ec)
                   ? pipeline::ContentKeyOf(in.path)
                   : base::Result<std::string>(base::Fail("not a file"));
    if (sum) {
      key = RecordKey{*sum,           name,       opt_.mode,
                      opt_.target_mb, opt_.force, opt_.fonts};
    }
    // A file's record is read and written by the one thread that runs the
    // file: no two files share an output folder.
    std::vector<RecordEntry> record =
        key ? ReadRecord(dir) : std::vector<RecordEntry>{};
    const RecordEntry* before = key ? FindRecord(record, *key) : nullptr;
    if (before != nullptr && !opt_.overwrite && ResultsExist(dir, *before)) {
      Skipped(i, shown, dir, *before);
      produced_ += static_cast<int64_t>(before->results.size());
      con_.FileDone(i, /*skipped=*/true);
      return;
    }

    // The command line converts nothing and keeps no analysis for later.
    auto doc = pipeline::Admit(in.path, name, key ? key->content_key : "",
                               pipeline::IntakeOptions{});
    if (!doc) {
      const std::string& error = doc.error().message(opt_.lang);
      con_.Note(i, base::SayIn(opt_.lang, "cli.file_failed", in.path, error));
      if (opt_.json) con_.Result(i, ErrorJson(in.path, "", error));
      failed_ = true;
      con_.FileDone(i, false);
      return;
    }
    CliSink sink(con_, i, shown, in.path, opt_.json, opt_.lang);
    pipeline::JobRequest req;
    req.doc = *doc;
    req.mode = pipeline::ModeFromName(opt_.mode);
    req.force = opt_.force;
    req.target_mb = opt_.target_mb;
    req.fonts = opt_.fonts;
    req.out_dir = dir;
    req.lang = opt_.lang;
    pipeline::JobOutcome outcome = pipeline::RunJob(req, sink);
    bool complete = outcome.status == pipeline::JobOutcome::Status::kDone &&
                    !outcome.entries.empty();
    if (outcome.status != pipeline::JobOutcome::Status::kDone) {
      sink.JobFailed(outcome);
    }
    RecordEntry made;
    for (const auto& e : outcome.entries) {
      if (e.status != pipeline::EntryOutcome::Status::kDone) {
        complete = false;
        continue;
      }
      ++produced_;
      made.results.push_back({e.label, e.rel_path, e.orig_size, e.new_size,
                              e.danger, CliSink::Notes(e, opt_.lang)});
    }
    if (!complete) failed_ = true;
    if (complete && key) {
      made.key = *key;
      Record(i, dir, std::move(made), std::move(record));
    }
    con_.FileDone(i, false);
  }

  void Skipped(size_t i, const std::string& shown, const std::string& dir,
               const RecordEntry& entry) {
    if (!opt_.json) {
      std::string line = base::SayIn(opt_.lang, "cli.skipped", shown);
      for (const RecordedResult& r : entry.results) {
        line += " " + base::JoinPath(dir, r.rel_path);
      }
      con_.Result(i, line);
      return;
    }
    for (const RecordedResult& r : entry.results) {
      con_.Result(i, ResultJson(scan_.inputs[i].path, r.preset,
                                base::JoinPath(dir, r.rel_path), r.orig_size,
                                r.new_size, r.danger, r.warnings, true));
    }
  }

  // Puts the results just made into the folder's record, in place of the
  // entry for the same input and options, and drops entries whose results
  // are gone. With -overwrite the results the old entry named go too (those
  // still as they were made; a result made this second under the same name
  // is the new one).
  void Record(size_t i, const std::string& dir, RecordEntry made,
              std::vector<RecordEntry> record) {
    std::vector<RecordedResult> old;
    std::vector<RecordEntry> kept;
    const RecordEntry* prev = FindRecord(record, made.key);
    for (RecordEntry& e : record) {
      if (&e == prev) {
        old = std::move(e.results);
      } else if (ResultsExist(dir, e)) {
        kept.push_back(std::move(e));
      }
    }
    const RecordEntry& mine = kept.emplace_back(std::move(made));
    if (auto ok = WriteRecord(dir, kept); !ok) {
      con_.Note(
          i, base::SayIn(opt_.lang, "cli.record_failed", Shown(scan_.inputs[i]),
                         ok.error().message(opt_.lang)));
      return;
    }
    if (!opt_.overwrite) return;
    for (const RecordedResult& r : old) {
      const bool remade = std::any_of(
          mine.results.begin(), mine.results.end(),
          [&](const RecordedResult& n) { return n.rel_path == r.rel_path; });
      if (remade || !ResultsExist(dir, RecordEntry{{}, {r}})) continue;
      std::error_code ec;
      std::filesystem::remove(std::filesystem::path(dir) / r.rel_path, ec);
    }
  }

  const CliOptions& opt_;
  const InputScan& scan_;
  Console& con_;
  const std::vector<std::string> dirs_;
  std::atomic<int64_t> produced_{0};  // results made or already there
  std::atomic<bool> failed_{false};
};

bool ParseTarget(const std::string& v, double& out) {
  if (v.empty()) return false;
  // strtod sets errno on a range error but does not reset it on success, so an old value would
  // reject a good number.
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(v.c_str(), &end);
  // The end check refuses trailing text such as "12MB", and isfinite refuses "inf" and "nan",
  // which strtod accepts. `out` is written only on success.
  if (errno != 0 || end != v.c_str() + v.size() || !std::isfinite(d) || d < 0) {
    return false;
  }
  out = d;
  return true;
}

// A whole number from 1 to kMaxParallelFiles, in decimal.
bool ParseJobs(const std::string& v, int& out) {
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < 1 ||
      n > kMaxParallelFiles) {
    return false;
  }
  out = n;
  return true;
}

}  // namespace

std::string CliUsage(base::Lang lang) {
  return base::SayIn(lang, "cli.usage_synopsis") + "\n" +
         base::SayIn(lang, "cli.usage_about") + "\n\n" +
         FlagUsage("mode balanced|all|clean",
                   base::SayIn(lang, "cli.usage_mode")) +
         FlagUsage("target MB", base::SayIn(lang, "cli.usage_target")) +
         FlagUsage("force", base::SayIn(lang, "cli.usage_force")) +
         FlagUsage("fonts auto|all|none",
                   base::SayIn(lang, "cli.usage_fonts")) +
         FlagUsage("o DIR", base::SayIn(lang, "cli.usage_out")) +
         FlagUsage("r", base::SayIn(lang, "cli.usage_recursive")) +
         FlagUsage("j N", base::SayIn(lang, "cli.usage_jobs")) +
         FlagUsage("json", base::SayIn(lang, "cli.usage_json")) +
         FlagUsage("overwrite", base::SayIn(lang, "cli.usage_overwrite")) +
         MemoryFlagUsage(lang) +
         FlagUsage("lang zh|en", base::SayIn(lang, "cli.usage_lang")) +
         FlagUsage("h", base::SayIn(lang, "cli.usage_help")) + "\n" +
         // The names of the results' folders and files are the same in
         // every language.
         base::SayIn(lang, "cli.usage_results", "2-均衡推荐", "均衡版",
                     "压缩质量报告.html", "已清除信息") +
         "\n" + base::SayIn(lang, "cli.usage_exit") + "\n";
}

CliArgs ParseCliArgs(const std::vector<std::string>& args, base::Lang lang) {
  CliArgs r;
  r.options.lang = lang;
  // The first error or -h decides the outcome; the scan then goes on for a
  // -lang alone, which names the language of the error or the help wherever
  // it stands.
  bool decided = false;
  auto decide = [&](CliArgs::Outcome outcome, base::Phrase error = {}) {
    if (decided) return;
    decided = true;
    r.outcome = outcome;
    r.error = std::move(error);
  };
  auto fail = [&](base::Phrase error) {
    decide(CliArgs::Outcome::kError, std::move(error));
  };
  FlagScanner scan(args);
  while (!scan.Done()) {
    FlagToken t = scan.Next();
    if (t.kind == FlagToken::Kind::kArgument) {
      r.options.files.push_back(t.text);
      continue;
    }
    if (t.kind == FlagToken::Kind::kEndOfFlags) continue;
    if (t.kind == FlagToken::Kind::kBadSyntax) {
      fail(base::Say("cli.bad_flag_syntax", t.text));
      continue;
    }
    const std::string& name = t.name;
    std::string& value = t.value;
    if (name == "h" || name == "help") {
      decide(CliArgs::Outcome::kHelp);
      continue;
    }
    if (bool* flag = name == "force"       ? &r.options.force
                     : name == "r"         ? &r.options.recursive
                     : name == "json"      ? &r.options.json
                     : name == "overwrite" ? &r.options.overwrite
                                           : nullptr) {
      if (t.has_value && value != "true" && value != "false") {
        fail(base::Say("cli.bad_boolean", base::Quote(value), name));
        continue;
      }
      *flag = !t.has_value || value == "true";
      continue;
    }
    if (name != "mode" && name != "target" && name != "fonts" && name != "o" &&
        name != "mem" && name != "j" && name != "lang") {
      fail(base::Say("cli.unknown_flag", name));
      continue;
    }
    if (auto error = TakeFlagValue(scan, t)) {
      fail(*error);
      continue;
    }
    if (name == "lang") {
      if (std::optional<base::Lang> given = base::ParseLang(value)) {
        r.options.lang = *given;
      } else {
        fail(base::Say("cli.bad_lang", base::Quote(value)));
      }
    } else if (name == "mode") {
      if (value != "balanced" && value != "all" && value != "clean") {
        fail(base::Say("cli.bad_mode", base::Quote(value)));
        continue;
      }
      r.options.mode = value;
    } else if (name == "target") {
      if (!ParseTarget(value, r.options.target_mb)) {
        fail(base::Say("cli.bad_target", base::Quote(value)));
      }
    } else if (name == "j") {
      if (!ParseJobs(value, r.options.jobs)) {
        fail(base::Say("cli.bad_jobs", base::Quote(value), kMaxParallelFiles));
      }
    } else if (name == "mem") {
      if (auto error = ParseMemoryFlag(value, r.options.memory_bytes)) {
        fail(*error);
      }
    } else if (name == "fonts") {
      if (value != "auto" && value != "all" && value != "none") {
        fail(base::Say("cli.bad_fonts", base::Quote(value)));
        continue;
      }
      r.options.fonts = value == "none" ? "" : value;
    } else if (value.empty()) {
      fail(base::Say("cli.empty_out"));
    } else {
      r.options.out_dir = value;
    }
  }
  if (r.options.files.empty()) fail(base::Say("cli.no_input"));
  return r;
}

int RunCli(const CliOptions& opt, const CliOutput& output) {
  if (opt.memory_bytes > 0) base::ProcessBudget().SetCapacity(opt.memory_bytes);
  const InputScan scan = CollectInputs(opt.files, opt.recursive, opt.out_dir);
  std::vector<Console::File> files;
  for (const BatchInput& in : scan.inputs) {
    files.push_back({Batch::Shown(in), in.size});
  }
  CliOutput out = output;
  out.live = output.live && !opt.json;
  Console con(out, std::move(files), opt.lang);
  for (const InputScan::Failure& f : scan.failures) {
    const std::string& message = f.message.in(opt.lang);
    con.Note(base::SayIn(opt.lang, "cli.file_failed", f.path, message));
    if (opt.json) con.Result(ErrorJson(f.path, "", message));
  }
  if (scan.inputs.empty()) {
    if (scan.failures.empty()) {
      con.Note(base::SayIn(opt.lang, "cli.nothing_found"));
    }
    return kExitNothingProduced;
  }
  const int status = Batch(opt, scan, con).Run();
  if (!scan.failures.empty() && status == kExitOK) return kExitSomeFailed;
  return status;
}

int CliMain(const std::vector<std::string>& args) {
  CliArgs parsed = ParseCliArgs(args, base::LangOfEnvironment());
  const base::Lang lang = parsed.options.lang;
  switch (parsed.outcome) {
    case CliArgs::Outcome::kHelp:
      std::fputs(CliUsage(lang).c_str(), stdout);
      return kExitOK;
    case CliArgs::Outcome::kError:
      std::fprintf(stderr, "%s\n%s", parsed.error.in(lang).c_str(),
                   CliUsage(lang).c_str());
      return kExitUsage;
    case CliArgs::Outcome::kRun:
      break;
  }
  CliOutput output{.out = stdout, .err = stderr, .live = ::isatty(2) == 1};
  if (struct winsize ws{}; output.live && ::ioctl(2, TIOCGWINSZ, &ws) == 0) {
    output.columns = ws.ws_col;
  }
  return RunCli(parsed.options, output);
}

}  // namespace app
