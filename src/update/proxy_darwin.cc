// macOS: the proxy of the network settings, as `scutil --proxy` prints it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "update/proxy.h"

extern char** environ;

namespace update {
namespace {

// scutil answers at once; one that hangs must not hold up the check.
constexpr auto kScutilTimeout = std::chrono::seconds(2);
// Its output is a few hundred bytes; anything past this is not read.
constexpr size_t kScutilMaxOutput = 1 << 20;

// The standard output of `scutil --proxy`, or nullopt when it cannot be run,
// fails, or takes longer than kScutilTimeout (it is then killed).
std::optional<std::string> RunScutil() {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char arg0[] = "/usr/sbin/scutil";
  char arg1[] = "--proxy";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, arg0, &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  bool ok = true;
  auto deadline = std::chrono::steady_clock::now() + kScutilTimeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ok = false;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    char buf[4096];
    ssize_t got = read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (out.size() < kScutilMaxOutput) out.append(buf, static_cast<size_t>(got));
  }
  close(fds[0]);
  if (!ok) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> systemProxy(const std::string&) {
  auto out = RunScutil();
  if (!out) return std::nullopt;
  return parseScutilProxy(*out);
}

}  // namespace update
