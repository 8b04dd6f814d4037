// Fuzzes a whole package the way a job takes it: the file a user hands in is
// outside input. The bytes are saved under the extension of the kind they
// declare (DetectPkgKind), then go through the shared analysis (inventory,
// every picture read, decoded, classified and measured), the balanced plan
// run with its rebuild, and the deep clean. Each step either fails with an
// error or writes a result; a result re-opens as a ZIP whose entries all
// have safe names, each name once; a step that fails leaves no result file.
// The files of one input are removed before the next.
//
// A few bytes may declare a picture at the pixel limit or a part at the
// part-size limit, so run with -rss_limit_mb=2048 -timeout=30 (one job).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <system_error>

#include "base/files.h"
#include "ooxml/cleandeep.h"
#include "ooxml/ooxml.h"
#include "ooxml/package_kinds.h"
#include "ooxml/zipio.h"
#include "planner/planner.h"

namespace {

namespace fs = std::filesystem;

// The folder of this process's files, made once under the temporary folder.
const fs::path& WorkDir() {
  static const fs::path* const dir = [] {
    std::string tmpl =
        base::JoinPath(base::TempDir(), "pt_package_fuzz_XXXXXX");
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    auto* path = new fs::path(tmpl);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(WorkDir(), ec);
    });
    return path;
  }();
  return *dir;
}

bool Exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// A result re-opens, and holds every name once, and only safe names.
void CheckResult(const fs::path& path) {
  auto zip = ooxml::ZipReader::Open(path.string());
  if (!zip) std::abort();
  if (!zip->rejected_names().empty()) std::abort();
  std::set<std::string> names;
  for (const ooxml::ZipEntry& e : zip->entries()) {
    if (!ooxml::IsSafeEntryName(e.name)) std::abort();
    if (!names.insert(e.name).second) std::abort();
  }
}

void CheckPackage(const fs::path& dir, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(dir, ec);  // someone may have emptied TMPDIR
  const fs::path saved = dir / "input.zip";
  {
    std::ofstream out(saved, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) std::abort();
  }
  const ooxml::PkgKind kind = ooxml::DetectPkgKind(saved.string());
  const fs::path input = dir / ("input" + std::string(ooxml::ExtOfKind(kind)));
  fs::rename(saved, input, ec);
  if (ec) std::abort();

  planner::Options opts;
  opts.input_path = input.string();
  opts.workers = 1;  // at least two picture threads all the same
  auto shared = planner::Prepare(opts);
  if (shared) {
    const planner::Shared& sh = **shared;
    for (const planner::DocImage& img : sh.preloaded) {
      if (!img.info) std::abort();
    }
    const fs::path result = dir / ("balanced" + input.extension().string());
    auto plan = sh.RunOne(result.string(), planner::Preset::kBalanced,
                          /*force=*/false, {}, /*target_mb=*/0);
    if (plan) {
      if (plan->items.empty() || plan->items.size() > sh.preloaded.size()) {
        std::abort();
      }
      CheckResult(result);
    } else if (Exists(result)) {
      std::abort();
    }
  }

  const fs::path cleaned = dir / ("cleaned" + input.extension().string());
  if (ooxml::RebuildDeep(input.string(), cleaned.string())) {
    CheckResult(cleaned);
  } else if (Exists(cleaned)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& dir = WorkDir();
  CheckPackage(dir,
               std::string_view(reinterpret_cast<const char*>(data), size));
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    fs::remove_all(e.path(), ec);
  }
  return 0;
}
