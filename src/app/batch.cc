/*
 * Turns command-line arguments into a list of input files, gives each input an output folder, and
 * keeps a JSON record in such folders of which results were made under which settings.
 * CollectInputs walks folders through Walk and drops repeats; OutputDirs then returns folders in
 * the same order as scan.inputs, so the two lists pair by index. ReadRecord and WriteRecord
 * convert the record file, FindRecord looks up an entry by its exact settings, and ResultsExist
 * tests that entry against the disk. The record file also marks a folder as output, which makes
 * later walks pass over it.
 */
#include "app/batch.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/text.h"
#include "ooxml/package_kinds.h"

namespace app {
namespace {

namespace fs = std::filesystem;

// Raised when a record's layout changes; a record of another version reads
// as empty, so its files are made again rather than misread.
constexpr int kRecordVersion = 1;

// Gives one spelling to paths that reach the same place, for comparison only. When resolving fails
// the path comes back as given, so it still equals itself.
std::string CanonicalOf(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(path, ec);
  return ec ? path : p.string();
}

// Gathers the files of one folder tree. A folder that can't be read adds a failure and the walk
// goes on with its siblings.
struct Walk {
  std::string skip_dir;  // canonical; "" for none
  std::vector<BatchInput> found;
  std::vector<InputScan::Failure> failures;

  // rel is the path below the starting folder, "" at the top, joined with "/" on the way down: a
  // file in top/a/b gets "a/b".
  void Folder(const std::string& dir, const std::string& rel) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      failures.push_back(
          {dir, base::Say("cli.folder_unreadable", ec.message())});
      return;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::directory_entry& e = *it;
      const std::string name = e.path().filename().string();
      if (name.starts_with(".")) continue;
      // The entry itself, never what a link points to: links lead out of
      // the tree or round in circles.
      std::error_code st_ec;
      const fs::file_status st = e.symlink_status(st_ec);
      if (st_ec || fs::is_symlink(st)) continue;
      const std::string path = base::JoinPath(dir, name);
      if (fs::is_directory(st)) {
        // Results of an earlier run inside the tree are not inputs.
        if (!skip_dir.empty() && CanonicalOf(path) == skip_dir) continue;
        // This catches output folders other than the current skip_dir. Only subfolders are tested,
        // so a starting folder that holds a record is still walked.
        if (fs::exists(
                fs::symlink_status(base::JoinPath(path, kRecordName), st_ec))) {
          continue;
        }
        Folder(path, rel.empty() ? name : rel + "/" + name);
      } else if (fs::is_regular_file(st) && WalkTakes(name)) {
        std::error_code size_ec;
        const auto size = e.file_size(size_ec);
        // A file whose size can't be read is still listed, with size 0.
        found.push_back(
            {path, rel, true, size_ec ? 0 : static_cast<int64_t>(size)});
      }
    }
    // A failed increment turns the iterator into the end iterator, so the loop just stops. Entries
    // found before that are kept beside the failure.
    if (ec) {
      failures.push_back(
          {dir, base::Say("cli.folder_unreadable", ec.message())});
    }
  }
};

// The names here must match those ReadRecord asks for; a setting added to the key belongs in both
// and in SameKey.
base::Json KeyJson(const RecordKey& k) {
  return {
      {"content_key", k.content_key}, {"name", k.name},   {"mode", k.mode},
      {"target_mb", k.target_mb},     {"force", k.force}, {"fonts", k.fonts}};
}

// A recorded path stays below its folder: -overwrite removes what a record
// names, and a record is a file anyone with access to the folder can edit.
bool SafeRelPath(const std::string& rel) {
  if (rel.empty() || rel.starts_with("/")) return false;
  // Whole components are compared, so "a/../b" is refused while "a..b" passes.
  for (const auto& part : fs::path(rel)) {
    if (part == "..") return false;
  }
  return true;
}

// A field left out here would let results made with another setting pass as a match. target_mb is
// compared exactly: 2.0 and 2.01 are different keys.
bool SameKey(const RecordKey& a, const RecordKey& b) {
  return a.content_key == b.content_key && a.name == b.name &&
         a.mode == b.mode && a.target_mb == b.target_mb && a.force == b.force &&
         a.fonts == b.fonts;
}

}  // namespace

// Names starting with "~$" are the lock files Office leaves beside an open document; they carry a
// document's extension without being one.
bool WalkTakes(std::string_view name) {
  if (name.starts_with("~$") || name.starts_with(".")) return false;
  return ooxml::FindPkgKindByExt(base::ToLowerASCII(base::ExtensionOf(name))) !=
         nullptr;
}

InputScan CollectInputs(const std::vector<std::string>& args, bool recursive,
                        const std::string& skip_dir) {
  InputScan scan;
  std::set<std::string> seen;
  // The first spelling of a file wins, so a file named directly and met again in a walk keeps its
  // direct entry and its empty rel_dir.
  auto take = [&](BatchInput in) {
    if (seen.insert(CanonicalOf(in.path)).second) {
      scan.inputs.push_back(std::move(in));
    }
  };
  const std::string skip = skip_dir.empty() ? "" : CanonicalOf(skip_dir);
  for (const std::string& arg : args) {
    std::error_code ec;
    if (recursive && fs::is_directory(arg, ec)) {
      scan.walked = true;
      Walk walk;
      walk.skip_dir = skip;
      walk.Folder(arg, "");
      // Directory order is unspecified. Sorting keeps the order stable between runs, and with it
      // the numbered suffixes OutputDirs hands out. Each argument is sorted alone, so argument
      // order stands.
      std::sort(walk.found.begin(), walk.found.end(),
                [](const BatchInput& a, const BatchInput& b) {
                  return a.path < b.path;
                });
      for (BatchInput& in : walk.found) take(std::move(in));
      for (auto& f : walk.failures) scan.failures.push_back(std::move(f));
      continue;
    }
    // Anything not walked is taken as given, with no test of its extension.
    take({arg, "", false, base::FileSize(arg)});
  }
  return scan;
}

std::vector<std::string> OutputDirs(const InputScan& scan,
                                    const std::string& out_dir) {
  // A single file named directly writes straight into out_dir; a walk gets subfolders even when it
  // found one file.
  if (scan.inputs.size() == 1 && !scan.walked) return {out_dir};
  std::vector<std::string> dirs;
  std::set<std::string> used;
  for (const BatchInput& in : scan.inputs) {
    std::string name(base::BaseNameOf(in.path));
    name.resize(name.size() - base::ExtensionOf(name).size());
    if (name.empty()) name = "file";
    const std::string stem =
        in.rel_dir.empty() ? name : in.rel_dir + "/" + name;
    std::string sub = stem;
    // Inputs that differ only in extension share a stem. Two with stem "report" get "report" and
    // "report_2"; a later one whose own stem is "report_2" finds it taken and becomes
    // "report_2_2".
    for (int i = 2; used.contains(sub); ++i)
      sub = fmt::format("{}_{}", stem, i);
    used.insert(sub);
    dirs.push_back(base::JoinPath(out_dir, sub));
  }
  return dirs;
}

std::vector<RecordEntry> ReadRecord(const std::string& dir) {
  std::vector<RecordEntry> entries;
  auto text = base::ReadFile(base::JoinPath(dir, kRecordName));
  if (!text) return entries;
  // With exceptions off, malformed text gives a discarded value, which fails the is_object test
  // below.
  base::Json doc = base::Json::parse(*text, nullptr, false);
  if (!doc.is_object() || doc.value("version", 0) != kRecordVersion ||
      !doc.contains("entries") || !doc["entries"].is_array()) {
    return entries;
  }
  // A field of the wrong type throws inside nlohmann; such a record is
  // treated as absent.
  try {
    for (const base::Json& e : doc["entries"]) {
      RecordEntry entry;
      const base::Json& k = e.at("key");
      // The braces fill the key by position, so this order must follow the field order of
      // RecordKey.
      entry.key = {k.at("content_key").get<std::string>(),
                   k.at("name").get<std::string>(),
                   k.at("mode").get<std::string>(),
                   k.at("target_mb").get<double>(),
                   k.at("force").get<bool>(),
                   k.at("fonts").get<std::string>()};
      for (const base::Json& r : e.at("results")) {
        // One refused path discards the whole record, not just its entry.
        if (!SafeRelPath(r.at("path").get<std::string>())) return {};
        entry.results.push_back(
            {r.at("preset").get<std::string>(), r.at("path").get<std::string>(),
             r.at("orig_size").get<int64_t>(), r.at("new_size").get<int64_t>(),
             r.at("danger").get<int64_t>(),
             r.at("warnings").get<std::vector<std::string>>()});
      }
      entries.push_back(std::move(entry));
    }
  } catch (const base::Json::exception&) {
    return {};
  }
  return entries;
}

// Replaces the whole file, so entries must include the earlier ones that are to be kept.
base::Status WriteRecord(const std::string& dir,
                         const std::vector<RecordEntry>& entries) {
  base::Json list = base::Json::array();
  for (const RecordEntry& e : entries) {
    base::Json results = base::Json::array();
    for (const RecordedResult& r : e.results) {
      results.push_back({{"preset", r.preset},
                         {"path", r.rel_path},
                         {"orig_size", r.orig_size},
                         {"new_size", r.new_size},
                         {"danger", r.danger},
                         {"warnings", r.warnings}});
    }
    list.push_back({{"key", KeyJson(e.key)}, {"results", std::move(results)}});
  }
  base::Json doc = {{"version", kRecordVersion}, {"entries", std::move(list)}};
  return base::WriteFileReplacing(base::JoinPath(dir, kRecordName),
                                  base::EncodeJsonIndent(doc, "  ") + "\n",
                                  base::Say("cli.record_write_failed"));
}

// The pointer refers into entries and is valid only while that vector is left unchanged.
const RecordEntry* FindRecord(const std::vector<RecordEntry>& entries,
                              const RecordKey& key) {
  for (const RecordEntry& e : entries) {
    if (SameKey(e.key, key)) return &e;
  }
  return nullptr;
}

// Tests presence and size, not content. An entry without results counts as missing.
bool ResultsExist(const std::string& dir, const RecordEntry& entry) {
  if (entry.results.empty()) return false;
  for (const RecordedResult& r : entry.results) {
    std::error_code ec;
    const fs::path p = fs::path(dir) / r.rel_path;
    if (!fs::is_regular_file(fs::symlink_status(p, ec))) return false;
    // On failure file_size returns the largest value, which a recorded -1 would equal after the
    // cast; testing ec as well rules that out.
    if (fs::file_size(p, ec) != static_cast<uintmax_t>(r.new_size) || ec) {
      return false;
    }
  }
  return true;
}

}  // namespace app
