/*
 * Gives the gathered files distinct entry names, then queues them by path in a ZipWriter, whose
 * Close reads them and puts the archive in place.
 */
#include "pipeline/bundle.h"

#include <set>
#include <string_view>

#include "base/files.h"
#include "base/strings.h"
#include "ooxml/zipio.h"

namespace pipeline {

std::vector<std::string> UniqueBundleNames(std::vector<std::string> names) {
  std::set<std::string> taken;
  for (std::string& name : names) {
    // The set holds lower-cased names, generated ones too: after a.docx twice, a third input a
    // (2).docx clashes and becomes a (2) (2).docx.
    if (taken.insert(base::ToLowerASCII(name)).second) continue;
    const std::string_view ext = base::ExtensionOf(name);
    const std::string stem = name.substr(0, name.size() - ext.size());
    for (int n = 2;; ++n) {
      std::string candidate = fmt::format("{} ({}){}", stem, n, ext);
      if (taken.insert(base::ToLowerASCII(candidate)).second) {
        // ext may point into name, so name is replaced only once the candidate is built.
        name = std::move(candidate);
        break;
      }
    }
  }
  return names;
}

base::Status WriteBundle(const std::vector<BundleFile>& files,
                         const std::string& path) {
  std::vector<std::string> names;
  names.reserve(files.size());
  for (const BundleFile& f : files) names.push_back(f.name);
  names = UniqueBundleNames(std::move(names));

  auto fail = [](const base::Error& cause) -> base::Status {
    return base::WrapFail(cause, base::Say("job.bundle_failed_prefix"));
  };
  auto zip = ooxml::ZipWriter::Create(path);
  if (!zip) return fail(zip.error());
  for (size_t i = 0; i < files.size(); ++i) {
    // Index i pairs both lists because UniqueBundleNames keeps length and order.
    if (auto added = zip->AddFileStored(names[i], files[i].path); !added) {
      return fail(added.error());
    }
  }
  // An unreadable source fails here, not when added, so the files must stay in place until this
  // returns.
  if (auto closed = zip->Close(); !closed) return fail(closed.error());
  return {};
}

}  // namespace pipeline
