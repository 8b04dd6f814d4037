// One ZIP that gathers finished results for a single download.
#ifndef PAPERTRIM_PIPELINE_BUNDLE_H_
#define PAPERTRIM_PIPELINE_BUNDLE_H_

#include <string>
#include <vector>

#include "base/error.h"

namespace pipeline {

// A file to gather: where it is, and the name it gets inside the bundle.
struct BundleFile {
  std::string path;
  std::string name;  // one path element (no "/"), UTF-8
};

// The names made unique in order: a repeated name gets " (2)", " (3)", …
// before its extension ("a.docx", "a.docx" -> "a.docx", "a (2).docx"),
// compared without regard to ASCII letter case (a name differing only in
// case would overwrite the other when unpacked on most desktops).
std::vector<std::string> UniqueBundleNames(std::vector<std::string> names);

// Writes the files into a new ZIP at `path`, in the given order, under
// their names made unique (UniqueBundleNames), each stored as it is (the
// results are deflated packages already): every file is read from disk when
// the archive is written, never held in memory, and keeps its modification
// time. The archive goes to a temporary name beside `path` and is renamed
// into place; on any failure nothing is left at `path` and the error reads
// "打包结果失败: <cause>".
base::Status WriteBundle(const std::vector<BundleFile>& files,
                         const std::string& path);

}  // namespace pipeline

#endif  // PAPERTRIM_PIPELINE_BUNDLE_H_
