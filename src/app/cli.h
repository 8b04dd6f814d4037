// papertrim-cli: the compression engine from the command line, without the
// web service.
//
//   papertrim-cli [-mode balanced|all|clean] [-target MB] [-force]
//                 [-fonts auto|all|none] [-mem MB] [-o DIR] [-r] [-j N]
//                 [-json] [-overwrite] [-lang zh|en] FILE|DIR...
//
// It speaks the language of -lang, else of the environment
// (base::LangOfEnvironment): its usage, its lines and the reports it writes.
//
// Results go where a job of the service puts them inside its "out" folder:
// DIR/"2-均衡推荐"/<name>_均衡版_<YYYYMMDD_HHMMSS>.docx with its
// "压缩质量报告.html" and "quality_report.json" beside it (one folder per
// preset of the mode), or, for the mode "clean",
// DIR/<name>_已清除信息_<YYYYMMDD_HHMMSS>.docx. With more than one input
// file, each file gets a folder of its own under DIR, named after the file
// (with "_2", "_3", ... when two inputs share a name), so that the reports of
// different inputs never replace each other. With -r, a folder given is
// walked with its subfolders (app/batch.h says which files it takes) and
// each file found gets DIR/<its folder below the one given>/<name>.
//
// Each file's folder keeps a hidden record of the results made there
// (app/batch.h), so that running the same batch again skips the files whose
// content, name and options are unchanged and whose results are still there:
// an interrupted batch resumes. -overwrite makes them again.
#ifndef PAPERTRIM_APP_CLI_H_
#define PAPERTRIM_APP_CLI_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/text.h"

namespace app {

struct CliOptions {
  std::string mode = "balanced";  // "balanced", "all" or "clean"
  double target_mb = 0;           // 0: no target size; 1 MB is 10^6 bytes
  bool force = false;             // the target may cost clarity
  std::string fonts;              // "", "auto" or "all"
  std::string out_dir = ".";
  std::vector<std::string> files;  // files, or with `recursive` folders too
  int64_t memory_bytes = 0;        // 0: base::kDefaultMemoryBudget
  bool recursive = false;          // walk the folders among `files`
  int jobs = 1;                    // files processed at once, 1 to 64
  bool json = false;               // one JSON object per result on `out`
  bool overwrite = false;          // make results again even when recorded
  // The language of every line printed and of the reports written.
  base::Lang lang = base::Lang::kZh;
};

struct CliArgs {
  enum class Outcome { kRun, kHelp, kError };
  Outcome outcome = Outcome::kRun;
  CliOptions options;  // options.lang also for kHelp and kError
  base::Phrase error;  // for kError: the line to print before the usage
};

// Parses the command line (without the program name). Options take the
// forms -o DIR, -o=DIR and --o DIR, and may stand before, between or after
// the files; "--" ends the options. -h, -help and --help ask for the usage.
// -r, -json, -overwrite and -force take no value or "=true"/"=false".
// -lang zh|en sets options.lang; without it, it is `lang`. Errors: an
// unknown option, a missing value, a mode other than the three, a target
// that is not a number of 0 or more, a font choice other than "auto", "all"
// or "none" ("none" is ""), a -j other than a whole number from 1 to 64, a
// -lang other than "zh" or "en" (any case), no file at all. The first error
// or -h decides the outcome; a valid -lang counts wherever it stands, so the
// error or the usage comes in the language asked for.
CliArgs ParseCliArgs(const std::vector<std::string>& args, base::Lang lang);

// Every option with its values and meaning, and the exit statuses, in
// `lang`.
std::string CliUsage(base::Lang lang);

// Where RunCli writes: result lines to `out`, notes, failures and the
// progress line to `err`; the progress line only when `live` (a terminal:
// it is rewritten in place with carriage returns) and not -json. It shows
// the files done of all and the time left, estimated from the bytes of the
// files done against those of all. Everything is in options.lang.
struct CliOutput {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  bool live = false;
  // The terminal's width: a progress line is cut to fit it (a line that
  // wrapped could not be rewritten in place); 0 for no cut.
  int columns = 0;
};

// Processes every file (options.jobs of them at once, all drawing on the
// one base::ProcessBudget; the presets of one file side by side). Prints one
// line per result: the input's name, the preset, the sizes in MB before and
// after, the reduction, the number of pictures at risk, and the path of the
// result; or with options.json one JSON object per line and nothing else on
// `out`: made and skipped results with "input", "preset", "output",
// "orig_bytes", "new_bytes", "reduction_percent", "at_risk", "warnings" and
// "skipped", refusals and failures with "input", "error" and, for a preset,
// "preset". Keys and the "preset" label ("均衡推荐", ...) are the same in
// every language, for scripts; "warnings" and "error" are in options.lang
// (a skipped result's warnings as recorded by the run that made it). A file
// whose recorded results still exist (same content, name, mode, target,
// force and fonts; not the language) is skipped with one line "<name>
// 已跳过（结果已存在） <paths>" unless options.overwrite. Lines come out in
// the files' order (walked files sorted by path), whatever -j. A file that
// fails does not stop the others. Returns 0 when every result asked for was
// written or already there, 1 when none was, 3 when some were and others
// not (a folder that could not be read counts as a failure).
int RunCli(const CliOptions& options, const CliOutput& output);

// The whole program: parse (the language of the environment unless -lang
// says otherwise), then usage (0), error and usage on standard error (2), or
// RunCli with a live progress line when standard error is a terminal.
int CliMain(const std::vector<std::string>& args);

}  // namespace app

#endif  // PAPERTRIM_APP_CLI_H_
