#include "pipeline/bundle.h"

#include <unistd.h>
#include <zip.h>

#include <set>
#include <string_view>

#include "base/files.h"
#include "base/strings.h"

namespace pipeline {
namespace {

std::string ZipErrorText(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string text = zip_error_strerror(&err);
  zip_error_fini(&err);
  return text;
}

}  // namespace

std::vector<std::string> UniqueBundleNames(std::vector<std::string> names) {
  std::set<std::string> taken;
  for (std::string& name : names) {
    if (taken.insert(base::ToLowerASCII(name)).second) continue;
    const std::string_view ext = base::ExtensionOf(name);
    const std::string stem = name.substr(0, name.size() - ext.size());
    for (int n = 2;; ++n) {
      std::string candidate = fmt::format("{} ({}){}", stem, n, ext);
      if (taken.insert(base::ToLowerASCII(candidate)).second) {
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

  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (za == nullptr) return base::Fail("打包结果失败: {}", ZipErrorText(code));
  auto fail = [&](std::string cause) -> base::Status {
    zip_discard(za);
    ::unlink(path.c_str());
    return base::Fail("打包结果失败: {}", cause);
  };
  for (size_t i = 0; i < files.size(); ++i) {
    // Read at zip_close, from the file itself; its modification time is
    // the entry's.
    zip_source_t* src = zip_source_file(za, files[i].path.c_str(), 0, -1);
    if (src == nullptr) {
      return fail(std::string(base::BaseNameOf(files[i].path)) + ": " +
                  zip_strerror(za));
    }
    const zip_int64_t idx =
        zip_file_add(za, names[i].c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      return fail(names[i] + ": " + zip_strerror(za));
    }
    if (zip_set_file_compression(za, static_cast<zip_uint64_t>(idx),
                                 ZIP_CM_STORE, 0) != 0) {
      return fail(names[i] + ": " + zip_strerror(za));
    }
  }
  if (zip_close(za) != 0) return fail(zip_strerror(za));
  return {};
}

}  // namespace pipeline
