// The package as the planner reads it: entries by name, whole.
#include <filesystem>
#include <system_error>

#include "planner/engine.h"

namespace planner {

base::Result<PackageZip> OpenZip(const std::string& path) {
  auto zip = ooxml::ZipReader::Open(path);
  if (!zip) return tl::unexpected(zip.error());
  PackageZip out;
  const auto& entries = zip->entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    // emplace leaves an existing key alone, so a repeated name still reads its first entry.
    // Comparing with the last recorded duplicate collapses a run: a, a, a lists a once.
    const bool first = out.index_.emplace(entries[i].name, i).second;
    if (!first && (out.duplicates_.empty() ||
                   out.duplicates_.back() != entries[i].name)) {
      out.duplicates_.push_back(entries[i].name);
    }
  }
  out.rejected_ = zip->rejected_names();
  // Must come last: `entries` and the rejected names are read from `zip`, which is moved from
  // here.
  out.zip_.emplace(std::move(*zip));
  return out;
}

// Without an open package, as after Close, this ends in the missing-entry failure and never
// dereferences zip_.
base::Result<std::string> PackageZip::Read(std::string_view name) const {
  auto it = zip_ ? index_.find(std::string(name)) : index_.end();
  if (it == index_.end())
    return base::Fail(base::Say("zip.missing_entry", name));
  return zip_->Read(zip_->entries()[it->second]);
}

void PackageZip::Close() {
  zip_.reset();
  index_.clear();
  duplicates_.clear();
}

}  // namespace planner
