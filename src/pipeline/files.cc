/*
 * Makes folders and reads, moves and copies files through direct POSIX calls. Folder creation
 * stops at the first path prefix that fails, and the two callers word that failure differently.
 * Both the move and the atomic copy remove or replace a name only after the new bytes are written
 * and their descriptor has closed without error. Reads interrupted by a signal are retried
 * throughout.
 */
#include "pipeline/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "base/files.h"

namespace pipeline {
namespace {

constexpr size_t kCopyBufferBytes = 1 << 20;
constexpr mode_t kFolderMode = 0755;

std::string SysError(std::string_view op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

// Creates `path` and its missing parents. On failure: the folder that could
// not be made and the system's error code.
struct FolderFailure {
  std::string folder;
  int err = 0;
  bool at_end = false;  // every mkdir passed; `path` is no folder
};
// Tries mkdir on each prefix that ends at a slash or at the end of the path: "/a/b" gives "/a",
// then "/a/b". Starting at 1 keeps the leading slash from yielding an empty prefix.
std::optional<FolderFailure> MakeFolders(const std::string& path) {
  for (size_t end = 1; end <= path.size(); ++end) {
    if (end != path.size() && path[end] != '/') continue;
    const std::string prefix = path.substr(0, end);
    const std::string_view last =
        std::string_view(prefix).substr(prefix.find_last_of('/') + 1);
    // Doubled or trailing slashes and dot elements name nothing new: "a//b/" makes only "a" and
    // "a//b".
    if (last.empty() || last == "." || last == "..") continue;
    // EEXIST also covers a folder another thread made meanwhile. It is returned for a plain file
    // too, hence the stat after the loop.
    if (::mkdir(prefix.c_str(), kFolderMode) == 0 || errno == EEXIST) continue;
    return FolderFailure{prefix, errno};
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FolderFailure{path, errno, true};
  if (!S_ISDIR(st.st_mode)) return FolderFailure{path, ENOTDIR, true};
  return std::nullopt;
}

// Purely textual: "a/b" gives "a", "/x" gives "/", and a bare "x" gives ".".
std::string ParentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Copies everything from `in` to `out`; an errno-style code on failure.
int CopyFd(int in, int out) {
  std::vector<char> buf(kCopyBufferBytes);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (!base::WriteAll(out,
                        std::string_view(buf.data(), static_cast<size_t>(n)))) {
      // Zero would tell the caller that the copy succeeded, so a failed write without an errno
      // becomes EIO.
      return errno != 0 ? errno : EIO;
    }
  }
}

}  // namespace

std::string ReadFileHead(const std::string& path, size_t n) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return "";
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd.get(), out.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    // A read error ends the loop just like end of file; the bytes gathered so far are returned.
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

base::Status MoveFile(const std::string& src, const std::string& dst) {
  if (::rename(src.c_str(), dst.c_str()) == 0) return {};
  base::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return base::Fail("{}", SysError("open", src, errno));
  base::UniqueFd out(
      ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out.valid()) return base::Fail("{}", SysError("open", dst, errno));
  std::vector<char> buf(kCopyBufferBytes);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail("{}", SysError("read", src, errno));
    if (n == 0) break;
    if (!base::WriteAll(out.get(),
                        std::string_view(buf.data(), static_cast<size_t>(n)))) {
      return base::Fail("{}", SysError("write", dst, errno));
    }
  }
  // Closing can report a delayed write error, so it is checked before the source is unlinked.
  // Releasing first keeps the destructor from closing the descriptor again.
  if (::close(out.release()) != 0)
    return base::Fail("{}", SysError("close", dst, errno));
  in.reset();
  if (::unlink(src.c_str()) != 0)
    return base::Fail("{}", SysError("remove", src, errno));
  return {};
}

base::Status CopyFileAtomic(const std::string& src, const std::string& dst) {
  if (auto failed = MakeFolders(ParentOf(dst))) {
    return base::Fail("{}", SysError("mkdir", failed->folder, failed->err));
  }
  // Placed beside the target, so the final rename stays within one folder. mkostemp overwrites the
  // six X's in place, leaving the real name in tmp.
  std::string tmp = dst + ".partXXXXXX";
  base::UniqueFd out(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!out.valid()) return base::Fail("{}", SysError("open", tmp, errno));

  // The message argument is built before the call, so unlink cannot disturb the errno it reports.
  auto fail = [&tmp](std::string message) {
    ::unlink(tmp.c_str());
    return base::Fail("{}", message);
  };
  {
    base::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return fail(SysError("open", src, errno));
    if (int err = CopyFd(in.get(), out.get()); err != 0) {
      return fail(SysError("copy", src, err));
    }
  }
  // Synced before the rename, so that a crash cannot leave the final name on data that never
  // reached the disk.
  if (::fsync(out.get()) != 0) return fail(SysError("sync", tmp, errno));
  if (::close(out.release()) != 0) return fail(SysError("close", tmp, errno));
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    return fail(
        fmt::format("rename {} {}: {}", tmp, dst, std::strerror(errno)));
  }
  return {};
}

base::Status MakeResultFolder(const std::string& path) {
  auto failed = MakeFolders(path);
  if (!failed) return {};
  if (failed->at_end) {
    return base::Fail(base::Say("job.mkdir_not_folder", path));
  }
  return base::Fail(base::Say("job.mkdir_failed", failed->folder,
                              std::strerror(failed->err)));
}

}  // namespace pipeline
