// File-system helpers and the temporary-folder rule.
#ifndef PAPERTRIM_BASE_FILES_H_
#define PAPERTRIM_BASE_FILES_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The temporary folder: $TMPDIR, or "/tmp" when it is unset or empty. Read
// afresh on every call.
std::string TempDir();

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

// Opens `path` write-only for appending, creating it with mode 0644.
Result<UniqueFd> OpenAppend(const std::string& path);

// Writes all of `data`, retrying short writes. Returns false on an error.
bool WriteAll(int fd, std::string_view data);

// Reads a whole file. Fails with the system's error text.
Result<std::string> ReadFile(const std::string& path);

}  // namespace base

#endif  // PAPERTRIM_BASE_FILES_H_
