// The few places where the program starts another program or relies on
// facilities of the system that differ between Linux and macOS: starting
// programs, file locks, asking whether a process exists.
#ifndef PAPERTRIM_BASE_PLATFORM_H_
#define PAPERTRIM_BASE_PLATFORM_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"

namespace base {

// Starts argv[0] (looked up in PATH) with the given arguments, without a
// shell and without waiting for it; the child is reaped in the background.
// Fails only when the program cannot be started.
Status SpawnDetached(const std::vector<std::string>& argv);

// Opens `url` in the user's default browser: "open URL" on macOS,
// "xdg-open URL" elsewhere. Returns the start error, which callers may ignore.
Status OpenURL(const std::string& url);

// An exclusive lock on a file, held while the object lives. The lock belongs
// to the open file, not to the process: a second TryAcquire of the same file
// fails while the first is held, in this process as in another, and the
// system releases it when the holder ends in any way (kill -9 included).
// Child processes do not inherit it. Movable, not copyable; not thread-safe.
class FileLock {
 public:
  FileLock() = default;

  // Opens `path` (created with mode 0600 when absent; a symbolic link is
  // refused) and takes the lock without waiting. Returns the held lock,
  // std::nullopt when someone else holds it, or the error "open <path>:
  // <system error>" / "lock <path>: <system error>".
  static Result<std::optional<FileLock>> TryAcquire(const std::string& path);

  // Replaces the file's content with `text`. REQUIRES: held().
  Status Replace(std::string_view text);
  // Releases the lock (the file stays). Idempotent.
  void Release() { fd_.reset(); }
  bool held() const { return fd_.valid(); }

 private:
  FileLock(UniqueFd fd, std::string path)
      : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::string path_;
};

// Whether a process with this id exists (it may belong to another user).
bool ProcessExists(long pid);

}  // namespace base

#endif  // PAPERTRIM_BASE_PLATFORM_H_
