// File helpers of the pipeline (internal to src/pipeline and its tests).
#ifndef PAPERTRIM_PIPELINE_FILES_H_
#define PAPERTRIM_PIPELINE_FILES_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace pipeline {

// The first n bytes of a file (fewer if it is shorter, none if it cannot be
// opened).
std::string ReadFileHead(const std::string& path, size_t n);

// Renames src to dst; across file systems copies (dst created or truncated,
// 0666 before umask) and removes src. The first failing step's error.
base::Status MoveFile(const std::string& src, const std::string& dst);

// Copies `src` to `dst` so that readers of `dst` see either no file or a
// complete one: the parent folder is created (0755), the bytes go to a new
// file "<dst>.part<random>" (0600), flushed to disk and renamed over `dst`.
// On failure the temporary file is deleted and the system's error returned
// ("open <path>: …", "mkdir <path>: …", "rename <a> <b>: …").
base::Status CopyFileAtomic(const std::string& src, const std::string& dst);

// Creates the folder `path` and its missing parents (0755 before umask).
// Errors: "创建目录失败: <folder>: <system error>", or
// "创建目录失败: <path>: 不是目录" when something else stands there.
base::Status MakeResultFolder(const std::string& path);

}  // namespace pipeline

#endif  // PAPERTRIM_PIPELINE_FILES_H_
