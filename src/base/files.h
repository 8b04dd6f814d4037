// File-system helpers and the temporary-folder rule.
#ifndef PAPERTRIM_BASE_FILES_H_
#define PAPERTRIM_BASE_FILES_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The temporary folder: $TMPDIR, or "/tmp" when it is unset or empty. Read
// afresh on every call.
std::string TempDir();

// The folder that holds the service's state (job folders, cache folders, the
// run log, the instance lock): TempDir() joined with "papertrim-" and the
// effective user id. The name only; nothing is checked or created.
std::string StateDirPath();

// `message` with each path under `folder` cut down to its last component
// ("写入 <folder>/job/out/a b.docx 失败" -> "写入 a b.docx 失败"), for
// messages shown to someone who should not see where our files live. A
// path ends where ": ", a space or a line break follows its last "/".
std::string HidePathsUnder(std::string_view message, std::string_view folder);

// StateDirPath(), made sure to be a folder no other user can enter. The
// temporary folder is created when it is missing; the state folder is created
// with mode 0700. One that exists must be a folder itself (not a symbolic
// link) owned by the effective user; permission bits it grants the group or
// others are taken away. Checked afresh on every call. Errors:
//   "创建私有临时目录失败: <path>: <system error>"
//   "私有临时目录 <path> 是符号链接，拒绝使用"
//   "私有临时目录 <path> 不是目录，拒绝使用"
//   "私有临时目录 <path> 属于其他用户，拒绝使用"
//   "私有临时目录 <path> 无法设为仅本人可用: <system error>"
Result<std::string> StateDir();

// Creates a folder that did not exist before, mode 0700: `parent` joined with
// `prefix` and six random letters or digits. Returns its path; fails with
// "mkdir <template>: <system error>".
Result<std::string> MakeUniqueFolder(const std::string& parent,
                                     std::string_view prefix);

// Joins two path pieces with exactly one "/" between them ("" + b is b).
std::string JoinPath(std::string_view a, std::string_view b);

// The last "/"-separated element of a name ("a/b.docx" -> "b.docx", "a/" ->
// "").
std::string_view BaseNameOf(std::string_view name);
// The extension of a name's last element, from its last "." on, as written
// ("a/B.DOCX" -> ".DOCX", "a.tar.gz" -> ".gz", "a.d/b" -> "", ".x" -> ".x").
std::string_view ExtensionOf(std::string_view name);
// A file's size in bytes, or 0 when it cannot be read.
int64_t FileSize(const std::string& path);

// A file descriptor closed when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens `path` write-only for appending, creating it with mode 0600. A
// symbolic link at `path` is refused, never followed ("open <path>: <system
// error>"), and so is anything but a regular file of the effective user
// ("open <path>: 不是本用户的普通文件").
Result<UniqueFd> OpenAppend(const std::string& path);

// Writes all of `data`, retrying short writes. Returns false on an error.
bool WriteAll(int fd, std::string_view data);

// True for the system errors that say a write found no room: ENOSPC (the
// disk), EDQUOT (the user's quota) and EFBIG (a file-size limit).
bool IsNoSpace(int err);

// What the user reads about a failed write with system error `err`:
// "磁盘空间不足" (IsNoSpace), "没有写入权限", "磁盘为只读", "文件夹不存在", or
// `otherwise` for any other error.
Phrase WriteErrorSentence(int err, const Phrase& otherwise);

// The error of a failed write: WriteErrorSentence(err, otherwise) as the
// message, ErrorCode::kNoSpace when IsNoSpace(err), and "<what>: <the
// system's text>" as the detail for the log.
Error WriteError(int err, const Phrase& otherwise, std::string_view what);

// A file made for writing under a temporary name.
struct TempFile {
  std::string path;
  UniqueFd fd;
};

// Creates a new, empty file in `folder` under a hidden name of fixed length
// (".pt-" and six random letters or digits; a name that exists is never
// taken), with mode 0666 less the umask (the mode a result gets, unlike
// mkstemp's 0600). The name is short whatever will be renamed over it, so
// it fits in every folder a result fits in. Fails with WriteError(err,
// "无法创建文件", ...).
Result<TempFile> CreateTempFile(const std::string& folder);

// Writes `data` to a new temporary file beside `path` (CreateTempFile) and
// renames it to `path`, replacing what was there: a reader sees the old file
// or the whole new one, never a part, and no file of that name exists before
// the data is complete. On failure the temporary file is gone and `path` is
// untouched; the error is WriteError(err, otherwise, ...).
Status WriteFileReplacing(const std::string& path, std::string_view data,
                          const Phrase& otherwise);

// Reads a whole file. Fails with the system's error text.
Result<std::string> ReadFile(const std::string& path);

}  // namespace base

#endif  // PAPERTRIM_BASE_FILES_H_
