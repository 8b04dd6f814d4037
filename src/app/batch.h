// The batch side of papertrim-cli: which files a run takes from the folders
// it is given, where each file's results go, and the record in each output
// folder of the results already made, so that an interrupted batch resumes
// where it stopped.
//
// Internal to the command line (src/app); nothing here prints.
#ifndef PAPERTRIM_APP_BATCH_H_
#define PAPERTRIM_APP_BATCH_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace app {

// One file of a batch.
struct BatchInput {
  std::string path;     // as given, or the walked folder joined with rel_dir
                        // and the file's name
  std::string rel_dir;  // its folder below the walked folder, "/"-separated;
                        // "" at the top of it
  bool walked = false;  // found in a folder, not given directly
  int64_t size = 0;     // bytes, 0 when unreadable
};

struct InputScan {
  std::vector<BatchInput> inputs;
  bool walked = false;  // some argument was a folder that was walked
  struct Failure {
    std::string path;
    base::Phrase message;  // the user's text
  };
  std::vector<Failure> failures;  // folders that could not be read
};

// Whether a walk takes a file named `name`: an extension of the package
// kinds table (its kinds, their variants, or their legacy extensions, any
// letter case), and neither an Office lock file ("~$…") nor hidden ("…" with
// a leading ".").
bool WalkTakes(std::string_view name);

// The files of the arguments in order. Without `recursive` every argument is
// a file, whatever it is (the intake refuses what is none). With it, an
// argument that is a folder (a symbolic link to one included) is walked with
// all its subfolders: files that WalkTakes, sorted by their path's bytes;
// hidden folders, symbolic links (to files or folders alike), the folder
// `skip_dir` below the walked one (the output folder, which may lie inside
// the tree; "" for none) and every folder holding a record (kRecordName: an
// earlier run's results) are left out, so a walk never leaves its tree, never
// loops, and never takes results for inputs. A file reached
// twice (given twice, or given and found) is taken once, where it came
// first. A folder that cannot be read is a failure "无法读取文件夹: <the
// system's words>"; the rest of the walk goes on.
InputScan CollectInputs(const std::vector<std::string>& args, bool recursive,
                        const std::string& skip_dir);

// The output folder of every input, in order: `out_dir` itself for a single
// file given directly (and no folder walked); otherwise out_dir/<name> for a
// file given directly and out_dir/<rel_dir>/<name> for a file found in a
// folder, <name> being the file's name without its extension, "file" when
// that is empty, with "_2", "_3", ... added when two inputs would share a
// folder. The same inputs in the same order always get the same folders.
std::vector<std::string> OutputDirs(const InputScan& scan,
                                    const std::string& out_dir);

// ---------------------------------------------------------------------------
// The record of results made.

// What a result was made from: the input's content and name and the options
// that shape its results.
struct RecordKey {
  std::string content_key;  // pipeline::ContentKeyOf
  std::string name;         // the input's file name
  std::string mode;
  double target_mb = 0;
  bool force = false;
  std::string fonts;
};

struct RecordedResult {
  std::string preset;    // the preset's label, or the clean-only entry's
  std::string rel_path;  // below the output folder, "/"-separated
  int64_t orig_size = 0;
  int64_t new_size = 0;
  int64_t danger = 0;
  // Its notes as the run that made it showed them, in that run's language
  // (the language of the reports beside it).
  std::vector<std::string> warnings;
};

struct RecordEntry {
  RecordKey key;
  std::vector<RecordedResult> results;
};

// The name of the record in an output folder (hidden, so no walk takes it).
inline constexpr char kRecordName[] = ".papertrim-results.json";

// The entries recorded in `dir`; none when there is no record or it cannot
// be read or understood (a record is a help to resume, never a reason to
// fail).
std::vector<RecordEntry> ReadRecord(const std::string& dir);

// Replaces the record in `dir` with `entries` (base::WriteFileReplacing: a
// reader sees the old record or the new one). Errors are WriteError's.
base::Status WriteRecord(const std::string& dir,
                         const std::vector<RecordEntry>& entries);

// The entry of `entries` for `key` (every field equal); nullptr for none.
const RecordEntry* FindRecord(const std::vector<RecordEntry>& entries,
                              const RecordKey& key);

// Whether every result of `entry` is still a regular file in `dir` of its
// recorded size (false for an entry without results).
bool ResultsExist(const std::string& dir, const RecordEntry& entry);

}  // namespace app

#endif  // PAPERTRIM_APP_BATCH_H_
