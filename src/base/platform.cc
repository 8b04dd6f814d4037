#include "base/platform.h"

#include <spawn.h>
#include <sys/wait.h>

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

}  // namespace base
