/*
 * Wraps the POSIX calls for folders, descriptors and whole files, so that callers get a Result, a
 * Status or a plain fallback value. Open descriptors are held in a UniqueFd, which closes them on
 * early returns. The state folder's name comes from TempDir and the user id, and StateDir vets it
 * by opening it. Replacing a file runs CreateTempFile, WriteAll, close and rename in that order,
 * and WriteError turns a failed step into text for the user and a detail for the log.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

namespace base {
namespace {

constexpr char kStateDirPrefix[] = "papertrim-";
constexpr mode_t kPrivateFolderMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

}  // namespace

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') return "/tmp";
  return dir;
}

std::string StateDirPath() {
  // User 1000 without TMPDIR gets "/tmp/papertrim-1000". StateDir later tests the owner against
  // the same effective id.
  return JoinPath(TempDir(), fmt::format("{}{}", kStateDirPrefix,
                                         static_cast<uintmax_t>(::geteuid())));
}

std::string HidePathsUnder(std::string_view message, std::string_view folder) {
  std::string out;
  size_t pos = 0;
  // An empty `folder` would match at `pos` without moving it, and the loop would never end.
  for (size_t at; !folder.empty() &&
                  (at = message.find(folder, pos)) != std::string_view::npos;) {
    const size_t after = at + folder.size();
    // Also taken when the match is only the start of a longer name: with folder "/tmp/a",
    // "/tmp/ab/c" stays whole.
    if (after == message.size() || message[after] != '/') {
      out.append(message.substr(pos, after - pos));  // the folder itself
      pos = after;
      continue;
    }
    // File names hold no "/": the last one before the first stop ends the
    // folders, whatever the name holds after it.
    size_t stop = message.find_first_of(" \n", after);
    // npos is the largest size_t, so min picks whichever stop was found.
    stop = std::min(stop, message.find(": ", after));
    if (stop == std::string_view::npos) stop = message.size();
    out.append(message.substr(pos, at - pos));
    // message[after] is "/", so `stop` lies beyond it and rfind finds a slash at `after` or later.
    // `pos` therefore moves forward on each pass.
    pos = message.rfind('/', stop - 1) + 1;
  }
  out.append(message.substr(pos));
  return out;
}

Result<std::string> StateDir() {
  const std::string dir = StateDirPath();
  // The job intake has always made a missing temporary folder; a failure
  // here shows in the mkdir below.
  std::error_code ec;
  std::filesystem::create_directories(TempDir(), ec);
  // EEXIST says only that something has the name, perhaps a file or a link; the checks below
  // decide whether it will do.
  if (::mkdir(dir.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) {
    // Saved at once, because the calls that build the message may change errno.
    const int err = errno;
    return Fail(Say("files.state_dir_failed", dir, std::strerror(err)));
  }
  // The checks look at what was opened, not at the name again, so a folder
  // put in place of the checked one cannot slip through.
  UniqueFd fd(
      ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    // The folder is already refused here; lstat only picks the message. The link test comes before
    // ENOTDIR because opening a link with these flags can report ENOTDIR as well.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Fail(Say("files.state_dir_link", dir));
    }
    if (err == ENOTDIR) return Fail(Say("files.state_dir_not_folder", dir));
    return Fail(Say("files.state_dir_failed", dir, std::strerror(err)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    const int err = errno;
    return Fail(Say("files.state_dir_failed", dir, std::strerror(err)));
  }
  // Tested before the mode is changed: run as root, fchmod would succeed on another user's folder
  // too.
  if (st.st_uid != ::geteuid()) {
    return Fail(Say("files.state_dir_other_user", dir));
  }
  // The mask takes in the set-id and sticky bits, so 02700 is reset to 0700 just as 0755 is.
  if ((st.st_mode & 07777) != kPrivateFolderMode &&
      ::fchmod(fd.get(), kPrivateFolderMode) != 0) {
    const int err = errno;
    return Fail(Say("files.state_dir_chmod", dir, std::strerror(err)));
  }
  return dir;
}

Result<std::string> MakeUniqueFolder(const std::string& parent,
                                     std::string_view prefix) {
  // mkdtemp needs the six X at the very end and overwrites them in place, so `pattern` is kept
  // apart for the error text. `parent` must exist already.
  const std::string pattern = JoinPath(parent, std::string(prefix) + "XXXXXX");
  std::string path = pattern;
  // mkdtemp creates with mode 0700 and never takes a name that exists.
  if (::mkdtemp(path.data()) == nullptr) {
    const int err = errno;
    return Fail("mkdir {}: {}", pattern, std::strerror(err));
  }
  return path;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  // The loop above leaves a lone "/" standing, so "/" and "b" give "/b", while "a//" and "/b" give
  // "a/b".
  if (out != "/") out += '/';
  out += b;
  return out;
}

// The result points into the characters behind `name` and must not outlive them.
std::string_view BaseNameOf(std::string_view name) {
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

std::string_view ExtensionOf(std::string_view name) {
  const std::string_view last = BaseNameOf(name);
  const size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : last.substr(dot);
}

// Follows symbolic links. An empty file gives 0 too, so 0 does not prove that the file is missing.
int64_t FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

// Takes ownership of `fd`. Passing the descriptor already held would close it and keep its dead
// number.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<UniqueFd> OpenAppend(const std::string& path) {
  // O_NONBLOCK: a pipe at the name fails the check below instead of blocking
  // the open until some reader comes.
  UniqueFd fd(::open(
      path.c_str(),
      O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
      kPrivateFileMode));
  if (!fd.valid()) {
    const int err = errno;
    return Fail("open {}: {}", path, std::strerror(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_uid != ::geteuid()) {
    return Fail(Say("files.not_own_regular", path));
  }
  return fd;
}

// On false, errno still holds the error of the failed write, which callers read, and part of the
// data may already be written.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A short write of 4 bytes out of 10 leaves 6 for the next pass.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool IsNoSpace(int err) {
  return err == ENOSPC || err == EDQUOT || err == EFBIG;
}

Phrase WriteErrorSentence(int err, const Phrase& otherwise) {
  // WriteError uses the same test for ErrorCode::kNoSpace, so sentence and code agree.
  if (IsNoSpace(err)) return Say("files.no_space");
  switch (err) {
    case EACCES:
    case EPERM:
      return Say("files.no_permission");
    case EROFS:
      return Say("files.read_only");
    case ENOENT:
    case ENOTDIR:
      return Say("files.no_folder");
    default:
      return otherwise;
  }
}

Error WriteError(int err, const Phrase& otherwise, std::string_view what) {
  return Error(WriteErrorSentence(err, otherwise),
               IsNoSpace(err) ? ErrorCode::kNoSpace : ErrorCode::kNone,
               fmt::format("{}: {}", what, std::strerror(err)));
}

Result<TempFile> CreateTempFile(const std::string& folder) {
  // Names taken by chance, or by someone sharing the folder, cost one more
  // try each; this many in a row means something else is wrong.
  constexpr int kAttempts = 16;
  constexpr std::string_view kLetters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  // Both bounds are inclusive, hence the -1: 62 letters give indexes 0 to 61.
  std::uniform_int_distribution<size_t> pick(0, kLetters.size() - 1);
  const std::string pattern = JoinPath(folder, ".pt-XXXXXX");
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string path = pattern;
    for (size_t i = path.size() - 6; i < path.size(); ++i) {
      path[i] = kLetters[pick(random)];
    }
    const int fd =
        ::open(path.c_str(),
               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    // TempFile closes its descriptor but does not delete the file; the caller must rename or
    // unlink it.
    if (fd >= 0) return TempFile{std::move(path), UniqueFd(fd)};
    // Only a taken name is worth another try; a missing folder or a full disk would fail under any
    // name.
    if (errno != EEXIST) {
      const int err = errno;
      return tl::unexpected(
          WriteError(err, Say("files.create_failed"), "create " + pattern));
    }
  }
  return tl::unexpected(
      WriteError(EEXIST, Say("files.create_failed"), "create " + pattern));
}

Status WriteFileReplacing(const std::string& path, std::string_view data,
                          const Phrase& otherwise) {
  const size_t slash = path.rfind('/');
  // The slash is kept so that "/x" gives "/" and not an empty name. The temporary file must share
  // the target's file system, since rename cannot cross to another.
  const std::string folder =
      slash == std::string::npos ? "." : path.substr(0, slash + 1);
  auto tmp = CreateTempFile(folder);
  if (!tmp) return tl::unexpected(tmp.error());
  // 0 means no failure so far, and the first failure is the one reported. The descriptor is
  // released to close below, so that the destructor does not close it a second time.
  int err = 0;
  std::string_view step = "write";
  // A failed write must leave `err` non-zero, or the incomplete file would be renamed into place.
  if (!WriteAll(tmp->fd.get(), data)) err = errno ? errno : EIO;
  // A full disk may show only when the data leaves the cache.
  if (::close(tmp->fd.release()) != 0 && err == 0) {
    err = errno;
    step = "close";
  }
  if (err == 0 && ::rename(tmp->path.c_str(), path.c_str()) != 0) {
    err = errno;
    step = "rename";
  }
  if (err != 0) {
    ::unlink(tmp->path.c_str());
    return tl::unexpected(
        WriteError(err, otherwise, fmt::format("{} {}", step, path)));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail("open {}: {}", path, std::strerror(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("read {}: {}", path, std::strerror(errno));
    }
    // Only a read of 0 bytes marks the end; a short read may come earlier.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace base
