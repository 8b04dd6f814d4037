#include "base/platform.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace base {

Status SpawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail("spawn: no program");
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) return Fail("start {}: {}", argv[0], std::strerror(rc));
  // Reap the child whenever it ends, so that it leaves no zombie behind.
  // Detached on purpose: the thread owns nothing but the pid it waits for
  // and touches no object of ours, so it may outlive every owner (the
  // browser or file manager may run longer than the service).
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

Status OpenURL(const std::string& url) {
#if defined(__APPLE__)
  return SpawnDetached({"open", url});
#else
  return SpawnDetached({"xdg-open", url});
#endif
}

Result<std::optional<FileLock>> FileLock::TryAcquire(const std::string& path) {
  // O_CLOEXEC matters: a browser started by the service would otherwise keep
  // the lock for as long as it runs.
  UniqueFd fd(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    const int err = errno;
    return Fail("open {}: {}", path, std::strerror(err));
  }
  // flock, not fcntl: an fcntl lock belongs to the process, so a second
  // service in the same process would get it too, and closing any other
  // descriptor of the file would drop it.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EWOULDBLOCK) return std::optional<FileLock>();
    return Fail("lock {}: {}", path, std::strerror(err));
  }
  return std::optional<FileLock>(FileLock(std::move(fd), path));
}

Status FileLock::Replace(std::string_view text) {
  if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0 ||
      !WriteAll(fd_.get(), text)) {
    const int err = errno;
    return Fail("write {}: {}", path_, std::strerror(err));
  }
  return {};
}

bool ProcessExists(long pid) {
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace base
