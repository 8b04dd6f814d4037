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
// ranges (the Chinese of every message), one otherwise.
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

  Console(const CliOutput& o, std::vector<File> files)
      : o_(o), files_(std::move(files)), start_(Clock::now()) {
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
      line += fmt::format("{}/{} 个文件 {}", files_done_, files_.size(),
                          RemainingLocked());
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
    if (bytes_done_ <= 0) return "剩余时间估算中";
    const double elapsed =
        std::chrono::duration<double>(Clock::now() - start_).count();
    const double left = std::max<int64_t>(0, bytes_total_ - bytes_done_);
    const auto secs = static_cast<int64_t>(
        std::ceil(elapsed * left / static_cast<double>(bytes_done_)));
    if (secs < 60) return fmt::format("剩余约 {} 秒", secs);
    if (secs < 3600) return fmt::format("剩余约 {} 分钟", (secs + 59) / 60);
    return fmt::format("剩余约 {} 小时 {} 分钟", secs / 3600,
                       (secs % 3600 + 59) / 60);
  }

  const CliOutput o_;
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

// What one file's job tells the user: result lines (or -json objects) on
// standard output, failures and notes on standard error, and its pieces of
// the progress line.
class CliSink : public pipeline::ProgressSink {
 public:
  CliSink(Console& con, size_t file, std::string name, std::string input,
          bool json)
      : con_(con),
        file_(file),
        name_(std::move(name)),
        input_(std::move(input)),
        json_(json) {}

  void Planned(pipeline::JobKind kind,
               const std::vector<std::string>& labels) override {
    kind_ = kind;
    labels_ = labels;
  }
  void AnalysisStarted() override {
    con_.Progress(file_, "analyze", "正在分析文档图片…");
  }
  void AnalysisProgress(int done, int total) override {
    con_.Progress(file_, "analyze",
                  fmt::format("分析图片 {}/{}…", done, total));
  }
  void AnalysisDone(bool) override { con_.Drop(file_, "analyze"); }

  void EntryStarted(size_t i) override {
    if (kind_ == pipeline::JobKind::kClean) {
      con_.Progress(file_, "clean", "清除作者/公司/修订记录/rsid/图片元数据…");
      return;
    }
    con_.Progress(file_, Label(i), Label(i) + " 0%");
  }
  void EntryProgress(size_t i, int done, int total) override {
    int p = total < 1 ? 0 : std::min(99, done * 100 / total);
    con_.Progress(file_, Label(i), fmt::format("{} {}%", Label(i), p));
  }
  void EntryFinalizing(size_t i) override {
    con_.Progress(file_, Label(i), Label(i) + " 重组中");
  }

  void EntryDone(size_t i, const pipeline::EntryOutcome& o) override {
    const std::string label = Label(i);
    const bool clean = kind_ == pipeline::JobKind::kClean;
    if (o.status != pipeline::EntryOutcome::Status::kDone) {
      Failure(label, o.unknown_fault ? "内部异常: 未知错误"
                                     : o.error.in(base::Lang::kZh));
      con_.Progress(file_, label, label + " 失败");
      return;
    }
    if (!clean) con_.Progress(file_, label, label + " 完成");
    if (json_) {
      con_.Result(file_, ResultJson(input_, label, o.path, o.orig_size,
                                    o.new_size, o.danger, Notes(o), false));
    } else {
      con_.Result(file_, ResultLine(label, o));
    }
    const std::string tag = clean ? "  " : "  [" + label + "] ";
    for (const auto& w : o.warnings)
      con_.Note(file_, tag + "提示: " + w.in(base::Lang::kZh));
    if (std::string note = FontNote(o.fonts); !note.empty())
      con_.Note(file_, tag + note);
    if (!o.html_error.empty())
      con_.Note(file_, tag + o.html_error.in(base::Lang::kZh));
    if (!o.json_error.empty())
      con_.Note(file_,
                tag + "写入JSON报告失败: " + o.json_error.in(base::Lang::kZh));
  }

  // The job's own failure, after it ended.
  void JobFailed(const pipeline::JobOutcome& outcome) {
    if (outcome.clean && !labels_.empty()) {
      Failure(labels_[0], outcome.error.in(base::Lang::kZh));
    } else {
      con_.Note(file_, fmt::format("{} 失败: {}", name_,
                                   outcome.error.in(base::Lang::kZh)));
      if (json_)
        con_.Result(file_,
                    ErrorJson(input_, "", outcome.error.in(base::Lang::kZh)));
    }
  }

  // Every note on a result, as -json lists them.
  static std::vector<std::string> Notes(const pipeline::EntryOutcome& o) {
    std::vector<std::string> notes;
    for (const base::Phrase& w : o.warnings)
      notes.push_back(w.in(base::Lang::kZh));
    if (std::string note = FontNote(o.fonts); !note.empty())
      notes.push_back(std::move(note));
    if (!o.html_error.empty())
      notes.push_back(o.html_error.in(base::Lang::kZh));
    if (!o.json_error.empty())
      notes.push_back("写入JSON报告失败: " + o.json_error.in(base::Lang::kZh));
    return notes;
  }

 private:
  std::string Label(size_t i) const {
    return i < labels_.size() ? labels_[i] : "";
  }

  void Failure(std::string_view label, std::string_view msg) {
    con_.Note(file_, fmt::format("{} [{}] 失败: {}", name_, label, msg));
    if (json_) con_.Result(file_, ErrorJson(input_, label, msg));
  }

  std::string ResultLine(std::string_view label,
                         const pipeline::EntryOutcome& o) const {
    return fmt::format(
        "{} [{}] {} → {} ({}) 有风险={} {}", name_, label,
        base::FormatSize(o.orig_size), base::FormatSize(o.new_size),
        base::FormatChange(base::Lang::kZh, o.orig_size, o.new_size), o.danger,
        o.path);
  }

  // What the font step did, or which fonts stay.
  static std::string FontNote(const pipeline::FontStep& fonts) {
    if (!fonts.saved.empty())
      return pipeline::RemovedFontsNote(fonts).in(base::Lang::kZh);
    if (!fonts.error.empty())
      return "移除嵌入字体失败（保留原样）: " + fonts.error.in(base::Lang::kZh);
    if (fonts.embedded)
      return fmt::format("嵌入字体 {} 保留（{}）", fonts.size, fonts.names);
    return "";
  }

  Console& con_;
  const size_t file_;
  const std::string name_;   // the file as lines name it
  const std::string input_;  // the file's path, for -json
  const bool json_;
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
      con_.Note(i, fmt::format("{} 失败: {}", in.path, doc.error().message()));
      if (opt_.json)
        con_.Result(i, ErrorJson(in.path, "", doc.error().message()));
      failed_ = true;
      con_.FileDone(i, false);
      return;
    }
    CliSink sink(con_, i, shown, in.path, opt_.json);
    pipeline::JobRequest req;
    req.doc = *doc;
    req.mode = pipeline::ModeFromName(opt_.mode);
    req.force = opt_.force;
    req.target_mb = opt_.target_mb;
    req.fonts = opt_.fonts;
    req.out_dir = dir;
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
                              e.danger, CliSink::Notes(e)});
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
      std::string line = shown + " 已跳过（结果已存在）";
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
      con_.Note(i, fmt::format("{} 记录已完成的结果失败（下次将重新处理）: {}",
                               Shown(scan_.inputs[i]), ok.error().message()));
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
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(v.c_str(), &end);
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

std::string CliUsage() {
  return std::string(
             "Usage: papertrim-cli [options] FILE...\n"
             "       papertrim-cli -r [options] DIR...\n"
             "压缩 Word/Excel/PowerPoint 文档（.docx/.xlsx/.pptx "
             "及启用宏的、模板格式）\n"
             "里的图片并清除文件信息，结果与质量报告写入 -o 目录。\n"
             "\n"
             "  -mode balanced|all|clean\n"
             "    \tbalanced: 均衡推荐一个方案 (default)；all: "
             "清晰优先、均衡推荐、极限压缩三个方案；\n"
             "    \tclean: "
             "只清文件信息（作者/公司/修订记录/图片元数据），不压缩图片\n"
             "  -target MB\n"
             "    \t目标体积（1 MB = 10^6 字节），自动调质量逼近该大小；0 = "
             "不设目标 (default 0)\n"
             "  -force\n"
             "    \t允许牺牲清晰度达到目标（证件文字可能变糊）\n"
             "  -fonts auto|all|none\n"
             "    \t移除嵌入字体：auto 仅当全部为 Windows/Office 自带字体；all "
             "全部移除；\n"
             "    \tnone 保留 (default none)\n"
             "  -o DIR\n"
             "    \t输出目录，不存在时创建 (default "
             ".)；多个文件时每个文件一个子目录\n"
             "  -r\n"
             "    \t参数中的文件夹连同子文件夹一起处理，结果按原文件夹结构放进 "
             "-o 目录；\n"
             "    \t跳过 ~$ 开头的临时文件、隐藏文件和文件夹、符号链接\n"
             "  -j N\n"
             "    \t同时处理 N 个文件，共用 -mem 的内存上限 (default 1)\n"
             "  -json\n"
             "    \t每个结果在标准输出上打印一行 JSON：input、preset、output、"
             "orig_bytes、\n"
             "    \tnew_bytes、reduction_percent、at_risk、warnings、skipped；"
             "失败的带 error\n"
             "  -overwrite\n"
             "    \t已有结果也重新生成，并删除记录中的旧结果。默认跳过内容和"
             "选项都没变、\n"
             "    \t结果仍在的文件，中断的批量任务再次运行即可接着处理\n") +
         MemoryFlagUsage(base::Lang::kZh) +
         "  -h\n"
         "    \t显示本帮助\n"
         "\n"
         "结果: DIR/2-均衡推荐/<名称>_均衡版_<时间>.<扩展名>，旁边是 "
         "压缩质量报告.html 和\n"
         "quality_report.json；clean 模式: "
         "DIR/<名称>_已清除信息_<时间>.<扩展名>（扩展名与输入相同）。\n"
         "退出码: 0 全部结果已生成（或已存在）；1 没有生成任何结果；2 "
         "参数错误；"
         "3 部分结果未能生成（见错误信息）。\n";
}

CliArgs ParseCliArgs(const std::vector<std::string>& args) {
  CliArgs r;
  auto fail = [&r](std::string msg) {
    r.outcome = CliArgs::Outcome::kError;
    r.error = std::move(msg);
    return r;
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
      return fail(fmt::format("bad flag syntax: {}", t.text));
    }
    const std::string& name = t.name;
    std::string& value = t.value;
    if (name == "h" || name == "help") {
      r.outcome = CliArgs::Outcome::kHelp;
      return r;
    }
    if (bool* flag = name == "force"       ? &r.options.force
                     : name == "r"         ? &r.options.recursive
                     : name == "json"      ? &r.options.json
                     : name == "overwrite" ? &r.options.overwrite
                                           : nullptr) {
      if (t.has_value && value != "true" && value != "false") {
        return fail(fmt::format("invalid boolean value {} for -{}",
                                base::Quote(value), name));
      }
      *flag = !t.has_value || value == "true";
      continue;
    }
    if (name != "mode" && name != "target" && name != "fonts" && name != "o" &&
        name != "mem" && name != "j") {
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    if (auto error = TakeFlagValue(scan, t))
      return fail(error->in(base::Lang::kZh));
    if (name == "mode") {
      if (value != "balanced" && value != "all" && value != "clean") {
        return fail(fmt::format(
            "invalid value {} for flag -mode: balanced, all or clean",
            base::Quote(value)));
      }
      r.options.mode = value;
    } else if (name == "target") {
      if (!ParseTarget(value, r.options.target_mb)) {
        return fail(fmt::format(
            "invalid value {} for flag -target: a number of MB, 0 or more",
            base::Quote(value)));
      }
    } else if (name == "j") {
      if (!ParseJobs(value, r.options.jobs)) {
        return fail(fmt::format(
            "invalid value {} for flag -j: a whole number from 1 to {}",
            base::Quote(value), kMaxParallelFiles));
      }
    } else if (name == "mem") {
      if (auto error = ParseMemoryFlag(value, r.options.memory_bytes)) {
        return fail(error->in(base::Lang::kZh));
      }
    } else if (name == "fonts") {
      if (value != "auto" && value != "all" && value != "none") {
        return fail(
            fmt::format("invalid value {} for flag -fonts: auto, all or none",
                        base::Quote(value)));
      }
      r.options.fonts = value == "none" ? "" : value;
    } else {
      if (value.empty()) return fail("invalid value \"\" for flag -o");
      r.options.out_dir = value;
    }
  }
  if (r.options.files.empty()) return fail("no input file");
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
  Console con(out, std::move(files));
  for (const InputScan::Failure& f : scan.failures) {
    con.Note(fmt::format("{} 失败: {}", f.path, f.message));
    if (opt.json) con.Result(ErrorJson(f.path, "", f.message));
  }
  if (scan.inputs.empty()) {
    if (scan.failures.empty()) con.Note("没有找到可处理的文件");
    return kExitNothingProduced;
  }
  const int status = Batch(opt, scan, con).Run();
  if (!scan.failures.empty() && status == kExitOK) return kExitSomeFailed;
  return status;
}

int CliMain(const std::vector<std::string>& args) {
  CliArgs parsed = ParseCliArgs(args);
  switch (parsed.outcome) {
    case CliArgs::Outcome::kHelp:
      std::fputs(CliUsage().c_str(), stdout);
      return kExitOK;
    case CliArgs::Outcome::kError:
      std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), CliUsage().c_str());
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
