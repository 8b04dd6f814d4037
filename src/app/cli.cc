#include "app/cli.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <utility>

#include "app/flags.h"
#include "base/files.h"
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

// ---------------------------------------------------------------------------
// Output: result lines and the live progress line share one lock, so that a
// result never lands in the middle of a progress line.

class Console {
 public:
  explicit Console(const CliOutput& o) : o_(o) {}

  void Begin(std::string prefix) EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    prefix_ = std::move(prefix);
    parts_.clear();
  }
  // Sets one piece of the progress line (by key, in first-set order).
  void Progress(const std::string& key, std::string text) EXCLUDES(mu_) {
    if (!o_.live) return;
    base::MutexLock lock(&mu_);
    auto it = std::find_if(parts_.begin(), parts_.end(),
                           [&](const auto& p) { return p.first == key; });
    if (it == parts_.end()) {
      parts_.emplace_back(key, std::move(text));
    } else {
      it->second = std::move(text);
    }
    std::string line = "\r" + prefix_;
    for (const auto& [k, t] : parts_) line += "  " + t;
    line += "\033[K";
    std::fputs(line.c_str(), o_.err);
    std::fflush(o_.err);
    shown_ = true;
  }
  // Takes one piece off the progress line (shown again with the next update).
  void Drop(const std::string& key) EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    std::erase_if(parts_, [&](const auto& p) { return p.first == key; });
  }
  void Result(const std::string& line) EXCLUDES(mu_) { Emit(o_.out, line); }
  void Note(const std::string& line) EXCLUDES(mu_) { Emit(o_.err, line); }
  // Removes the progress line.
  void End() EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    ClearLocked();
    parts_.clear();
  }

 private:
  void Emit(std::FILE* f, const std::string& line) EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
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

  CliOutput o_;
  base::Mutex mu_;
  std::string prefix_ GUARDED_BY(mu_);
  std::vector<std::pair<std::string, std::string>> parts_ GUARDED_BY(mu_);
  bool shown_ GUARDED_BY(mu_) = false;
};

// What one file's job tells the user: result lines on standard output,
// failures and notes on standard error, and its pieces of the progress line.
class CliSink : public pipeline::ProgressSink {
 public:
  CliSink(Console& con, std::string name) : con_(con), name_(std::move(name)) {}

  void Planned(pipeline::JobKind kind,
               const std::vector<std::string>& labels) override {
    kind_ = kind;
    labels_ = labels;
  }
  void AnalysisStarted() override {
    con_.Progress("analyze", "正在分析文档图片…");
  }
  void AnalysisProgress(int done, int total) override {
    con_.Progress("analyze", fmt::format("分析图片 {}/{}…", done, total));
  }
  void AnalysisDone(bool) override { con_.Drop("analyze"); }

  void EntryStarted(size_t i) override {
    if (kind_ == pipeline::JobKind::kClean) {
      con_.Progress("clean", "清除作者/公司/修订记录/rsid/图片元数据…");
      return;
    }
    con_.Progress(Label(i), Label(i) + " 0%");
  }
  void EntryProgress(size_t i, int done, int total) override {
    int p = total < 1 ? 0 : std::min(99, done * 100 / total);
    con_.Progress(Label(i), fmt::format("{} {}%", Label(i), p));
  }
  void EntryFinalizing(size_t i) override {
    con_.Progress(Label(i), Label(i) + " 重组中");
  }

  void EntryDone(size_t i, const pipeline::EntryOutcome& o) override {
    const std::string label = Label(i);
    const bool clean = kind_ == pipeline::JobKind::kClean;
    if (o.status != pipeline::EntryOutcome::Status::kDone) {
      Failure(label, o.unknown_fault ? "内部异常: 未知错误" : o.error);
      con_.Progress(label, label + " 失败");
      return;
    }
    if (!clean) con_.Progress(label, label + " 完成");
    con_.Result(ResultLine(label, o));
    const std::string tag = clean ? "  " : "  [" + label + "] ";
    for (const auto& w : o.warnings) con_.Note(tag + "提示: " + w);
    if (std::string note = FontNote(o.fonts); !note.empty())
      con_.Note(tag + note);
    if (!o.html_error.empty()) con_.Note(tag + o.html_error);
    if (!o.json_error.empty())
      con_.Note(tag + "写入JSON报告失败: " + o.json_error);
  }

  // The job's own failure, after it ended.
  void JobFailed(const pipeline::JobOutcome& outcome) {
    if (outcome.clean && !labels_.empty()) {
      Failure(labels_[0], outcome.error);
    } else {
      con_.Note(fmt::format("{} 失败: {}", name_, outcome.error));
    }
  }

 private:
  std::string Label(size_t i) const {
    return i < labels_.size() ? labels_[i] : "";
  }

  void Failure(std::string_view label, std::string_view msg) {
    con_.Note(fmt::format("{} [{}] 失败: {}", name_, label, msg));
  }

  std::string ResultLine(std::string_view label,
                         const pipeline::EntryOutcome& o) const {
    return fmt::format(
        "{} [{}] {} → {} ({}) 有风险={} {}", name_, label,
        base::FormatSize(o.orig_size), base::FormatSize(o.new_size),
        base::FormatChange(o.orig_size, o.new_size), o.danger, o.path);
  }

  // What the font step did, or which fonts stay.
  static std::string FontNote(const pipeline::FontStep& fonts) {
    if (!fonts.saved.empty()) return pipeline::RemovedFontsNote(fonts);
    if (!fonts.error.empty())
      return "移除嵌入字体失败（保留原样）: " + fonts.error;
    if (fonts.embedded)
      return fmt::format("嵌入字体 {} 保留（{}）", fonts.size, fonts.names);
    return "";
  }

  Console& con_;
  const std::string name_;  // the file's name as given
  // Set by Planned before any entry is reported.
  pipeline::JobKind kind_ = pipeline::JobKind::kPresets;
  std::vector<std::string> labels_;
};

// Output folders: DIR itself for one input; DIR/<name>, DIR/<name>_2, ...
// for several, so that their reports never meet.
std::vector<std::string> OutputDirs(const CliOptions& opt) {
  std::vector<std::string> dirs;
  if (opt.files.size() == 1) return {opt.out_dir};
  std::set<std::string> used;
  for (const auto& f : opt.files) {
    std::string name(base::BaseNameOf(f));
    if (name.size() > base::ExtensionOf(name).size()) {
      name.resize(name.size() - base::ExtensionOf(name).size());
    }
    if (name.empty()) name = "file";
    std::string sub = name;
    for (int i = 2; used.contains(sub); ++i)
      sub = fmt::format("{}_{}", name, i);
    used.insert(sub);
    dirs.push_back(base::JoinPath(opt.out_dir, sub));
  }
  return dirs;
}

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

}  // namespace

std::string CliUsage() {
  return std::string(
             "Usage: papertrim-cli [options] FILE...\n"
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
             ".)；多个文件时每个文件一个子目录\n") +
         kMemoryFlagUsage +
         "  -h\n"
         "    \t显示本帮助\n"
         "\n"
         "结果: DIR/2-均衡推荐/<名称>_均衡版_<时间>.<扩展名>，旁边是 "
         "压缩质量报告.html 和\n"
         "quality_report.json；clean 模式: "
         "DIR/<名称>_已清除信息_<时间>.<扩展名>（扩展名与输入相同）。\n"
         "退出码: 0 全部结果已生成；1 没有生成任何结果；2 参数错误；"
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
    if (name == "force") {
      if (t.has_value && value != "true" && value != "false") {
        return fail(fmt::format("invalid boolean value {} for -force",
                                base::Quote(value)));
      }
      r.options.force = !t.has_value || value == "true";
      continue;
    }
    if (name != "mode" && name != "target" && name != "fonts" && name != "o" &&
        name != "mem") {
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    if (auto error = TakeFlagValue(scan, t)) return fail(*error);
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
    } else if (name == "mem") {
      if (auto error = ParseMemoryFlag(value, r.options.memory_bytes)) {
        return fail(*error);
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
  Console con(output);
  if (opt.memory_bytes > 0) base::ProcessBudget().SetCapacity(opt.memory_bytes);
  std::vector<std::string> dirs = OutputDirs(opt);
  int produced = 0;
  bool failed = false;
  for (size_t i = 0; i < opt.files.size(); ++i) {
    const std::string& file = opt.files[i];
    const std::string name = std::filesystem::path(file).filename().string();
    // The command line converts nothing and keeps no analysis for later.
    auto doc = pipeline::Admit(file, name, "", pipeline::IntakeOptions{});
    if (!doc) {
      con.Note(fmt::format("{} 失败: {}", file, doc.error().message()));
      failed = true;
      continue;
    }
    con.Begin(name);
    CliSink sink(con, name);
    pipeline::JobRequest req;
    req.doc = *doc;
    req.mode = pipeline::ModeFromName(opt.mode);
    req.force = opt.force;
    req.target_mb = opt.target_mb;
    req.fonts = opt.fonts;
    req.out_dir = dirs[i];
    pipeline::JobOutcome outcome = pipeline::RunJob(req, sink);
    if (outcome.status != pipeline::JobOutcome::Status::kDone) {
      sink.JobFailed(outcome);
      failed = true;
    }
    for (const auto& e : outcome.entries) {
      if (e.status == pipeline::EntryOutcome::Status::kDone) {
        ++produced;
      } else {
        failed = true;
      }
    }
    con.End();
  }
  if (produced == 0) return kExitNothingProduced;
  return failed ? kExitSomeFailed : kExitOK;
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
  return RunCli(
      parsed.options,
      CliOutput{.out = stdout, .err = stderr, .live = ::isatty(2) == 1});
}

}  // namespace app
