#include "app/cli.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/files.h"
#include "base/strings.h"
#include "ooxml/cleandeep.h"
#include "ooxml/ooxml.h"
#include "ooxml/fonts.h"
#include "planner/planner.h"
#include "report/report.h"

namespace app {
namespace {

constexpr double kBytesPerMB = 1e6;
constexpr mode_t kDirMode = 0755;
constexpr size_t kHeadBytes = 8;
constexpr int kExitOK = 0;
constexpr int kExitNothingProduced = 1;
constexpr int kExitUsage = 2;

// The service's texts for these inputs (the command line converts no
// legacy files, so its first text says what to do instead).
constexpr std::string_view kUnsupportedExt =
    "仅支持 .docx/.xlsx/.pptx；旧版 .doc/.xls/.ppt 需先用 WPS 或 Office "
    "另存为新格式";
constexpr std::string_view kEncrypted =
    "这个文件无法直接处理：它设置了打开密码（已加密），或是旧版格式被改了扩展名"
    "。"
    "请先在 Office/WPS 里取消密码保护、另存为新版格式后再试";
constexpr std::string_view kDamaged =
    "这个文件已损坏，或不是有效的 Office 文档（可能下载不完整、被改过扩展名）。"
    "请重新获取原文件后再试";
constexpr std::string_view kNoImages = "这份文档里没有图片，没有可压缩的内容";
constexpr unsigned char kOLESignature[kHeadBytes] = {0xD0, 0xCF, 0x11, 0xE0,
                                                     0xA1, 0xB1, 0x1A, 0xE1};

// ---------------------------------------------------------------------------
// Files and folders.

// Creates `path` and its missing parents with mode 0755.
base::Status MakeDirs(const std::string& path) {
  std::string cur;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    cur = path.substr(0, next);
    pos = next + 1;
    if (cur.empty() || cur == "." || cur == "..") continue;
    if (::mkdir(cur.c_str(), kDirMode) != 0 && errno != EEXIST) {
      return base::Fail("创建目录失败: {}: {}", cur, std::strerror(errno));
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Fail("创建目录失败: {}: 不是目录", path);
  }
  return {};
}

int64_t FileSizeOf(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<int64_t>(n);
}

std::string ReadHead(const std::string& path, size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::string head(n, '\0');
  in.read(head.data(), static_cast<std::streamsize>(n));
  head.resize(static_cast<size_t>(in.gcount()));
  return head;
}

double Reduction(int64_t orig, int64_t now) {
  if (orig < 1) return 0;
  return (1 - static_cast<double>(now) / static_cast<double>(orig)) * 100;
}

// ---------------------------------------------------------------------------
// One input file.

struct Input {
  std::string path;
  std::string name;      // file name as given, no folders
  std::string baseName;  // name without its extension
  std::string ext;       // ".docx", ".xlsx" or ".pptx"
  std::optional<ooxml::FontInfo> fonts;
};

std::string_view ExtForKind(ooxml::PkgKind kind) {
  switch (kind) {
    case ooxml::PkgExcel:
      return ".xlsx";
    case ooxml::PkgPowerPoint:
      return ".pptx";
    default:
      return ".docx";
  }
}

// Checks the file the way the service's intake does: a known extension, and
// a ZIP package (a legacy extension on a package is taken by its content).
base::Result<Input> OpenInput(const std::string& path) {
  Input in;
  in.path = path;
  in.name = std::filesystem::path(path).filename().string();
  size_t dot = in.name.rfind('.');
  std::string ext =
      dot == std::string::npos
          ? ""
          : base::ToLowerASCII(std::string_view(in.name).substr(dot));
  in.baseName = dot == std::string::npos ? in.name : in.name.substr(0, dot);

  ooxml::PkgKind kind = ooxml::PkgKindForExt(ext);
  if (kind == ooxml::PkgUnknown) return base::Fail("{}", kUnsupportedExt);

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return base::Fail("无法读取文件: {}", std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return base::Fail("无法读取文件: 不是普通文件");
  std::string head = ReadHead(path, kHeadBytes);
  bool zip = head.size() >= 2 && head.starts_with("PK");
  bool ole = head.size() == kHeadBytes &&
             std::memcmp(head.data(), kOLESignature, kHeadBytes) == 0;
  if (kind == ooxml::PkgLegacy) {
    ooxml::PkgKind found = zip ? ooxml::DetectPkgKind(path) : ooxml::PkgUnknown;
    if (found == ooxml::PkgUnknown) {
      if (ole) {
        return base::Fail(
            "旧版 {} 格式不能直接处理，请用 WPS 或 Office 另存为新格式后重试",
            ext);
      }
      return base::Fail("{}", kDamaged);
    }
    ext = ExtForKind(found);
  }
  if (!zip) return base::Fail("{}", ole ? kEncrypted : kDamaged);
  in.ext = ext;
  if (auto f = ooxml::DetectEmbeddedFonts(path); f) in.fonts = *f;
  return in;
}

// ---------------------------------------------------------------------------
// Embedded fonts.

bool FontPolicyApplies(const Input& in, const std::string& fonts) {
  return in.fonts && !fonts.empty() && (fonts == "all" || in.fonts->AllSystem);
}

std::string FontNames(const ooxml::FontInfo& info) {
  std::string out;
  for (const auto& f : info.Fonts) {
    if (!out.empty()) out += "、";
    out += f.Name;
  }
  return out;
}

struct FontStep {
  std::string note;     // what was removed, or why nothing was
  std::string newPath;  // the result after removal; "" when unchanged
};

// Removes the embedded fonts of the result at `path` when the choice and the
// fonts allow it; otherwise says what stays.
FontStep ApplyFonts(const Input& in, const std::string& fonts,
                    const std::string& path) {
  FontStep step;
  if (!in.fonts) return step;
  std::string hint = fmt::format(
      "嵌入字体 {} MB 保留（{}）",
      base::FormatFixed(static_cast<double>(in.fonts->Bytes) / kBytesPerMB, 1),
      FontNames(*in.fonts));
  if (!FontPolicyApplies(in, fonts)) {
    step.note = hint;
    return step;
  }
  auto removed = ooxml::RemoveEmbeddedFontsSibling(path);
  if (!removed) {
    step.note =
        fmt::format("移除嵌入字体失败（保留原样）: {}", removed.error());
    return step;
  }
  if (removed->removed <= 0 || removed->path.empty()) {
    step.note = hint;
    return step;
  }
  step.note =
      fmt::format("已移除嵌入字体（{}），省约 {} MB", FontNames(*in.fonts),
                  base::FormatFixed(
                      static_cast<double>(removed->removed) / kBytesPerMB, 1));
  step.newPath = removed->path;
  return step;
}

// ---------------------------------------------------------------------------
// Output: result lines and the live progress line share one lock, so that a
// result never lands in the middle of a progress line.

class Console {
 public:
  explicit Console(const CliOutput& o) : o_(o) {}

  void Begin(std::string prefix) {
    std::lock_guard<std::mutex> lock(mu_);
    prefix_ = std::move(prefix);
    parts_.clear();
  }
  // Sets one piece of the progress line (by key, in first-set order).
  void Progress(const std::string& key, std::string text) {
    if (!o_.live) return;
    std::lock_guard<std::mutex> lock(mu_);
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
  void Drop(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase_if(parts_, [&](const auto& p) { return p.first == key; });
  }
  void Result(const std::string& line) { Emit(o_.out, line); }
  void Note(const std::string& line) { Emit(o_.err, line); }
  // Removes the progress line.
  void End() {
    std::lock_guard<std::mutex> lock(mu_);
    ClearLocked();
    parts_.clear();
  }

 private:
  void Emit(std::FILE* f, const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    ClearLocked();
    std::fputs(line.c_str(), f);
    std::fputc('\n', f);
    std::fflush(f);
  }
  void ClearLocked() {
    if (!shown_) return;
    std::fputs("\r\033[K", o_.err);
    std::fflush(o_.err);
    shown_ = false;
  }

  CliOutput o_;
  std::mutex mu_;
  std::string prefix_;
  std::vector<std::pair<std::string, std::string>> parts_;
  bool shown_ = false;
};

std::string ResultLine(const Input& in, std::string_view label, int64_t orig,
                       int64_t now, int danger, const std::string& path) {
  return fmt::format("{} [{}] {:.1f}MB → {:.1f}MB (↓{:.0f}%) 有风险={} {}",
                     in.name, label, static_cast<double>(orig) / kBytesPerMB,
                     static_cast<double>(now) / kBytesPerMB,
                     Reduction(orig, now), danger, path);
}

void Failure(Console& con, const Input& in, std::string_view label,
             std::string_view msg) {
  con.Note(fmt::format("{} [{}] 失败: {}", in.name, label, msg));
}

// The clean-only job: the deep metadata clean, no picture recompressed, then
// the font step. Returns whether a result was written.
bool RunClean(const CliOptions& opt, const Input& in, const std::string& dir,
              Console& con) {
  std::string label = FontPolicyApplies(in, opt.fonts)
                          ? "移除嵌入字体 + 清文件信息"
                          : "只清文件信息";
  if (auto ok = MakeDirs(dir); !ok) {
    Failure(con, in, label, ok.error().message());
    return false;
  }
  std::string out =
      base::JoinPath(dir, fmt::format("{}_已清除信息_{}{}", in.baseName,
                                      base::FormatStamp(base::Now()), in.ext));
  con.Progress("clean", "清除作者/公司/修订记录/rsid/图片元数据…");
  if (auto ok = ooxml::RebuildDeep(in.path, out); !ok) {
    std::error_code ec;
    std::filesystem::remove(out, ec);
    Failure(con, in, label, "清除文件信息失败: " + ok.error().message());
    return false;
  }
  FontStep fonts = ApplyFonts(in, opt.fonts, out);
  if (!fonts.newPath.empty()) out = fonts.newPath;
  con.Result(
      ResultLine(in, label, FileSizeOf(in.path), FileSizeOf(out), 0, out));
  if (!fonts.note.empty()) con.Note("  " + fonts.note);
  return true;
}

// The presets of the mode on one shared preparation, side by side. Returns
// the number of results written.
int RunPresets(const CliOptions& opt, const Input& in, const std::string& dir,
               Console& con) {
  std::vector<planner::Preset> presets;
  if (opt.mode == "balanced") {
    presets = {planner::PresetBalanced};
  } else {
    presets = {planner::PresetClarity, planner::PresetBalanced,
               planner::PresetExtreme};
  }
  int n = static_cast<int>(presets.size());
  int workers = 0;
  if (n >= 2) {
    workers =
        std::max(1, static_cast<int>(std::thread::hardware_concurrency()) / n);
  }

  con.Progress("analyze", "正在分析文档图片…");
  planner::Options prep;
  prep.InputPath = in.path;
  prep.Workers = workers;
  prep.Progress = [&con](std::string_view, int done, int total) {
    con.Progress("analyze", fmt::format("分析图片 {}/{}…", done, total));
  };
  auto shared = planner::Prepare(prep);
  if (!shared) {
    con.Note(fmt::format("{} 失败: 分析文档失败: {}", in.name, shared.error()));
    return 0;
  }
  const planner::Shared& sh = **shared;
  con.Drop("analyze");
  if (sh.Preloaded.empty() && FontPolicyApplies(in, opt.fonts)) {
    return RunClean(opt, in, dir, con) ? 1 : 0;
  }

  std::atomic<int> produced{0};
  auto task = [&](planner::Preset k) {
    std::string label(planner::presetLabels[k]);
    try {
      std::string folder = base::JoinPath(dir, planner::presetDirs[k]);
      if (auto ok = MakeDirs(folder); !ok) {
        Failure(con, in, label, ok.error().message());
        return;
      }
      std::string out = base::JoinPath(
          folder, fmt::format("{}_{}_{}{}", in.baseName, planner::presetTags[k],
                              base::FormatStamp(base::Now()), in.ext));
      con.Progress(label, label + " 0%");
      auto progress = [&con, &label](std::string_view stage, int done,
                                     int total) {
        if (stage == "compress") {
          int p = total < 1 ? 0 : std::min(99, done * 100 / total);
          con.Progress(label, fmt::format("{} {}%", label, p));
        } else if (stage == "finalize") {
          con.Progress(label, label + " 重组中");
        }
      };
      auto result = sh.RunOne(out, k, opt.force, progress, opt.targetMB);
      if (!result) {
        if (result.error().Is(planner::ErrNoImages())) {
          Failure(con, in, label, kNoImages);
        } else {
          Failure(con, in, label, "方案失败: " + result.error().message());
        }
        con.Progress(label, label + " 失败");
        ::rmdir(folder.c_str());  // only when empty: a failed run leaves none
        return;
      }
      planner::PlanResult& r = *result;
      r.SourceName = in.baseName + in.ext;
      FontStep fonts = ApplyFonts(in, opt.fonts, out);
      if (!fonts.newPath.empty()) {
        r.OutputPath = fonts.newPath;
        r.NewDocSize = FileSizeOf(fonts.newPath);
      }
      report::ReportFile html = report::WriteHTML(r, folder);
      auto json = planner::WriteJSONReport(r, folder);
      int danger = 0;
      if (auto it = r.RiskCount.find(imgproc::RiskDanger);
          it != r.RiskCount.end()) {
        danger = it->second;
      }
      con.Progress(label, label + " 完成");
      con.Result(ResultLine(in, label, r.OrigDocSize, r.NewDocSize, danger,
                            r.OutputPath));
      ++produced;
      for (const auto& w : r.Warnings) con.Note("  [" + label + "] 提示: " + w);
      if (!fonts.note.empty()) con.Note("  [" + label + "] " + fonts.note);
      if (!html.status)
        con.Note("  [" + label + "] " + html.status.error().message());
      if (!json)
        con.Note("  [" + label +
                 "] 写入JSON报告失败: " + json.error().message());
    } catch (const std::exception& e) {
      Failure(con, in, label, fmt::format("内部异常: {}", e.what()));
    } catch (...) {
      Failure(con, in, label, "内部异常: 未知错误");
    }
  };
  {
    std::vector<std::jthread> threads;
    for (planner::Preset k : presets) threads.emplace_back(task, k);
  }
  return produced;
}

// Output folders: DIR itself for one input; DIR/<name>, DIR/<name>_2, ...
// for several, so that their reports never meet.
std::vector<std::string> OutputDirs(const CliOptions& opt) {
  std::vector<std::string> dirs;
  if (opt.files.size() == 1) return {opt.outDir};
  std::set<std::string> used;
  for (const auto& f : opt.files) {
    std::string name = std::filesystem::path(f).filename().string();
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    if (name.empty()) name = "file";
    std::string sub = name;
    for (int i = 2; used.contains(sub); ++i)
      sub = fmt::format("{}_{}", name, i);
    used.insert(sub);
    dirs.push_back(base::JoinPath(opt.outDir, sub));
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
  return "Usage: papertrim-cli [options] FILE...\n"
         "压缩 .docx/.xlsx/.pptx 里的图片并清除文件信息，结果与质量报告写入 -o "
         "目录。\n"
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
         "  -h\n"
         "    \t显示本帮助\n"
         "\n"
         "结果: DIR/2-均衡推荐/<名称>_均衡版_<时间>.docx，旁边是 "
         "压缩质量报告.html 和\n"
         "quality_report.json；clean 模式: "
         "DIR/<名称>_已清除信息_<时间>.docx。\n"
         "退出码: 0 至少生成一个结果；1 没有生成任何结果；2 参数错误。\n";
}

CliArgs ParseCliArgs(const std::vector<std::string>& args) {
  CliArgs r;
  auto fail = [&r](std::string msg) {
    r.outcome = CliArgs::Outcome::kError;
    r.error = std::move(msg);
    return r;
  };
  bool only_files = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (only_files || arg.size() < 2 || arg[0] != '-') {
      r.options.files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_files = true;
      continue;
    }
    std::string_view body(arg);
    body.remove_prefix(body.starts_with("--") ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return fail(fmt::format("bad flag syntax: {}", arg));
    }
    size_t eq = body.find('=');
    std::string name(body.substr(0, eq));
    bool has_value = eq != std::string_view::npos;
    std::string value = has_value ? std::string(body.substr(eq + 1)) : "";

    if (name == "h" || name == "help") {
      r.outcome = CliArgs::Outcome::kHelp;
      return r;
    }
    if (name == "force") {
      if (has_value && value != "true" && value != "false") {
        return fail(fmt::format("invalid boolean value {} for -force",
                                base::Quote(value)));
      }
      r.options.force = !has_value || value == "true";
      continue;
    }
    if (name != "mode" && name != "target" && name != "fonts" && name != "o") {
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (name == "mode") {
      if (value != "balanced" && value != "all" && value != "clean") {
        return fail(fmt::format(
            "invalid value {} for flag -mode: balanced, all or clean",
            base::Quote(value)));
      }
      r.options.mode = value;
    } else if (name == "target") {
      if (!ParseTarget(value, r.options.targetMB)) {
        return fail(fmt::format(
            "invalid value {} for flag -target: a number of MB, 0 or more",
            base::Quote(value)));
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
      r.options.outDir = value;
    }
  }
  if (r.options.files.empty()) return fail("no input file");
  return r;
}

int RunCli(const CliOptions& opt, const CliOutput& output) {
  Console con(output);
  std::vector<std::string> dirs = OutputDirs(opt);
  int produced = 0;
  for (size_t i = 0; i < opt.files.size(); ++i) {
    const std::string& file = opt.files[i];
    auto in = OpenInput(file);
    if (!in) {
      con.Note(fmt::format("{} 失败: {}", file, in.error().message()));
      continue;
    }
    con.Begin(in->name);
    if (opt.mode == "clean") {
      produced += RunClean(opt, *in, dirs[i], con) ? 1 : 0;
    } else {
      produced += RunPresets(opt, *in, dirs[i], con);
    }
    con.End();
  }
  return produced > 0 ? kExitOK : kExitNothingProduced;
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
